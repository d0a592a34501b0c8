#include "launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlan {
namespace {

constexpr std::size_t child_stack_size = 32 * 1024;

// What the child needs, prepared by the parent: the child shares the host's
// memory until its execveat, so it only reads this and makes raw system
// calls; it must not touch anything another host thread may be changing.
// The kernel's own layout of rt_sigaction's argument; all zero is SIG_DFL.
struct KernelSigaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long mask;
};

// Everything is laid out by the parent, so that the child copies nothing
// (a copy could become a call of an instrumented memset).
struct ChildPlan {
  int program_fd;
  pid_t pgid;
  pid_t host_pid;
  bool pin;
  cpu_set_t cpus;
  rlimit no_core;
  KernelSigaction default_action;
  unsigned long signal_mask;
  char *const *argv;
  char *const *envp;
  // Written by the child when a step fails, read once it has died.
  const char *failed_step;
  int failed_errno;
};

#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// A system call that leaves errno alone: the child shares the thread-local
// storage of the worker that started it, whose errno must not change under
// it.  Answers -errno on failure.
CHILD_CODE long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long answer;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(answer)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return answer;
}

[[noreturn]] CHILD_CODE void child_fail(ChildPlan *plan, const char *step, long answer) {
  plan->failed_step = step;
  plan->failed_errno = static_cast<int>(-answer);
  raw_syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

CHILD_CODE int child_main(void *arg) {
  auto *plan = static_cast<ChildPlan *>(arg);
  long answer;
  // A group of the run's own keeps terminal signals off the user processes.
  if ((answer = raw_syscall(SYS_setpgid, 0, plan->pgid)) != 0) child_fail(plan, "setpgid", answer);
  if ((answer = raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) != 0) child_fail(plan, "prctl(PDEATHSIG)", answer);
  if (raw_syscall(SYS_getppid) != plan->host_pid) child_fail(plan, "host gone", -ESRCH);
  if ((answer = raw_syscall(SYS_ptrace, PTRACE_TRACEME)) != 0) child_fail(plan, "ptrace(TRACEME)", answer);
  if (plan->pin) raw_syscall(SYS_sched_setaffinity, 0, sizeof plan->cpus, reinterpret_cast<long>(&plan->cpus));
  raw_syscall(SYS_setrlimit, RLIMIT_CORE, reinterpret_cast<long>(&plan->no_core));
  // No open files: everything but the program itself, which closes on exec.
  if (plan->program_fd > 0) raw_syscall(SYS_close_range, 0, plan->program_fd - 1, 0);
  raw_syscall(SYS_close_range, plan->program_fd + 1, ~0U, 0);
  // The worker runs with every signal blocked; the exec stop needs SIGTRAP.
  raw_syscall(SYS_rt_sigaction, SIGTRAP, reinterpret_cast<long>(&plan->default_action), 0, 8);
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&plan->signal_mask), 0, 8);
  // The sandbox came with the worker thread; from the exec on, it holds.
  answer = raw_syscall(SYS_execveat, plan->program_fd, reinterpret_cast<long>(""),
                       reinterpret_cast<long>(plan->argv), reinterpret_cast<long>(plan->envp), AT_EMPTY_PATH);
  child_fail(plan, "execveat", answer);
}

}  // namespace

// Everything one child uses until its exec: its plan, its words, its stack.
struct Launcher::Slot {
  ChildPlan plan{};
  std::string argv0;
  char *argv[2] = {nullptr, nullptr};
  char *envp[1] = {nullptr};
  std::unique_ptr<char[]> stack{new char[child_stack_size]};
};

Launcher::Launcher() = default;
Launcher::~Launcher() = default;

LaunchResult Launcher::launch(int program_fd, const std::string &name, pid_t pgid, int cpu) {
  if (free_slots_.empty()) {
    slots_.push_back(std::make_unique<Slot>());
    free_slots_.push_back(static_cast<int>(slots_.size()) - 1);
  }
  const int index = free_slots_.back();
  Slot &slot = *slots_[static_cast<std::size_t>(index)];
  slot.argv0 = name;
  slot.argv[0] = slot.argv0.data();
  ChildPlan &plan = slot.plan;
  plan = ChildPlan{};
  plan.program_fd = program_fd;
  plan.pgid = pgid;
  plan.host_pid = getpid();
  plan.pin = cpu >= 0;
  CPU_ZERO(&plan.cpus);
  if (plan.pin) CPU_SET(cpu, &plan.cpus);
  plan.signal_mask = ~0UL & ~(1UL << (SIGTRAP - 1));
  plan.argv = slot.argv;
  plan.envp = slot.envp;

  // CLONE_VM without CLONE_VFORK: no copy of the host's memory, and this
  // thread does not wait for the child's exec.  The child has a file table of
  // its own, so the caller may close PROGRAM_FD at once.
  pid_t pid = clone(child_main, slot.stack.get() + child_stack_size, CLONE_VM | SIGCHLD, &plan);
  LaunchResult result;
  if (pid < 0) {
    result.error = std::string("clone: ") + std::strerror(errno);
    return result;
  }
  free_slots_.pop_back();
  result.linux_pid = pid;
  result.slot = index;
  return result;
}

std::string Launcher::finished(int slot_index, bool died) {
  Slot &slot = *slots_.at(static_cast<std::size_t>(slot_index));
  free_slots_.push_back(slot_index);
  if (!died) return "";
  if (slot.plan.failed_step == nullptr) return "the image could not be loaded";
  return std::string(slot.plan.failed_step) + ": " + std::strerror(slot.plan.failed_errno);
}

}  // namespace vorlan
