// Starting user processes: traced, sandboxed Linux processes running checked
// program images.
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

// Starts the program open at PROGRAM_FD as a child of the calling thread,
// which becomes its tracer.  The child joins process group PGID, is pinned to
// CPU (unless negative), dies with its tracer thread, keeps no file open and
// inherits the thread's sandbox.
//
// launch() returns as soon as the child exists; the child then sets itself up
// and execs on its own, while this thread goes on with other work.  It either
// stops with SIGTRAP once its image is loaded (nothing of it has run yet) or
// dies; either way the caller then calls finished(), which frees the memory
// the child used on the way.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  LaunchResult launch(int program_fd, const std::string &name, pid_t pgid, int cpu);
  // The child of SLOT has exec'd, or died (DIED): returns, for a death, why
  // it could not start.
  std::string finished(int slot, bool died);

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<int> free_slots_;
};

}  // namespace vorlan
