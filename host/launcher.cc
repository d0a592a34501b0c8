#include "launcher.h"

#include "loader/layout.h"
#include "loader_image.h"
#include "own_descriptors.h"
#include "sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace vorlan {
namespace {

constexpr std::size_t child_stack_size = 32 * 1024;

// Where the child finds the image, the console (when it writes it itself)
// and the loader across its exec.
constexpr int image_fd_in_child = 0;
constexpr int console_fd_in_child = 1;
constexpr int loader_fd_in_child = 2;
constexpr int first_spare_fd = 3;
constexpr char direct_console_word[] = "console";
constexpr char direct_exit_word[] = "exit";
constexpr char debugged_word[] = "debugged";

// The signals the loader's trap handler takes.
constexpr int fault_signals[] = {VORLAN_FAULT_SIGNALS};
static_assert(fault_signals[0] == SIGILL && fault_signals[1] == SIGTRAP && fault_signals[2] == SIGBUS &&
              fault_signals[3] == SIGFPE && fault_signals[4] == SIGSEGV && std::size(fault_signals) == 5);

// What the child needs, prepared by the parent: the child shares the host's
// memory until its execveat, so it only reads this and makes raw system
// calls; it must not touch anything another host thread may be changing.
// Everything is laid out by the parent, so that the child copies nothing
// (a copy could become a call of an instrumented memset).
struct ChildPlan {
  int keep_below;  // the descriptors the child copies from its worker's table
  int program_fd;
  int console_fd;  // -1: none
  int loader_fd;
  bool move_aside;  // one of them lies below first_spare_fd
  pid_t host_pid;
  bool core_on;  // the host's own soft core limit is not 0
  rlimit no_core;
  rlimit stack;
  __user_cap_header_struct capability_header;
  __user_cap_data_struct no_capabilities[_LINUX_CAPABILITY_U32S_3];
  bool drop_capabilities;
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
  // Born sharing its worker's file table (no copy of it at the clone): it
  // takes a table of its own with only the low descriptors, below the
  // worker's many pidfds.
  if ((answer = raw_syscall(SYS_close_range, plan->keep_below, ~0U, CLOSE_RANGE_UNSHARE)) != 0)
    child_fail(plan, "close_range(unshare)", answer);
  // A process group of its own keeps terminal signals off the user process.
  // (Not one group for the run: its members may all have ended by the time a
  // child that was answered early is cloned.)
  if ((answer = raw_syscall(SYS_setpgid, 0, 0)) != 0) child_fail(plan, "setpgid", answer);
  if ((answer = raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) != 0) child_fail(plan, "prctl(PDEATHSIG)", answer);
  if (raw_syscall(SYS_getppid) != plan->host_pid) child_fail(plan, "host gone", -ESRCH);
  // No core from a user process's fault (a host's own soft limit of 0 it
  // has already, and cannot raise).
  if (plan->core_on) raw_syscall(SYS_setrlimit, RLIMIT_CORE, reinterpret_cast<long>(&plan->no_core));
  // The stack's bound is what the memory budget counts.
  if ((answer = raw_syscall(SYS_setrlimit, RLIMIT_STACK, reinterpret_cast<long>(&plan->stack))) != 0)
    child_fail(plan, "setrlimit(RLIMIT_STACK)", answer);
  // None of the host's capabilities for the user process: with no new
  // privileges, its exec gives it none that it does not hold.  (Unless the
  // exec would give it none anyway.)
  if (plan->drop_capabilities &&
      (answer = raw_syscall(SYS_capset, reinterpret_cast<long>(&plan->capability_header),
                            reinterpret_cast<long>(plan->no_capabilities))) != 0)
    child_fail(plan, "capset", answer);
  // No open files but the image, for the loader, the console when it takes
  // the process's own writes, and the loader itself, which closes on exec.
  // One that lies where another goes moves to a spare descriptor first, so
  // that none overwrites another.
  int image = plan->program_fd, loader = plan->loader_fd, console = plan->console_fd;
  if (plan->move_aside) {
    image = static_cast<int>(raw_syscall(SYS_fcntl, plan->program_fd, F_DUPFD_CLOEXEC, first_spare_fd));
    loader = static_cast<int>(raw_syscall(SYS_fcntl, plan->loader_fd, F_DUPFD_CLOEXEC, first_spare_fd));
    console = plan->console_fd < 0
                  ? -1
                  : static_cast<int>(raw_syscall(SYS_fcntl, plan->console_fd, F_DUPFD_CLOEXEC, first_spare_fd));
    if (image < 0 || loader < 0 || (plan->console_fd >= 0 && console < 0))
      child_fail(plan, "fcntl(F_DUPFD)", image < 0 ? image : loader < 0 ? loader : console);
  }
  if ((answer = raw_syscall(SYS_dup3, image, image_fd_in_child, 0)) < 0) child_fail(plan, "dup3(image)", answer);
  if (console < 0)
    raw_syscall(SYS_close, console_fd_in_child);
  else if ((answer = raw_syscall(SYS_dup3, console, console_fd_in_child, 0)) < 0)
    child_fail(plan, "dup3(console)", answer);
  if ((answer = raw_syscall(SYS_dup3, loader, loader_fd_in_child, O_CLOEXEC)) < 0)
    child_fail(plan, "dup3(loader)", answer);
  raw_syscall(SYS_close_range, first_spare_fd, ~0U, 0);
  // Its signal mask is its worker's (see block_signals_but_faults).  The
  // sandbox came with the worker thread; from the exec on, it holds.
  answer = raw_syscall(SYS_execveat, loader_fd_in_child, reinterpret_cast<long>(""),
                       reinterpret_cast<long>(plan->argv), reinterpret_cast<long>(plan->envp), AT_EMPTY_PATH);
  child_fail(plan, "execveat", answer);
}

// Each worker holds a pidfd per live process: they go above the low
// descriptors that a new child copies, where a soft RLIMIT_NOFILE allows.
constexpr int pidfd_floor = 1024;

// Room for this many before the table must grow again.
constexpr int pidfd_room = 1023;

// CONSOLE_FD, when it lies where a child's descriptors go, as a copy above
// them, made once per thread (in its own table): else each child would move
// its descriptors aside before putting them in place.
int console_clear_of_the_low(int console_fd) {
  struct Copy {
    int of = -1;
    UniqueFd fd;
  };
  thread_local Copy copy;
  if (console_fd < 0 || console_fd >= first_spare_fd) return console_fd;
  if (copy.of != console_fd) {
    copy.fd = UniqueFd(fcntl(console_fd, F_DUPFD_CLOEXEC, first_spare_fd));
    copy.of = copy.fd.get() >= 0 ? console_fd : -1;
  }
  return copy.fd.get() >= 0 ? copy.fd.get() : console_fd;
}

UniqueFd above_the_copied(UniqueFd fd) { return UniqueFd(moved_up(fd.release(), pidfd_floor)); }

}  // namespace

