// Mechanism on the memory of one user process, which is stopped in a
// message to the host.  Every read and write of user memory goes through
// here, through the kernel's checked paths, never by trusting an address.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorlan {

class ProcessMemory {
 public:
  explicit ProcessMemory(pid_t linux_pid) : pid_(linux_pid) {}

  // Reads exactly OUT.size() bytes at ADDRESS; false when any is unreadable.
  bool read(std::uint32_t address, std::span<std::uint8_t> out) const;

  // Reads several small regions, in order, into OUT, in one request; stops
  // at the first region that is not wholly readable.  Returns how many of
  // the regions were read.
  struct Region {
    std::uint32_t address;
    std::uint32_t size;
  };
  std::size_t read_regions(std::span<const Region> regions, std::uint8_t *out) const;
  // Reads the NUL-terminated string at ADDRESS, looking at no more than
  // LIMIT bytes.  Nothing when a byte before the NUL is unreadable; the
  // string is then unusable.  TOO_LONG is set when LIMIT bytes hold no NUL.
  std::optional<std::string> read_string(std::uint32_t address, std::size_t limit, bool &too_long) const;
  bool write(std::uint32_t address, std::span<const std::uint8_t> bytes) const;

 private:
  pid_t pid_;
};

}  // namespace vorlan
