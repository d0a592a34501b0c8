// The console every user process writes to, and the trace of kernel calls.
#pragma once

#include "run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorlan {

// The kernel calls of a run, in the order they were served.  Every record
// takes its place in that order from one counter; a write takes it while it
// holds the console, so that the trace and the console agree.
class TraceLog {
 public:
  explicit TraceLog(bool keep) : keep_(keep) {}
  bool keeping() const { return keep_; }
  std::uint64_t next_order() { return next_order_++; }
  void add(std::uint64_t order, TraceRecord record);
  std::vector<TraceRecord> take();  // sorted by order

 private:
  bool keep_;
  std::atomic<std::uint64_t> next_order_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, TraceRecord>> records_;
};

// Bytes go out in one piece per call, in call order: to a file descriptor,
// or into memory when the descriptor is negative.
class Console {
 public:
  Console(int fd, TraceLog &trace) : fd_(fd), trace_(trace) {}
  // Returns the call's place in the trace's order.
  std::uint64_t write(std::span<const std::uint8_t> bytes);

  // Writes TOTAL bytes that FILL(offset, chunk) provides a chunk at a time,
  // all in one piece, and sets ORDER as write() returns it.  False when FILL
  // fails; what went out stays out.
  static constexpr std::uint32_t chunk_size = 64 * 1024;
  template <class Fill>
  bool write_chunks(std::uint32_t total, Fill fill, std::uint64_t &order) {
    std::vector<std::uint8_t> chunk(std::min(total, chunk_size));
    std::lock_guard lock(mutex_);
    order = trace_.next_order();
    for (std::uint32_t done = 0; done < total;) {
      std::uint32_t n = std::min(total - done, chunk_size);
      if (!fill(done, std::span(chunk).first(n))) return false;
      put(std::span(chunk).first(n));
      done += n;
    }
    return true;
  }
  std::string captured() const;
  // The first error writing to the descriptor, if any ("" when none).
  std::string error() const;
  // A process that wrote the descriptor itself met ERRNO_VALUE.
  void note_error(int errno_value);

  // The descriptor, when processes may write small pieces to it themselves:
  // when no trace is kept and no test facility bends write, and the
  // descriptor is a pipe, a file or a character device, to which Linux
  // writes such a piece whole.  -1 otherwise.
  static int direct_fd(const Options &options);

 private:
  void put(std::span<const std::uint8_t> bytes);  // with mutex_ held
  void note_error_held(int errno_value);          // with mutex_ held

  int fd_;
  TraceLog &trace_;
  mutable std::mutex mutex_;
  std::string captured_;
  std::string error_;
};


}  // namespace vorlan
