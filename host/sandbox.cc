#include "sandbox.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vorlan {
namespace {

constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
// Host code lies in [4 GiB, 2^56): user space with either paging depth.  The
// vsyscall page, at the top of the address space, is above it.
constexpr std::uint32_t host_code_high_end = 1u << 24;

std::vector<sock_filter> build_filter() {
  constexpr std::uint32_t ip_high = offsetof(seccomp_data, instruction_pointer) + 4;  // little-endian
  return {
      // A call through int $0x80 or sysenter comes with the i386 architecture.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
      // The high half of the instruction pointer: 0 below 4 GiB.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ip_high),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, host_code_high_end, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
}

}  // namespace

Sandbox::Sandbox() : filter_(build_filter()) {
  if (reinterpret_cast<std::uintptr_t>(&build_filter) < four_gib)
    throw std::runtime_error("sandbox: the host must be built position-independent, to run above 4 GiB");
  program_.len = static_cast<unsigned short>(filter_.size());
  program_.filter = filter_.data();
}

std::string Sandbox::enter() const {
  // No new privileges is what lets an unprivileged thread take a filter; the
  // processes it starts inherit both.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::string("prctl(NO_NEW_PRIVS): ") + std::strerror(errno);
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program_) != 0)
    return std::string("seccomp: ") + std::strerror(errno);
  return "";
}

const Sandbox &sandbox() {
  static const Sandbox instance;
  return instance;
}

}  // namespace vorlan
