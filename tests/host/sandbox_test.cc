// The sandbox's filter, run on calls of every kind the way Linux runs it: who
// may call what, with which arguments.  (The fault tests make such calls from
// real processes; here each gate's every rule is met and broken one at a time.)
#include "loader/layout.h"
#include "sandbox.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs FILTER on DATA: the few classic BPF instructions a seccomp filter of
// the host's holds, as Linux runs them (any other instruction fails the test).
std::uint32_t run_filter(const std::vector<sock_filter> &filter, const seccomp_data &data) {
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < filter.size(); ++pc) {
    const sock_filter &op = filter[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k + 4 > sizeof data) {
          ADD_FAILURE() << "a load outside seccomp_data at " << pc;
          return 0;
        }
        std::memcpy(&a, reinterpret_cast<const char *>(&data) + op.k, 4);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += a > op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= op.k ? op.jt : op.jf;
        break;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        ADD_FAILURE() << "instruction " << op.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the filter ran past its end";
  return 0;
}

constexpr std::uint64_t host_ip = 0x5555'5555'1234;  // where a position-independent host runs
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW, kill = SECCOMP_RET_KILL_PROCESS, notify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint64_t high_bit = std::uint64_t{1} << 32;

struct Call {
  std::string what;
  std::uint32_t arch;
  std::uint64_t ip;
  int nr;
  std::array<std::uint64_t, 6> args;
  std::uint32_t expected;
};

seccomp_data data_of(const Call &call) {
  seccomp_data data{};
  data.nr = call.nr;
  data.arch = call.arch;
  data.instruction_pointer = call.ip;
  for (std::size_t i = 0; i < 6; i++) data.args[i] = call.args[i];
  return data;
}

constexpr std::uint32_t x86_64 = AUDIT_ARCH_X86_64, i386 = AUDIT_ARCH_I386;

const std::vector<Call> calls = {
    // The host's own code: any x86_64 call, and nothing else.
    {"host openat", x86_64, host_ip, SYS_openat, {}, allow},
    {"host execve", x86_64, host_ip, SYS_execve, {}, allow},
    {"host i386 call", i386, host_ip, 5, {}, kill},
    {"vsyscall page", x86_64, 0xffff'ffff'ff60'0000, SYS_gettimeofday, {}, kill},
    // User code outside every gate.
    {"program's own syscall", x86_64, 0x0804'9000, SYS_write, {1, 0, 1}, kill},
    {"program's int $0x80", i386, 0x0804'9000, 4, {1, 0, 1}, kill},
    {"i386 call at a gate", i386, VORLAN_LOADER_CONSOLE_RETURN, 4, {1, 0, 1}, kill},
    // The setup gate.
    {"setup mmap", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_mmap, {0x0804'8000, 4096}, allow},
    {"setup mprotect", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_mprotect, {}, allow},
    {"setup close", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_close, {0}, allow},
    {"setup sigaltstack", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_sigaltstack, {}, allow},
    {"setup rt_sigaction", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_rt_sigaction, {11}, allow},
    {"setup prctl naming", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_prctl, {VORLAN_PR_SET_NAME}, allow},
    {"setup prctl otherwise", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_prctl, {VORLAN_PR_SET_NAME + 1}, kill},
    {"setup prctl, high half", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_prctl, {VORLAN_PR_SET_NAME | high_bit}, kill},
    {"setup execve", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_execve, {}, kill},
    {"setup munmap", x86_64, VORLAN_LOADER_SETUP64_RETURN, SYS_munmap, {VORLAN_LOADER_GATE_PAGE, VORLAN_LOADER_PAGE}, kill},
    // The unmap gate: its own page only.
    {"unmap its page", x86_64, VORLAN_LOADER_UNMAP_RETURN, SYS_munmap, {VORLAN_LOADER_GATE_PAGE, VORLAN_LOADER_PAGE}, allow},
    {"unmap elsewhere", x86_64, VORLAN_LOADER_UNMAP_RETURN, SYS_munmap, {0x0804'8000, VORLAN_LOADER_PAGE}, kill},
    {"unmap more", x86_64, VORLAN_LOADER_UNMAP_RETURN, SYS_munmap, {VORLAN_LOADER_GATE_PAGE, 2 * VORLAN_LOADER_PAGE}, kill},
    {"unmap, high half", x86_64, VORLAN_LOADER_UNMAP_RETURN, SYS_munmap,
     {VORLAN_LOADER_GATE_PAGE | high_bit, VORLAN_LOADER_PAGE}, kill},
    {"unmap gate's mmap", x86_64, VORLAN_LOADER_UNMAP_RETURN, SYS_mmap, {}, kill},
    // The restorer and the notify gate: one call each.
    {"restorer", x86_64, VORLAN_LOADER_RESTORER_RETURN, SYS_rt_sigreturn, {}, allow},
    {"restorer's write", x86_64, VORLAN_LOADER_RESTORER_RETURN, SYS_write, {1, 0, 1}, kill},
    {"message", x86_64, VORLAN_LOADER_NOTIFY_RETURN, VORLAN_NOTIFY_NR, {}, notify},
    {"notify gate's write", x86_64, VORLAN_LOADER_NOTIFY_RETURN, SYS_write, {1, 0, 1}, kill},
    // The console gate: a write to fd 1 of at most a page.
    {"console write", x86_64, VORLAN_LOADER_CONSOLE_RETURN, SYS_write, {1, 0x0804'a000, VORLAN_DIRECT_WRITE_MOST}, allow},
    {"console write to 2", x86_64, VORLAN_LOADER_CONSOLE_RETURN, SYS_write, {2, 0x0804'a000, 1}, kill},
    {"console write too long", x86_64, VORLAN_LOADER_CONSOLE_RETURN, SYS_write,
     {1, 0x0804'a000, VORLAN_DIRECT_WRITE_MOST + 1}, kill},
    {"console write, fd's high half", x86_64, VORLAN_LOADER_CONSOLE_RETURN, SYS_write, {1 | high_bit, 0, 1}, kill},
    {"console write, size's high half", x86_64, VORLAN_LOADER_CONSOLE_RETURN, SYS_write, {1, 0, 1 | high_bit}, kill},
    {"console gate's getpid", x86_64, VORLAN_LOADER_CONSOLE_RETURN, SYS_getpid, {}, kill},
    // The exit gate: a status Linux keeps whole.
    {"exit 255", x86_64, VORLAN_LOADER_EXIT_RETURN, SYS_exit_group, {VORLAN_DIRECT_EXIT_MOST}, allow},
    {"exit 256", x86_64, VORLAN_LOADER_EXIT_RETURN, SYS_exit_group, {VORLAN_DIRECT_EXIT_MOST + 1}, kill},
    {"exit, high half", x86_64, VORLAN_LOADER_EXIT_RETURN, SYS_exit_group, {high_bit}, kill},
    {"exit gate's exit", x86_64, VORLAN_LOADER_EXIT_RETURN, SYS_exit, {0}, kill},
};

TEST(SandboxFilter, LetsEachCallerMakeOnlyItsOwnCalls) {
  const std::vector<sock_filter> &filter = vorlan::sandbox().filter();
  for (const Call &call : calls) EXPECT_EQ(run_filter(filter, data_of(call)), call.expected) << call.what;
}

}  // namespace
