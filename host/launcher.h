// Starting user processes: sandboxed Linux processes that run the loader,
// which maps a checked program image.
#pragma once

#include "program_directory.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlan {

// How far each user process's stack may grow (its RLIMIT_STACK): what the
// memory budget counts for it.  Big enough for any tree, small enough that
// thousands of processes fit in the budget.
constexpr std::uint64_t stack_allowance = 256 * 1024;

struct LaunchResult {
  pid_t linux_pid = -1;  // on its way to its program; see Launcher
  UniqueFd pidfd;        // readable once it has died
  int slot = -1;         // to hand back to Launcher::finished; -1 once it has exec'd
  std::string error;     // why it could not even begin, when linux_pid is -1
};

// Starts the program open at PROGRAM (which it keeps), mapped as LOAD_PLAN says, with the
// command line WORDS, as a child of the calling thread.  The child leads a
// process group of its own, dies with its parent thread, keeps no file open
// but the image (which the loader closes) and, unless it is -1, CONSOLE_FD as
// its fd 1 for its own small writes, may grow its stack to stack_allowance
// (less when the host's own hard limit is lower), and inherits the thread's
// sandbox and its CPU affinity.
//
// launch() returns as soon as the child exists; the child then sets itself up
// and execs the loader on its own, while this thread goes on with other work.
// Once the child has sent its first message (it has exec'd by then) or has
// died, the caller calls finished(), which frees the memory the child used
// on the way.  With WAIT_FOR_EXEC, launch() returns only once the child has
// exec'd the loader (no slot to finish), or has failed and been reaped
// (linux_pid -1 and why).
class Launcher {
 public:
  // What every launch of a run takes from the host, read once per run.
  struct HostValues {
    pid_t pid;     // whose threads the children's parents are
    rlimit stack;  // each child's RLIMIT_STACK
    bool core_on;  // the host's soft RLIMIT_CORE is not 0: each child sets its own to 0
    static HostValues read();
  };
  explicit Launcher(const HostValues &host);
  ~Launcher();
  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  // Once per host process, before the first launch: children share the
  // host's memory until their exec, and an exec waits while any host thread
  // changes the host's memory map, so the heap must grow in large steps.
  static void prepare_host_memory();
  // Once per host process, before the first launch: as many open files as
  // the hard limit allows.
  static void prepare_host_files();
  // Once per worker thread, in its own file table, before its first launch.
  static void prepare_file_table();
  // The calling thread's signal mask, which its children keep across their
  // exec: every signal blocked but the fault signals, which the loader's
  // trap handler takes (a fault on a blocked one kills anyway), and
  // SIGCHLD (see Worker::run_thread).
  static void block_signals_but_faults();

  // DEBUGGED: the loader says when it is about to enter the program
  // (VORLAN_NOTIFY_READY) and waits for the answer.  DIRECT_EXIT: an exit
  // with a status Linux keeps whole ends the process at once, without a
  // message; the status is its death's.
  LaunchResult launch(SharedFd program, const std::string &load_plan, const std::vector<std::string> &words,
                      int console_fd, bool wait_for_exec, bool debugged = false, bool direct_exit = false);
  // The child of SLOT has exec'd, or died (DIED): returns, for a death
  // before its exec, why it could not start ("" otherwise).
  std::string finished(int slot, bool died);

 private:
  struct Slot;
  const pid_t host_pid_;
  const rlimit stack_limit_;
  const bool core_on_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<int> free_slots_;
};

}  // namespace vorlan
