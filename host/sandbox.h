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
// pass.  Below 4 GiB only the loader's gates may call, each gate its own
// calls, i386 ones or x86_64 ones (see loader/layout.h): its setup gates a few
// calls that map the image, name the process and install the trap handler
// (the loader unmaps their page before the program runs), its notify gate
// one call that becomes a message to the host, its restorer the return from
// a signal, its console gate a write to fd 1 (which is open only when the
// console may take the process's own writes), and its exit gate an end with
// a status Linux keeps whole.
// Every other call, of any architecture, kills the process.
//
// Entering also sheds the capabilities the thread could hand on, unless it
// has shed them before.  Each worker thread takes the filter once for itself; the processes it
// starts inherit it, so that starting one costs no filter of its own, and
// their messages come to that thread.
class Sandbox {
 public:
  Sandbox();  // throws std::runtime_error when the host cannot be sandboxed this way
  // Puts the calling thread, and everything it will start, under the filter.
  struct Entered {
    int listener = -1;  // where the messages of its processes arrive
    std::string error;  // why it could not, when listener is -1
  };
  Entered enter() const;
  // Drops the bounding set and the inheritable and ambient capabilities of
  // the calling thread, which the threads it then creates inherit.  Returns
  // why it could not ("" when it could).
  static std::string shed_capabilities();
  // What the calling thread has shed; a thread it creates has shed the same,
  // and says so with inherited_shed() (reading the sets anew took some
  // forty calls).
  struct Shed {
    bool done = false;  // shed_capabilities() succeeded
    // and left the bounding set empty, or the thread is not root
    bool exec_grants_nothing = false;
  };
  static Shed has_shed();
  static void inherited_shed(Shed shed);
  // Whether the exec of a process the calling thread starts gives that
  // process no capability, whatever it held before: the thread has shed, and
  // either its bounding set is empty or it is not root (only root's exec is
  // given the bounding set; the loader's file carries none).
  static bool exec_grants_nothing();
  // The filter's instructions, as enter() installs them.
  const std::vector<sock_filter> &filter() const { return filter_; }

 private:
  std::vector<sock_filter> filter_;
  sock_fprog program_{};
};

// One sandbox for the whole host, built on first use.
const Sandbox &sandbox();

}  // namespace vorlan
