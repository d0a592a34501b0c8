// The library's kernel call sites, int $0x30 and the addl after it, and
// their rewriting into calls of the loader's stub (see loader/gates.S).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorlan {

// A call site of an image: where the trap lies in the process and in the file.
struct CallSite {
  std::uint32_t address = 0;
  std::uint64_t offset = 0;
};

// Whether the trap at SITE in CODE stands as the library lays a call down:
// K/4 - 1 pushes of a register, pushl $SERVICE, int $0x30, addl $K, %esp
// (K of 4 to 16).
bool is_library_call(std::span<const std::uint8_t> code, std::size_t site);

// A sealed copy (a memfd, named NAME: the image's path, as /proc/PID/maps
// shows it) of the first BYTES of the image open at FD, with each of SITES
// that still stands as the library's call rewritten; -1 when one cannot be
// made (the caller then runs the image as it is).
int rewritten_copy(int fd, std::uint64_t bytes, const std::vector<CallSite> &sites, const std::string &name);

}  // namespace vorlan
