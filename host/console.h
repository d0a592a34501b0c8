// The console every user process writes to, and the trace of kernel calls.
#pragma once

#include "run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlan {

// The kernel calls of a run, in the order they were served.  Every record
// takes its place in that order from one counter; a write takes it while it
// holds the console, so that the trace and the console agree.
class TraceLog {
 public:
  explicit TraceLog(const Options &options) : keep_(options.keep_trace), keep_writes_(options.trace_writes) {}
  bool keeping() const { return keep_; }
  std::uint64_t next_order() { return next_order_++; }
  void add(std::uint64_t order, TraceRecord record);
  std::vector<TraceRecord> take();  // sorted by order

 private:
  bool keep_;
  bool keep_writes_;
  std::atomic<std::uint64_t> next_order_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, TraceRecord>> records_;
};

// Bytes go out in one piece per call, in call order: to a file descriptor,
// or into memory when the descriptor is negative.
//
// Only the host writes the descriptor (but for /dev/null, which keeps
// nothing to tear): processes that write the console themselves write a
// packet pipe of the console's, whose pieces one thread puts out under the
// console's lock, and a host write puts out the pieces before it first.  So
// no write of any size is split by another, on any kind of descriptor.
class Console {
 public:
  Console(const Options &options, TraceLog &trace);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // What one call put out: its place in the trace's order and how many of
  // its bytes went out (all, unless the descriptor failed or the run
  // stopped while it would not take them).
  struct Written {
    std::uint64_t order = 0;
    std::uint32_t bytes = 0;
  };
  Written write(std::span<const std::uint8_t> bytes);

  // Writes TOTAL bytes that FILL(offset, chunk) provides a chunk at a time,
  // all in one piece, into WRITTEN.  False when FILL fails; what went out
  // stays out.
  static constexpr std::uint32_t chunk_size = 64 * 1024;
  template <class Fill>
  bool write_chunks(std::uint32_t total, Fill fill, Written &written) {
    std::vector<std::uint8_t> chunk(std::min(total, chunk_size));
    std::lock_guard lock(mutex_);
    written = {trace_.next_order(), 0};
    for (std::uint32_t done = 0; done < total;) {
      std::uint32_t n = std::min(total - done, chunk_size);
      if (!fill(done, std::span(chunk).first(n))) return false;
      const std::size_t out = put(std::span(chunk).first(n), done == 0);
      written.bytes += static_cast<std::uint32_t>(out);
      if (out < n) return true;
      done += n;
    }
    return true;
  }

  // fd 1 of every process, when processes may write small pieces to it
  // themselves: when writes are not traced and no test facility bends them,
  // and the descriptor is a pipe, a file or a character device.  -1
  // otherwise.
  int direct_fd() const { return direct_fd_; }

  // Starts the thread that puts out what processes write themselves, when
  // they may (a no-op otherwise).  Until then their pieces wait in the
  // packet pipe, which holds many: the run starts it once its first worker
  // is on its way, rather than making that worker wait for it.  Says why
  // not when Linux will not start the thread; the run cannot go on then, as
  // nobody would empty the packet pipe.
  std::string start_relay();

  // The run stops: every host write that waits for the descriptor, now or
  // later, gives up at once; what it could not put out is not written.
  void stop();
  // Puts out what processes wrote themselves and is still held, and ends
  // the relay (whose thread writes it, with every signal blocked); with the
  // run's timeout or stop() it gives up as above.  Call once the run's
  // processes have ended, before error().
  void finish();
  // The same, waiting at most WAIT for the relay's end: false when it has
  // not ended yet (call again, or stop()).
  bool finish_within(std::chrono::steady_clock::duration wait);

  std::string captured() const;
  // The first error writing to the descriptor, or what a process said of
  // its own writes; "" when none.
  std::string error() const;
  // Process PID says its write to the console met ERRNO_VALUE after WRITTEN
  // bytes: the host cannot see that, so it is told as the process's word.
  void note_report(int pid, int errno_value, std::uint32_t written);

 private:
  void open_out(const struct stat &st);
  void open_relay(const Options &options, const struct stat &st);
  void relay_loop();
  void move_relay_here() const;
  bool relay_held(std::size_t most);                    // with mutex_ held
  void put_out_the_rest();                              // with mutex_ held
  // With mutex_ held; FIRST for the first bytes of a call, which the pieces
  // that processes wrote before it precede.
  std::size_t put(std::span<const std::uint8_t> bytes, bool first = true);
  std::size_t send_out(std::span<const std::uint8_t> bytes);  // with mutex_ held
  bool wait_writable();                                 // with mutex_ held
  void note_error_held(int errno_value);                // with mutex_ held
  void refuse_pieces();                                 // with mutex_ held

  const int fd_;
  TraceLog &trace_;
  int out_ = -1;               // fd_, or a non-blocking descriptor of the same pipe or terminal
  bool out_owned_ = false;
  bool out_socket_ = false;    // send with MSG_DONTWAIT instead
  int direct_fd_ = -1;
  int relay_in_ = -1;          // the packet pipe's ends
  int relay_out_ = -1;
  std::size_t relay_slots_ = 0;  // pieces the packet pipe holds at most
  std::unique_ptr<std::uint8_t[]> relay_batch_;  // pieces on their way out, with mutex_ held
  int stop_event_ = -1;        // readable once stop() is called (none where writes never wait)
  int quit_event_ = -1;        // readable once the relay is to end (with the relay only)
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // the run's timeout
  std::atomic<bool> stopped_{false};
  std::atomic<pid_t> relay_thread_{0};  // its Linux thread id, once it runs
  std::thread relay_;
  std::future<void> relay_ended_;
  bool quit_rung_ = false;
  bool finished_ = false;

  mutable std::mutex mutex_;
  std::string captured_;
  std::string error_;
  std::uint64_t unsent_ = 0;   // bytes given up when the run stopped
  std::string report_;         // a process's word on its own writes
};

}  // namespace vorlan
