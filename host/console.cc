#include "console.h"

#include "deadline.h"
#include "own_descriptors.h"

#include "loader/layout.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <lib/syscall-nr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vorlan {
namespace {

static_assert(VORLAN_DIRECT_WRITE_MOST <= PIPE_BUF, "a process's piece is one packet of the relay");

constexpr std::size_t relay_batch = 64 * 1024;  // pieces put out in one go
constexpr int relay_pipe_size = 1 << 20;
constexpr auto relay_gather = std::chrono::microseconds(50);

bool is_dev_null(const struct stat &st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

int make_event() {
  const int fd = clear_of_children(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd < 0) throw std::runtime_error(std::string("console: eventfd: ") + std::strerror(errno));
  return fd;
}

void ring(int event) {
  const std::uint64_t one = 1;
  while (::write(event, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void close_if_open(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

Console::Console(const Options &options, TraceLog &trace) : fd_(options.console_fd), trace_(trace) {
  if (fd_ < 0) return;
  if (options.timeout) {
    const auto deadline = deadline_of(options.timeout, std::chrono::steady_clock::now());
    if (deadline != std::chrono::steady_clock::time_point::max()) deadline_ = deadline;
  }
  // What the descriptor is, asked once.  A write to a regular file or
  // /dev/null never waits: nothing has to cut it short when the run stops.
  struct stat st;
  const bool known = fstat(fd_, &st) == 0;
  if (!known || !(S_ISREG(st.st_mode) || is_dev_null(st))) stop_event_ = make_event();
  out_ = fd_;
  if (!known) return;
  try {
    open_out(st);
    open_relay(options, st);
  } catch (...) {
    close_if_open(stop_event_);
    close_if_open(quit_event_);
    if (out_owned_) close(out_);
    close_if_open(relay_in_);
    close_if_open(relay_out_);
    throw;
  }
}

Console::~Console() {
  finish();
  if (out_owned_) close(out_);
  close_if_open(relay_in_);
  close_if_open(relay_out_);
  close_if_open(stop_event_);
  close_if_open(quit_event_);
}

// A pipe or a terminal may not be read for ever, so the host writes it
// through a descriptor of its own that does not block (the shared one's
// flags are not the host's to change), and waits for it with the stop event.
// ST describes the descriptor.
void Console::open_out(const struct stat &st) {
  if (S_ISSOCK(st.st_mode)) {
    out_socket_ = true;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(fd_))) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return;  // no reader, or no /proc: the shared descriptor, blocking
  out_ = clear_of_children(own);
  out_owned_ = true;
}

void Console::open_relay(const Options &options, const struct stat &st) {
  const Faults &faults = options.faults;
  if ((options.keep_trace && options.trace_writes) || faults.short_write || faults.refuse_write ||
      faults.fixed_answers.contains(SYS_WRITE))
    return;
  if (is_dev_null(st)) {
    direct_fd_ = fd_;
    return;
  }
  // Only a pipe: a write into the relay is answered once it is in the
  // relay's pipe, which is what a pipe's writer is told anyway.  A file or a
  // device tells its writer of a failure at once (a full disk, /dev/full),
  // and so must the host: their writes go through the workers.
  if (!S_ISFIFO(st.st_mode)) return;
  int ends[2];
  if (pipe2(ends, O_DIRECT | O_CLOEXEC) != 0) return;  // processes' writes go through their workers
  relay_in_ = clear_of_children(ends[0]);
  relay_out_ = clear_of_children(ends[1]);
  quit_event_ = make_event();
  relay_batch_ = std::make_unique_for_overwrite<std::uint8_t[]>(relay_batch);
  fcntl(relay_in_, F_SETFL, O_NONBLOCK);
  // Room for many pieces (each takes a page), so that a writer seldom waits
  // for the relay; Linux may allow less.
  fcntl(relay_in_, F_SETPIPE_SZ, relay_pipe_size);
  relay_slots_ = static_cast<std::size_t>(std::max(fcntl(relay_in_, F_GETPIPE_SZ), PIPE_BUF)) / PIPE_BUF;
  direct_fd_ = relay_out_;
}

std::string Console::start_relay() {
  if (relay_in_ < 0 || relay_.joinable() || finished_) return "";
  std::promise<void> ended;
  std::future<void> relay_ended = ended.get_future();
  try {
    relay_ = std::thread([this, ended = std::move(ended)]() mutable {
      // Like a worker: signals are for the caller's thread, and a broken pipe
      // is an error to note, not a signal.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      relay_thread_.store(gettid());
      relay_loop();
      ended.set_value();
    });
  } catch (const std::system_error &e) {
    return std::string("cannot start the console's relay thread: ") + std::strerror(e.code().value());
  }
  relay_ended_ = std::move(relay_ended);
  return "";
}

void Console::relay_loop() {
  for (;;) {
    // Once stopped, the stop event stays readable: only pieces and the end
    // wake the relay then, whose writes give up when they would wait.
    pollfd fds[] = {{relay_in_, POLLIN, 0}, {quit_event_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (poll(fds, stopped_.load() ? 2 : 3, -1) < 0 && errno != EINTR) return;
    const bool quit = fds[1].revents != 0;
    // A moment for more pieces to come: they go out together, and writers
    // that find nobody waiting on the pipe need wake nobody.  The run's end
    // cuts it short, as nothing more is to come.
    if (!quit && fds[0].revents != 0) {
      const timespec gather{0, std::chrono::nanoseconds(relay_gather).count()};
      pollfd end{quit_event_, POLLIN, 0};
      ppoll(&end, 1, &gather, nullptr);
    }
    std::lock_guard lock(mutex_);
    if (!quit) {
      if (!relay_held(relay_batch / PIPE_BUF) && !error_.empty()) refuse_pieces();
      continue;
    }
    put_out_the_rest();
    return;
  }
}

// At the end no process is left to add a piece: all that is held goes, or
// is counted as not gone.
void Console::put_out_the_rest() {
  if (relay_held(std::numeric_limits<std::size_t>::max())) return;
  for (ssize_t n; (n = read(relay_in_, relay_batch_.get(), PIPE_BUF)) > 0;) unsent_ += static_cast<std::size_t>(n);
}

// Standard output has failed: the relay takes no more pieces, so that a
// process's next write fails and goes to its worker, which answers the truth.
void Console::refuse_pieces() {
  for (ssize_t n; (n = read(relay_in_, relay_batch_.get(), PIPE_BUF)) > 0;) unsent_ += static_cast<std::size_t>(n);
  close(relay_in_);
  relay_in_ = -1;
}

// Up to MOST of the pieces processes wrote themselves, in the order they
// wrote them; false when the descriptor would not take them all.
bool Console::relay_held(std::size_t most) {
  if (relay_in_ < 0) return true;
  const std::span<std::uint8_t> batch(relay_batch_.get(), relay_batch);
  while (most > 0) {
    std::size_t held = 0;
    for (; most > 0 && batch.size() - held >= PIPE_BUF; --most) {
      const ssize_t n = read(relay_in_, batch.data() + held, PIPE_BUF);
      if (n <= 0) {
        most = 0;
        break;
      }
      held += static_cast<std::size_t>(n);
    }
    if (held == 0) break;
    if (send_out(batch.first(held)) < held) return false;
  }
  return true;
}

std::size_t Console::put(std::span<const std::uint8_t> bytes, bool first) {
  if (fd_ < 0) {
    captured_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return bytes.size();
  }
  // Whatever the pipe holds was written before this call began.
  if (first && !relay_held(relay_slots_)) {
    unsent_ += bytes.size();
    return 0;
  }
  return send_out(bytes);
}

// Short writes are retried, so that nothing is lost; only the host writes
// the descriptor, so nothing falls inside these bytes.
std::size_t Console::send_out(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(done);
    const ssize_t n = out_socket_ ? send(out_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(out_, rest.data(), rest.size());
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_writable()) continue;
      unsent_ += rest.size();
      return done;
    }
    note_error_held(n < 0 ? errno : EIO);
    return done;
  }
  return done;
}

// False when the run stops (or its timeout passes) before the descriptor
// takes more.
bool Console::wait_writable() {
  for (;;) {
    if (stopped_.load()) return false;
    int wait_ms = -1;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    pollfd fds[] = {{out_, POLLOUT, 0}, {stop_event_, POLLIN, 0}};
    const int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;  // writable, or an error the write will tell
  }
}

Console::Written Console::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const std::size_t out = put(bytes);
  return {trace_.next_order(), static_cast<std::uint32_t>(out)};
}

void Console::stop() {
  if (stopped_.exchange(true) || stop_event_ < 0) return;
  ring(stop_event_);
}

// The relay, asleep, runs next on this thread's CPU: the quit's wake of it,
// and its end's wake of this thread, are then no wakes of another CPU (some
// 40 us each on an idle one here).  One not up yet, or a CPU it may not use,
// leaves it where it is.
void Console::move_relay_here() const {
  const pid_t relay = relay_thread_.load();
  const int cpu = sched_getcpu();
  if (relay <= 0 || cpu < 0) return;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  sched_setaffinity(relay, sizeof here, &here);
}

void Console::finish() {
  while (!finish_within(std::chrono::hours(1))) {
  }
}

bool Console::finish_within(std::chrono::steady_clock::duration wait) {
  if (finished_) return true;
  if (relay_.joinable()) {
    if (!quit_rung_) {
      move_relay_here();
      ring(quit_event_);
    }
    quit_rung_ = true;
    if (relay_ended_.wait_for(wait) != std::future_status::ready) return false;
    relay_.join();
  } else if (relay_in_ >= 0) {
    std::lock_guard lock(mutex_);
    put_out_the_rest();
  }
  finished_ = true;
  return true;
}

void Console::note_report(int pid, int errno_value, std::uint32_t written) {
  std::lock_guard lock(mutex_);
  if (!report_.empty()) return;
  report_ = "process " + std::to_string(pid) + " says its write to the console failed after " +
            std::to_string(written) + " bytes: " + std::strerror(errno_value) + " (not seen by the host)";
}

void Console::note_error_held(int errno_value) {
  if (error_.empty()) error_ = std::string("writing the console: ") + std::strerror(errno_value);
}

std::string Console::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::string Console::error() const {
  std::lock_guard lock(mutex_);
  if (!error_.empty()) return error_;
  if (unsent_ > 0)
    return "writing the console: " + std::to_string(unsent_) +
           " bytes could not go out before the run ended (standard output was not read)";
  return report_;
}

void TraceLog::add(std::uint64_t order, TraceRecord record) {
  if (!keep_ || (!keep_writes_ && record.service == SYS_WRITE)) return;
  std::lock_guard lock(mutex_);
  records_.emplace_back(order, std::move(record));
}

std::vector<TraceRecord> TraceLog::take() {
  std::lock_guard lock(mutex_);
  std::sort(records_.begin(), records_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<TraceRecord> records;
  records.reserve(records_.size());
  for (auto &[order, record] : records_) records.push_back(std::move(record));
  records_.clear();
  return records;
}

}  // namespace vorlan
