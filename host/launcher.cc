#include "launcher.h"

#include "sandbox.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlan {
namespace {

constexpr std::size_t child_stack_size = 64 * 1024;

// What the child needs, prepared by the parent: the child shares the host's
// memory until its execveat, so it only reads this and makes raw system
// calls; it must not touch anything another host thread may be changing.
struct ChildPlan {
  int program_fd;
  pid_t pgid;
  pid_t host_pid;
  int cpu;
  const sock_fprog *filter;
  const char *exec_path;
  char *const *argv;
  char *const *envp;
  // Written by the child when a step fails.
  const char *failed_step;
  int failed_errno;
};

// The kernel's own layout of rt_sigaction's argument; all zero is SIG_DFL.
struct KernelSigaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long mask;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fail(ChildPlan *plan,
                                                                                    const char *step) {
  plan->failed_step = step;
  plan->failed_errno = errno;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined"))) int child_main(void *arg) {
  auto *plan = static_cast<ChildPlan *>(arg);
  // A group of the run's own keeps terminal signals off the user processes.
  if (syscall(SYS_setpgid, 0, plan->pgid) != 0) child_fail(plan, "setpgid");
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan, "prctl(PDEATHSIG)");
  if (syscall(SYS_getppid) != plan->host_pid) child_fail(plan, "host gone");
  if (syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0) child_fail(plan, "ptrace(TRACEME)");
  if (plan->cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(plan->cpu, &set);
    syscall(SYS_sched_setaffinity, 0, sizeof set, &set);  // a hint; failure is harmless
  }
  struct rlimit no_core = {0, 0};
  syscall(SYS_setrlimit, RLIMIT_CORE, &no_core);
  // No open files: everything but the program itself, which closes on exec.
  if (plan->program_fd > 0) syscall(SYS_close_range, 0, plan->program_fd - 1, 0);
  syscall(SYS_close_range, plan->program_fd + 1, ~0U, 0);
  // The worker runs with every signal blocked; the exec stop needs SIGTRAP.
  KernelSigaction default_action{};
  syscall(SYS_rt_sigaction, SIGTRAP, &default_action, nullptr, 8);
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGTRAP);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, 8);
  if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan, "prctl(NO_NEW_PRIVS)");
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, plan->filter) != 0) child_fail(plan, "seccomp");
  syscall(SYS_execveat, plan->program_fd, plan->exec_path, plan->argv, plan->envp, AT_EMPTY_PATH);
  child_fail(plan, "execveat");
}

}  // namespace

Launcher::Launcher() : stack_(new char[child_stack_size]) {}
Launcher::~Launcher() = default;

LaunchResult Launcher::launch(int program_fd, const std::string &name, pid_t pgid, int cpu) {
  const Sandbox &box = sandbox();
  std::string argv0 = name;
  char *argv[] = {argv0.data(), nullptr};
  char *envp[] = {nullptr};
  ChildPlan plan{program_fd, pgid, getpid(), cpu, box.program(), box.exec_path(), argv, envp, nullptr, 0};

  // CLONE_VFORK: this thread sleeps until the child has exec'd or died, so the
  // plan and the stack stay valid for exactly as long as the child needs them.
  pid_t pid = clone(child_main, stack_.get() + child_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  LaunchResult result;
  if (pid < 0) {
    result.error_number = errno;
    result.error = std::string("clone: ") + std::strerror(errno);
    return result;
  }
  if (plan.failed_step != nullptr) {
    int status;
    while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    result.error_number = plan.failed_errno;
    result.error = std::string(plan.failed_step) + ": " + std::strerror(plan.failed_errno);
    return result;
  }
  result.linux_pid = pid;
  return result;
}

}  // namespace vorlan
