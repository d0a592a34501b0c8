// The signals a run takes, and the one whose disposition it relies on.
#pragma once

#include <signal.h>

#include <chrono>
#include <mutex>

namespace vorlan {

// While it lives, the calling thread holds SIGINT, SIGTERM and SIGHUP
// blocked and reads them from a signalfd; at its end it drops those still
// pending (a second ^C while the run ended) and restores the thread's mask.
class SignalCatcher {
 public:
  // How often the caller should look for a signal.
  static constexpr auto poll_interval = std::chrono::milliseconds(20);

  explicit SignalCatcher(bool catching);
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher &) = delete;
  SignalCatcher &operator=(const SignalCatcher &) = delete;

  bool catching() const { return fd_ >= 0; }
  // The signal that came, or 0.
  int caught() const;

 private:
  int fd_ = -1;
  sigset_t saved_;
};

// Linux reaps a host's children itself, unseen, while SIGCHLD is ignored
// (which survives execve) or has SA_NOCLDWAIT: while one lives the default
// is back, and the last one of the process restores what was there.
class ChildSignalDefault {
 public:
  ChildSignalDefault();
  ~ChildSignalDefault();
  ChildSignalDefault(const ChildSignalDefault &) = delete;
  ChildSignalDefault &operator=(const ChildSignalDefault &) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int runs_ = 0;
  static inline bool changed_ = false;
  static inline struct sigaction saved_ {};
};

}  // namespace vorlan
