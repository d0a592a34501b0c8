#include "child_deaths.h"

#include <liburing.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace vorlan {
namespace {

// Linux 6.7's waitid through io_uring; Debian's headers predate it.
constexpr unsigned char op_waitid = 50;
constexpr unsigned ring_entries = 4;

// The wait reports a dead child of this thread alone (not the other
// workers'), and leaves it unreaped: its pid stays its own until the worker's
// own waitid, so that nothing the worker does meanwhile reaches another
// process by that pid.
constexpr unsigned wait_options = WEXITED | WNOWAIT | __WALL | __WNOTHREAD;

bool has_waitid(io_uring &ring) {
  io_uring_probe *probe = io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  const bool has = io_uring_opcode_supported(probe, op_waitid) != 0;
  io_uring_free_probe(probe);
  return has;
}

}  // namespace

ChildDeaths::ChildDeaths(int epoll, std::uint64_t tag, bool pidfds_only) {
  if (pidfds_only) return;
  auto ring = std::make_unique<io_uring>();
  if (io_uring_queue_init(ring_entries, ring.get(), 0) != 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  if (!has_waitid(*ring) || epoll_ctl(epoll, EPOLL_CTL_ADD, ring->ring_fd, &event) != 0) {
    io_uring_queue_exit(ring.get());
    return;
  }
  ring_ = std::move(ring);
}

ChildDeaths::~ChildDeaths() {
  if (ring_) io_uring_queue_exit(ring_.get());
}

bool ChildDeaths::expect() {
  if (armed_) return true;
  io_uring_sqe *sqe = io_uring_get_sqe(ring_.get());
  if (sqe == nullptr) {
    errno = EBUSY;
    return false;
  }
  io_uring_prep_rw(op_waitid, sqe, 0, nullptr, P_ALL, 0);
  sqe->file_index = wait_options;
  sqe->addr2 = reinterpret_cast<std::uintptr_t>(&found_);
  const int submitted = io_uring_submit(ring_.get());
  if (submitted != 1) {
    errno = submitted < 0 ? -submitted : EBUSY;
    return false;
  }
  armed_ = true;
  return true;
}

std::vector<pid_t> ChildDeaths::take() {
  std::vector<pid_t> dead;
  io_uring_cqe *cqe;
  unsigned head, seen = 0;
  io_uring_for_each_cqe(ring_.get(), head, cqe) {
    seen++;
    // ECHILD: none left to wait for, which the next expect() changes.
    if (cqe->res == 0 && found_.si_pid > 0) dead.push_back(found_.si_pid);
  }
  io_uring_cq_advance(ring_.get(), seen);
  if (seen > 0) armed_ = false;
  return dead;
}

}  // namespace vorlan
