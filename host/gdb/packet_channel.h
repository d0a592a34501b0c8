// Mechanism: gdb's remote protocol on one connection: $body#checksum
// packets, their acknowledgements, escapes, and the interrupt byte.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::gdb {

class PacketChannel {
 public:
  explicit PacketChannel(int fd) : fd_(fd) {}

  enum class Got { packet, interrupt, nothing, closed };
  // The next packet (unescaped) or interrupt in what has come so far,
  // reading once from the connection when nothing complete is there.  Each
  // good packet is acknowledged; a damaged one is asked for again.
  Got next(std::string &packet);
  // Sends BODY framed and escaped; false when the connection has gone.
  bool send(std::string_view body);

 private:
  bool fill();
  bool write_all(std::string_view bytes);

  int fd_;
  std::string input_;
  std::string last_sent_;  // sent again when gdb asks
};

}  // namespace vorlan::gdb
