// Starting one user process: a traced, sandboxed Linux process running a
// checked program image.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vorlan {

struct LaunchResult {
  pid_t linux_pid = -1;   // stopped at its first instruction, traced by the caller
  std::string error;      // why it could not start, when linux_pid is -1
  int error_number = 0;   // the errno behind the error, when there was one
};

// Starts the program open at PROGRAM_FD (close-on-exec) as a child of the
// calling thread, which becomes its tracer.  The child joins process group
// PGID (0: a new group of its own), is pinned to CPU (unless negative), dies
// with its tracer thread, keeps no file open and runs under the sandbox.  It
// stops with SIGTRAP once the image is loaded; nothing of it has run yet.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  LaunchResult launch(int program_fd, const std::string &name, pid_t pgid, int cpu);

 private:
  std::unique_ptr<char[]> stack_;  // the child runs on it until its execveat
};

}  // namespace vorlan
