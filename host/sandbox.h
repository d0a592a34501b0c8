// The seccomp filter that leaves a user process no way out but the kernel
// call trap.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

namespace vorlan {

// The filter tells host code from user code by where a system call comes
// from.  Host code lies above 4 GiB (the host is position-independent), where
// an i386 process has nothing mapped and so cannot run anything: its calls
// pass.  Every call from below 4 GiB, of any architecture, and from the
// kernel's vsyscall page, kills the process.
//
// Each tracer thread takes the filter once for itself; the processes it
// starts inherit it, so that starting one costs no filter of its own, and
// once a process has exec'd its image it can make no Linux call at all.
class Sandbox {
 public:
  Sandbox();  // throws std::runtime_error when the host cannot be sandboxed this way
  // Puts the calling thread, and everything it will start, under the filter.
  // Says why it could not, or "" when done.
  std::string enter() const;

 private:
  std::vector<sock_filter> filter_;
  sock_fprog program_{};
};

// One sandbox for the whole host, built on first use.
const Sandbox &sandbox();

}  // namespace vorlan
