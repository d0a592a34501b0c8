// The seccomp filter that leaves a user process no way out but the kernel
// call trap.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace vorlan {

// The filter lets exactly one Linux system call through: the x86_64 execveat
// with which the launcher starts the program.  It is recognised by where it
// comes from, an instruction above 4 GiB, where an i386 process has nothing
// mapped and so cannot run code, and by its path, an empty string that also
// lies above 4 GiB.  Every other call, of any architecture, kills the process.
class Sandbox {
 public:
  Sandbox();  // throws std::runtime_error when the host cannot be sandboxed this way
  const sock_fprog *program() const { return &program_; }
  // The path to pass to execveat (an empty string at the recognised address).
  const char *exec_path() const { return exec_path_; }

 private:
  const char *exec_path_ = nullptr;
  std::vector<sock_filter> filter_;
  sock_fprog program_{};
};

// One sandbox for the whole host, built on first use.
const Sandbox &sandbox();

}  // namespace vorlan
