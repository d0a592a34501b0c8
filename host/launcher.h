// Starting user processes: sandboxed Linux processes that run the loader,
// which maps a checked program image.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vorlan {

struct LaunchResult {
  pid_t linux_pid = -1;  // on its way to its program; see Launcher
  int slot = -1;         // to hand back to Launcher::finished
  std::string error;     // why it could not even begin, when linux_pid is -1
};

// Starts the program open at PROGRAM_FD, mapped as LOAD_PLAN says, with the
// command line WORDS, as a child of the calling thread.  The child leads a
// process group of its own, dies with its parent thread, keeps no file open
// but the image (which the loader closes) and, unless it is -1, CONSOLE_FD as
// its fd 1 for its own small writes, and inherits the thread's sandbox and
// its CPU affinity.
//
// launch() returns as soon as the child exists; the child then sets itself up
// and execs the loader on its own, while this thread goes on with other work.
// Once the child has sent its first message (it has exec'd by then) or has
// died, the caller calls finished(), which frees the memory the child used
// on the way.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  // Once per host process, before the first launch: children share the
  // host's memory until their exec, and an exec waits while any host thread
  // changes the host's memory map, so the heap must grow in large steps.
  static void prepare_host_memory();

  // DEBUGGED: the loader says when it is about to enter the program
  // (VORLAN_NOTIFY_READY) and waits for the answer.
  LaunchResult launch(int program_fd, const std::string &load_plan, const std::vector<std::string> &words,
                      int console_fd, bool debugged = false);
  // The child of SLOT has exec'd, or died (DIED): returns, for a death
  // before its exec, why it could not start ("" otherwise).
  std::string finished(int slot, bool died);

 private:
  struct Slot;
  const pid_t host_pid_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<int> free_slots_;
};

}  // namespace vorlan
