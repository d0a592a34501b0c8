// Mechanism: a zygote, a loader of a worker's that maps no program but forks
// the worker's processes on the worker's order.  Its child is a process of
// the worker's (CLONE_PARENT), already under the filter and with the trap
// handler installed, and maps its own program: a new process costs the fork
// of a small one instead of an exec of the loader and its set-up.
#pragma once

#include "launcher.h"
#include "messages.h"
#include "program_directory.h"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan {

class Zygote {
 public:
  // Starts one with LAUNCHER as a child of the calling thread, with the
  // console and the exits that every process of the run has; null when it
  // could not start.  Its pidfd is to go into the thread's epoll set.
  static std::unique_ptr<Zygote> start(Launcher &launcher, int console_fd, bool direct_exit);
  ~Zygote();  // kills it and reaps it
  Zygote(const Zygote &) = delete;
  Zygote &operator=(const Zygote &) = delete;

  pid_t linux_pid() const { return linux_pid_; }
  int pidfd() const { return pidfd_.get(); }

  // A message from it: false when it is not one it sends (it is then of no
  // more use).
  bool take(const Message &message);

  struct Forked {
    enum class Kind { forked, refused, unusable, failed } kind;
    pid_t linux_pid = -1;  // forked
    int error = 0;         // refused: the fork's errno
  };
  // What a fork waits on besides the zygote: the thread's messages (those
  // from other processes go to DEFERRED, in order), and DOORBELL, which
  // ends the wait when GIVE_UP says so (the run is stopping).
  struct Waits {
    MessageQueue &messages;
    std::deque<Message> &deferred;
    int doorbell;
    std::function<bool()> give_up;
  };
  // Forks a child that maps IMAGE as LOAD_PLAN says, with WORDS, whose
  // parent must be HOST_PID's thread that started the zygote.  Refused: Linux
  // would not fork.  Unusable: this order does not fit (start the child
  // another way).  Failed: the zygote is of no more use.
  Forked fork(const Waits &waits, const SharedFd &image, pid_t host_pid, const std::string &load_plan,
              const std::vector<std::string> &words);

 private:
  Zygote(Launcher &launcher, LaunchResult launched);
  // Waits for its next message (it is ready, or says what it forked); false
  // when it died or sent something else.
  bool await(const Waits &waits);

  Launcher &launcher_;
  pid_t linux_pid_;
  UniqueFd pidfd_;
  int launch_slot_;                  // until its first message
  std::optional<std::uint64_t> ready_;  // its message, while it waits for an order
  std::int32_t last_ = 0;            // what its last fork answered
  std::uint32_t order_address_ = 0, order_size_ = 0;
  // The last order and image it took, which the next fork may take again.
  std::vector<std::uint8_t> order_;
  SharedFd image_;
};

}  // namespace vorlan
