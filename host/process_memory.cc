/*
 * Copies bytes between the host and another process with process_vm_readv and process_vm_writev,
 * so a bad address there gives a failed or short transfer, not a fault in the host. Ranges are
 * first checked against the 32-bit address space. Strings are built from repeated exact reads,
 * while small regions are gathered in a single call.
 */
#include "process_memory.h"

#include <sys/uio.h>

#include <cstring>

namespace vorlan {
namespace {

constexpr std::uint64_t user_space_end = std::uint64_t{1} << 32;
constexpr std::uint32_t page_size = 4096;

// True when [ADDRESS, ADDRESS + SIZE) lies inside the 32-bit address space.
bool in_user_space(std::uint32_t address, std::size_t size) {
  // The sum is taken in 64 bits so that it cannot wrap at 4 GiB: 4096 bytes at 0xFFFFF000 just
  // fit, 4097 do not.
  return std::uint64_t{address} + size <= user_space_end;
}

}  // namespace

bool ProcessMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (out.empty()) return true;
  if (!in_user_space(address, out.size())) return false;
  iovec local{out.data(), out.size()};
  iovec remote{reinterpret_cast<void *>(std::uintptr_t{address}), out.size()};
  // A short transfer counts as failure, though out may then be partly overwritten.
  return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(out.size());
}

std::size_t ProcessMemory::read_regions(std::span<const Region> regions, std::uint8_t *out) const {
  constexpr std::size_t most = 8;
  iovec remote[most];
  std::size_t total = 0, count = 0;
  for (const Region &region : regions) {
    // A ninth region or one out of range ends the batch; those before it are still read.
    if (count == most || !in_user_space(region.address, region.size)) break;
    remote[count++] = {reinterpret_cast<void *>(std::uintptr_t{region.address}), region.size};
    total += region.size;
  }
  // The regions land back to back, so out needs room for the sum of their sizes.
  iovec local{out, total};
  // The kernel never splits a region: it is read whole or not at all.
  ssize_t got = count == 0 ? 0 : process_vm_readv(pid_, &local, 1, remote, count, 0);
  std::size_t read = 0;
  // Sizes 16, 8 and 32 with 24 bytes received count as two regions. A failed call gives -1, which
  // counts none.
  for (std::size_t i = 0; i < count && got >= static_cast<ssize_t>(remote[i].iov_len); i++) {
    got -= static_cast<ssize_t>(remote[i].iov_len);
    read++;
  }
  return read;
}

std::optional<std::string> ProcessMemory::read_string(std::uint32_t address, std::size_t limit,
                                               bool &too_long) const {
  too_long = false;
  std::string text;
  std::uint8_t chunk[page_size];
  while (text.size() < limit) {
    // Never read across a page boundary in one go: the string may end just
    // before an unreadable page.
    std::size_t size = page_size - address % page_size;
    // At 0x1FF0 the page leaves 16 bytes; a limit with 10 left cuts that to 10.
    if (size > limit - text.size()) size = limit - text.size();
    if (!read(address, std::span(chunk, size))) return std::nullopt;
    const void *nul = std::memchr(chunk, 0, size);
    if (nul != nullptr) {
      text.append(reinterpret_cast<const char *>(chunk), static_cast<const std::uint8_t *>(nul) - chunk);
      return text;
    }
    text.append(reinterpret_cast<const char *>(chunk), size);
    address += static_cast<std::uint32_t>(size);
    // A piece ending exactly at 4 GiB wraps the address to 0, and going on would read from the
    // bottom of memory.
    if (address == 0) return std::nullopt;  // ran off the top of the address space
  }
  too_long = true;
  return text;
}

bool ProcessMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) const {
  if (bytes.empty()) return true;
  if (!in_user_space(address, bytes.size())) return false;
  iovec local{const_cast<std::uint8_t *>(bytes.data()), bytes.size()};
  iovec remote{reinterpret_cast<void *>(std::uintptr_t{address}), bytes.size()};
  return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace vorlan
