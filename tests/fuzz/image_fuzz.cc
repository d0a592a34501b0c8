// A libFuzzer target over the image check: any bytes as a program image.
// The check must never crash, and what it accepts must be a plan the loader
// can carry out: segments as the image's own headers give them, in user
// memory, inside the file, each on pages of its own, and call sites to
// rewrite that hold the trap and its addl in code that is never writable.
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "elf_image.h"

namespace {

constexpr std::uint64_t page = 4096, user_limit = 0xC0000000;

struct Segment {
  std::uint64_t vaddr, memsz, offset, filesz, flags;
};

// The image's loadable, non-empty segments, read straight from its bytes
// (only called for an accepted image, whose headers lie in the file).
std::vector<Segment> loads_in(const std::uint8_t *data, std::size_t size) {
  Elf32_Ehdr header;
  std::memcpy(&header, data, sizeof header);
  std::vector<Segment> loads;
  for (unsigned i = 0; i < header.e_phnum; i++) {
    Elf32_Phdr phdr;
    const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
    if (at + sizeof phdr > size) __builtin_trap();
    std::memcpy(&phdr, data + at, sizeof phdr);
    if (phdr.p_type == PT_LOAD && phdr.p_memsz > 0)
      loads.push_back({phdr.p_vaddr, phdr.p_memsz, phdr.p_offset, phdr.p_filesz, phdr.p_flags & 7u});
  }
  return loads;
}

std::uint64_t lowest_address() {
  std::uint64_t value = 65536;
  std::ifstream("/proc/sys/vm/mmap_min_addr") >> value;
  return value;
}

// Each site once, its five bytes in the file's bytes of a segment that runs
// code and is never written, where the file holds them: int $0x30; addl $K,
// %esp.
void check_sites(const std::vector<vorlan::CallSite> &sites, const std::vector<Segment> &planned,
                 const std::uint8_t *data) {
  if (sites.size() > 64) __builtin_trap();
  for (std::size_t i = 1; i < sites.size(); i++)
    if (sites[i].address <= sites[i - 1].address) __builtin_trap();
  for (const vorlan::CallSite &site : sites) {
    auto holds = [&](const Segment &s) {
      return (s.flags & 1) && !(s.flags & 2) && site.address >= s.vaddr && site.address + 5 <= s.vaddr + s.filesz;
    };
    auto segment = std::find_if(planned.begin(), planned.end(), holds);
    if (segment == planned.end() || site.offset != segment->offset + (site.address - segment->vaddr)) __builtin_trap();
    const std::uint8_t *code = data + site.offset;
    if (code[0] != 0xcd || code[1] != 0x30 || code[2] != 0x83 || code[3] != 0xc4 || code[4] % 4 != 0 ||
        code[4] == 0 || code[4] > 16)
      __builtin_trap();
  }
}

void check_plan(const std::string &plan, const std::vector<vorlan::CallSite> &sites, const std::uint8_t *data,
                std::size_t size) {
  std::istringstream words(plan);
  std::uint64_t entry = 0, count = 0;
  words >> std::hex >> entry >> count;
  std::vector<Segment> planned(count);
  for (Segment &s : planned) words >> s.vaddr >> s.memsz >> s.offset >> s.filesz >> s.flags;
  if (!words || !(words >> std::ws).eof()) __builtin_trap();

  static const std::uint64_t lowest = lowest_address();
  if (entry == 0 || entry >= user_limit || count == 0 || count > 16) __builtin_trap();
  const std::vector<Segment> loads = loads_in(data, size);
  if (loads.size() != planned.size()) __builtin_trap();
  for (std::size_t i = 0; i < planned.size(); i++) {
    const Segment &s = planned[i];
    if (std::memcmp(&s, &loads[i], sizeof s) != 0) __builtin_trap();
    if (s.vaddr / page * page < lowest || s.vaddr + s.memsz > user_limit || s.filesz > s.memsz) __builtin_trap();
    if (s.offset + s.filesz > size || (s.filesz > 0 && s.offset % page != s.vaddr % page)) __builtin_trap();
  }
  std::sort(planned.begin(), planned.end(), [](const auto &a, const auto &b) { return a.vaddr < b.vaddr; });
  for (std::size_t i = 1; i < planned.size(); i++)
    if ((planned[i - 1].vaddr + planned[i - 1].memsz - 1) / page >= planned[i].vaddr / page) __builtin_trap();
  check_sites(sites, planned, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  const vorlan::ImageVerdict verdict = vorlan::check_image(fd);
  if (verdict.error.empty() == verdict.load_plan.empty()) __builtin_trap();
  if (verdict.error.empty()) check_plan(verdict.load_plan, verdict.call_sites, data, size);
  return 0;
}
