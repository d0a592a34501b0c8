#include "sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorlan {
namespace {

constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;

[[noreturn]] void fail(const std::string &what, int error) {
  throw std::runtime_error("sandbox: " + what + ": " + std::strerror(error));
}

// A page of its own above 4 GiB holding the empty path.
const char *high_empty_path() {
  void *page = mmap(reinterpret_cast<void *>(0x7e0000000000), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) fail("mmap", errno);
  if (reinterpret_cast<std::uintptr_t>(page) < four_gib) fail("no page above 4 GiB", ENOMEM);
  static_cast<char *>(page)[0] = '\0';
  mprotect(page, 4096, PROT_READ);
  return static_cast<const char *>(page);
}

// The 32-bit halves of a field of seccomp_data (little-endian).
constexpr std::uint32_t low_half(std::size_t offset) { return static_cast<std::uint32_t>(offset); }
constexpr std::uint32_t high_half(std::size_t offset) { return static_cast<std::uint32_t>(offset + 4); }

// A filter that is a chain of tests, each of which either goes on to the next
// instruction or kills; the last instruction allows.
class FilterBuilder {
 public:
  void load(std::uint32_t offset) { filter_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  // Goes on when the loaded word is VALUE, kills otherwise.
  void require(std::uint32_t value) { jump(value, false); }
  // Kills when the loaded word is VALUE, goes on otherwise.
  void refuse(std::uint32_t value) { jump(value, true); }
  std::vector<sock_filter> finish() {
    filter_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    const std::size_t kill = filter_.size() - 1;
    for (auto [index, on_equal] : to_kill_) {
      const auto distance = static_cast<std::uint8_t>(kill - index - 1);
      (on_equal ? filter_[index].jt : filter_[index].jf) = distance;
    }
    return std::move(filter_);
  }

 private:
  void jump(std::uint32_t value, bool kill_on_equal) {
    to_kill_.emplace_back(filter_.size(), kill_on_equal);
    filter_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  }
  std::vector<sock_filter> filter_;
  std::vector<std::pair<std::size_t, bool>> to_kill_;
};

std::vector<sock_filter> build_filter(const char *exec_path) {
  const auto path = reinterpret_cast<std::uint64_t>(exec_path);
  FilterBuilder f;
  // A call through int $0x80 or sysenter comes with the i386 architecture.
  f.load(offsetof(seccomp_data, arch));
  f.require(AUDIT_ARCH_X86_64);
  f.load(offsetof(seccomp_data, nr));
  f.require(SYS_execveat);
  // From code above 4 GiB: the host's, never the user program's.
  f.load(high_half(offsetof(seccomp_data, instruction_pointer)));
  f.refuse(0);
  f.load(low_half(offsetof(seccomp_data, args[1])));
  f.require(static_cast<std::uint32_t>(path));
  f.load(high_half(offsetof(seccomp_data, args[1])));
  f.require(static_cast<std::uint32_t>(path >> 32));
  f.load(low_half(offsetof(seccomp_data, args[4])));
  f.require(AT_EMPTY_PATH);
  return f.finish();
}

}  // namespace

Sandbox::Sandbox() : exec_path_(high_empty_path()), filter_(build_filter(exec_path_)) {
  // The filter tells the launcher's execveat by its instruction pointer, so
  // the host's own code must lie above 4 GiB, as it does when built as PIE.
  if (reinterpret_cast<std::uintptr_t>(&build_filter) < four_gib)
    fail("the host must be built position-independent", ENOEXEC);
  program_.len = static_cast<unsigned short>(filter_.size());
  program_.filter = filter_.data();
}

const Sandbox &sandbox() {
  static const Sandbox instance;
  return instance;
}

}  // namespace vorlan
