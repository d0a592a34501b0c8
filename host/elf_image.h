// Which files may run as Vorlan user programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "call_sites.h"

namespace vorlan {

// A program name is a plain file name: not empty, no '/', not "." or "..".
bool is_program_name(std::string_view name);

// What the loader needs to map an image: "ENTRY COUNT", then "VADDR MEMSZ
// OFFSET FILESZ FLAGS" for each loadable segment, all in hex.
struct ImageVerdict {
  std::string error;  // why the image is refused; "" when it may run
  std::string load_plan;
  std::uint64_t image_bytes = 0;  // the memory its segments take: see segment_bytes
  // The kernel call sites that the image lists in its section
  // .vorlan.call_sites and that stand as the library's own, in code that is
  // never writable (at most 64), in ascending order; and how much of the
  // file its segments map.
  std::vector<CallSite> call_sites{};
  std::uint64_t mapped_file_bytes = 0;
};

// Checks that the open file FD is an i386 executable the host may start: a
// 32-bit little-endian ELF of type ET_EXEC for EM_386, with no interpreter, no
// dynamic section, and loadable segments that lie in the file and in user
// memory (from vm.mmap_min_addr to 3 GiB), each at a file offset that agrees
// with its address within a page, no two on the same page, and no code on a
// file system mounted noexec: everything Linux would refuse to map is
// refused here, before a process is started for it.
ImageVerdict check_image(int fd);

// The memory a loadable segment of MEMSZ bytes at VADDR takes once mapped:
// every page it touches.
std::uint64_t segment_bytes(std::uint64_t vaddr, std::uint64_t memsz);

// What the loadable segments of the ELF file open at FD take in memory (for
// the loader's own image, which check_image would refuse); 0 when FD holds
// no readable ELF file.
std::uint64_t loaded_bytes(int fd);

}  // namespace vorlan
