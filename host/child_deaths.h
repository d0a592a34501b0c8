// How a worker learns that its children have died.  On Linux 6.7 and later
// one wait for any child of the worker's thread, through io_uring, stands for
// them all; without it, and for a child that a debugger traces (whose death
// its tracer sees first), the worker watches each child's pidfd.  Either way
// a dead child stays a zombie, and its pid its own, until the worker reaps it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

struct io_uring;

namespace vorlan {

class ChildDeaths {
 public:
  // The ring, when Linux has the wait and PIDFDS_ONLY is not set, goes into
  // the epoll set EPOLL with TAG: readable once the wait has ended.
  ChildDeaths(int epoll, std::uint64_t tag, bool pidfds_only);
  ~ChildDeaths();
  ChildDeaths(const ChildDeaths &) = delete;
  ChildDeaths &operator=(const ChildDeaths &) = delete;

  // Each child needs a pidfd of its own: there is no ring.
  bool by_pidfd() const { return ring_ == nullptr; }

  // A child without a pidfd is alive: the wait is armed, unless it is
  // already.  False, with errno set, when it could not be armed.
  bool expect();

  // The children whose deaths the ring has reported since the last look,
  // for the worker to reap; the wait is then disarmed (until expect()), as
  // it would report the same zombie again.
  std::vector<pid_t> take();

 private:
  std::unique_ptr<io_uring> ring_;
  bool armed_ = false;
  // Where the ended wait writes what it found (one wait at a time): Linux
  // writes it when the wait ends, so it stays put.
  siginfo_t found_{};
};

}  // namespace vorlan
