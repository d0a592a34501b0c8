#include "call_sites.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "loader/layout.h"

namespace vorlan {

bool is_library_call(std::span<const std::uint8_t> code, std::size_t site) {
  if (site > code.size() || code.size() - site < 5 || code[site] != 0xcd || code[site + 1] != 0x30 ||
      code[site + 2] != 0x83 || code[site + 3] != 0xc4)
    return false;
  const std::uint8_t frame = code[site + 4];
  if (frame == 0 || frame > 16 || frame % 4 != 0) return false;
  const std::size_t pushes = frame / 4 - 1;
  if (site < 2 + pushes || code[site - 2] != 0x6a) return false;
  for (std::size_t i = site - 2 - pushes; i < site - 2; i++)
    if ((code[i] & 0xf8) != 0x50 || code[i] == 0x54) return false;  // pushl of a register other than esp
  return true;
}

namespace {

// Turns the library's call at SITE in CODE, which lies at ADDRESS in the
// process, into a call of the stub for its frame: five bytes that cost no
// fault.  Anything else at SITE is left as it is.
void rewrite_call(std::span<std::uint8_t> code, std::size_t site, std::uint32_t address) {
  if (!is_library_call(code, site)) return;
  const std::uint32_t stub = VORLAN_LOADER_FAST_CALLS + code[site + 4] / 4u - 1;
  const std::uint32_t displacement = stub - (address + 5);  // wraps, as the call's arithmetic does
  code[site] = 0xe8;
  for (std::size_t i = 0; i < 4; i++) code[site + 1 + i] = static_cast<std::uint8_t>(displacement >> (8 * i));
}

}  // namespace

int rewritten_copy(int fd, std::uint64_t bytes, const std::vector<CallSite> &sites, const std::string &name) {
  std::vector<std::uint8_t> image(bytes);
  if (pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) return -1;
  // The file may have changed since its check: each site is looked at anew.
  for (const CallSite &site : sites)
    if (site.offset < image.size()) rewrite_call(image, site.offset, site.address);
  // Linux keeps at most 249 bytes of a memfd's name.
  const int copy = memfd_create(name.substr(0, 249).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  if (pwrite(copy, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()) ||
      fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(copy);
    return -1;
  }
  return copy;
}

}  // namespace vorlan
