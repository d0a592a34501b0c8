// The seccomp filter that leaves a user process no way out but the kernel
// call trap.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace vorlan {

// The filter lets exactly one Linux system call through: the x86_64 execveat
// with which the launcher starts the program, recognised by a path pointer
// that lies above 4 GiB, where no i386 process can place anything.  Every
// other call, of any architecture, kills the process.
class Sandbox {
 public:
  Sandbox();  // throws std::runtime_error when the filter cannot be built
  const sock_fprog *program() const { return &program_; }
  // The path to pass to execveat (an empty string at the recognised address).
  const char *exec_path() const { return exec_path_; }

 private:
  std::vector<sock_filter> filter_;
  sock_fprog program_{};
  const char *exec_path_ = nullptr;
};

// One sandbox for the whole host, built on first use.
const Sandbox &sandbox();

}  // namespace vorlan