// Everything one child uses until its exec: its plan, its words, its stack.
// The loader finds the program's words as its own, the load plan as its
// first environment word, then a word when fd 1 is the console, one when it
// ends itself at a small exit, and one when a debugger takes the process at
// its entry.
struct Launcher::Slot {
  ChildPlan plan{};
  SharedFd program;
  std::vector<std::string> words;
  std::string load_plan;
  std::vector<char *> argv;
  char *envp[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  std::unique_ptr<char[]> stack{new char[child_stack_size]};
};

void Launcher::prepare_host_memory() {
  // A heap that grows a page at a time takes the memory-map lock for writing
  // thousands of times in a big tree, and every exec under way waits for it
  // (all CPUs went half idle).  Padding only reserves: nothing is touched.
  constexpr int heap_step = 16 << 20;
  mallopt(M_TOP_PAD, heap_step);
}

namespace {

// Lowering a limit always succeeds; a hard limit lower than the allowance
// stays as it is.
rlimit user_stack_limit() {
  rlimit host{};
  getrlimit(RLIMIT_STACK, &host);
  const rlim_t most = std::min<rlim_t>(stack_allowance, host.rlim_max);
  return {most, most};
}

}  // namespace

// A table that grows while a child shares it waits for an RCU grace period
// (milliseconds on a busy machine), so it grows once, before any child.
void Launcher::prepare_file_table() { grow_table_to(loader_fd(), pidfd_floor + pidfd_room); }

void Launcher::prepare_host_files() {
  // A worker holds a pidfd for each of its live processes, which share its
  // table until their exec: a soft limit of 1024 would stop a big tree.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

void Launcher::block_signals_but_faults() {
  sigset_t blocked;
  sigfillset(&blocked);
  sigdelset(&blocked, SIGCHLD);
  for (int signal : fault_signals) sigdelset(&blocked, signal);
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

Launcher::HostValues Launcher::HostValues::read() {
  rlimit core{};
  const bool core_on = getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0;
  return {getpid(), user_stack_limit(), core_on};
}

Launcher::Launcher(const HostValues &host) : host_pid_(host.pid), stack_limit_(host.stack), core_on_(host.core_on) {}
Launcher::~Launcher() = default;

LaunchResult Launcher::launch(SharedFd program, const std::string &load_plan, const std::vector<std::string> &words,
                             int console_fd, bool wait_for_exec, bool debugged, bool direct_exit) {
  if (free_slots_.empty()) {
    slots_.push_back(std::make_unique<Slot>());
    free_slots_.push_back(static_cast<int>(slots_.size()) - 1);
  }
  const int index = free_slots_.back();
  Slot &slot = *slots_[static_cast<std::size_t>(index)];
  slot.words = words;
  slot.argv.clear();
  for (std::string &word : slot.words) slot.argv.push_back(word.data());
  slot.argv.push_back(nullptr);
  slot.load_plan = load_plan;
  slot.envp[0] = slot.load_plan.data();
  std::fill(slot.envp + 1, std::end(slot.envp), nullptr);
  char **word = slot.envp + 1;
  if (console_fd >= 0) *word++ = const_cast<char *>(direct_console_word);
  if (direct_exit) *word++ = const_cast<char *>(direct_exit_word);
  if (debugged) *word++ = const_cast<char *>(debugged_word);
  ChildPlan &plan = slot.plan;
  plan = ChildPlan{};
  // The image stays open until finished(): the child shares this thread's
  // table until it takes its own.
  slot.program = std::move(program);
  plan.program_fd = slot.program->get();
  plan.console_fd = console_clear_of_the_low(console_fd);
  plan.loader_fd = loader_fd();
  plan.keep_below = std::max({plan.program_fd, plan.console_fd, plan.loader_fd}) + 1;
  plan.move_aside = std::min(plan.program_fd, plan.loader_fd) < first_spare_fd ||
                    (plan.console_fd >= 0 && plan.console_fd < first_spare_fd);
  plan.host_pid = host_pid_;
  plan.core_on = core_on_;
  plan.stack = stack_limit_;
  plan.capability_header = {_LINUX_CAPABILITY_VERSION_3, 0};
  plan.drop_capabilities = !Sandbox::exec_grants_nothing();
  plan.argv = slot.argv.data();
  plan.envp = slot.envp;

  // CLONE_VM: no copy of the host's memory; without CLONE_VFORK this thread
  // does not wait for the child's exec.  CLONE_FILES: no copy of this
  // thread's file table (see child_main).  Its pidfd tells its worker of its
  // death.
  LaunchResult result;
  int pidfd = -1;
  const int flags = CLONE_VM | CLONE_FILES | CLONE_PIDFD | SIGCHLD | (wait_for_exec ? CLONE_VFORK : 0);
  pid_t pid = clone(child_main, slot.stack.get() + child_stack_size, flags, &plan, &pidfd);
  if (pid < 0) {
    result.error = std::string("clone: ") + std::strerror(errno);
    slot.program.reset();
    return result;
  }
  result.pidfd = above_the_copied(UniqueFd(pidfd));
  if (wait_for_exec) {
    slot.program.reset();
    if (plan.failed_step != nullptr) {
      result.error = std::string(plan.failed_step) + ": " + std::strerror(plan.failed_errno);
      siginfo_t info{};
      waitid(P_PIDFD, static_cast<id_t>(result.pidfd.get()), &info, WEXITED | __WALL);
      return result;
    }
    result.linux_pid = pid;
    return result;
  }
  free_slots_.pop_back();
  result.linux_pid = pid;
  result.slot = index;
  return result;
}

std::string Launcher::finished(int slot_index, bool died) {
  Slot &slot = *slots_.at(static_cast<std::size_t>(slot_index));
  slot.program.reset();
  free_slots_.push_back(slot_index);
  if (!died || slot.plan.failed_step == nullptr) return "";
  return std::string(slot.plan.failed_step) + ": " + std::strerror(slot.plan.failed_errno);
}

}  // namespace vorlan
