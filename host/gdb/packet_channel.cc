/*
 * Frames, checks and buffers gdb's remote protocol over one socket. Received bytes gather in
 * input_, which outlives each call, so a packet split over several reads is completed by a later
 * next(). send() keeps its framed bytes in last_sent_, which next() writes again when gdb answers
 * with '-'.
 */
#include "gdb/packet_channel.h"

#include "gdb/protocol_text.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace vorlan::gdb {
namespace {

constexpr char interrupt_byte = 0x03;
constexpr char escape_byte = '}';

unsigned checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return sum & 0xff;
}

// An escape byte with nothing after it is kept as it is, so the index never runs past the body.
std::string unescape(std::string_view body) {
  std::string plain;
  for (std::size_t i = 0; i < body.size(); i++)
    plain += body[i] == escape_byte && i + 1 < body.size() ? static_cast<char>(body[++i] ^ 0x20) : body[i];
  return plain;
}

}  // namespace

// End of stream or a real error gives false; having nothing to read yet counts as still connected.
bool PacketChannel::fill() {
  char buffer[4096];
  const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) input_.append(buffer, static_cast<std::size_t>(got));
  return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
}

PacketChannel::Got PacketChannel::next(std::string &packet) {
  for (bool read_once = false;; read_once = true) {
    // Acknowledgements of what was sent come in between packets.
    while (!input_.empty() && input_[0] != '$' && input_[0] != interrupt_byte) {
      if (input_[0] == '-' && !last_sent_.empty() && !write_all(last_sent_)) return Got::closed;
      input_.erase(0, 1);
    }
    if (!input_.empty() && input_[0] == interrupt_byte) {
      input_.erase(0, 1);
      return Got::interrupt;
    }
    // In "$OK#9a" the hash is at 3 and the size is 6, so both checksum digits have arrived; with
    // one digit missing the packet stays buffered.
    const std::size_t hash = input_.find('#');
    if (hash != std::string::npos && hash + 2 < input_.size()) {
      const std::string_view body = std::string_view(input_).substr(1, hash - 1);
      const int high = digit_value(input_[hash + 1]), low = digit_value(input_[hash + 2]);
      // The checksum covers the bytes as sent, so it is compared before unescaping.
      const bool intact = high >= 0 && low >= 0 && static_cast<unsigned>(high * 16 + low) == checksum(body);
      if (intact) packet = unescape(body);
      input_.erase(0, hash + 3);
      if (!write_all(intact ? "+" : "-")) return Got::closed;
      if (intact) return Got::packet;
      continue;
    }
    if (read_once) return Got::nothing;
    if (!fill()) return Got::closed;
  }
}

bool PacketChannel::send(std::string_view body) {
  std::string framed = "$";
  for (char c : body) {
    // '*' is escaped too, since in a reply it would mark a run-length repeat; '#' (0x23) goes out
    // as '}' and 0x03.
    if (c == '$' || c == '#' || c == escape_byte || c == '*') {
      framed += escape_byte;
      framed += static_cast<char>(c ^ 0x20);
    } else {
      framed += c;
    }
  }
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", checksum(std::string_view(framed).substr(1)));
  framed += tail;
  last_sent_ = framed;
  return write_all(framed);
}

bool PacketChannel::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return here rather than a SIGPIPE that could end
    // the host.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace vorlan::gdb
