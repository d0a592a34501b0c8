// The console every user process writes to, and the trace of kernel calls.
#pragma once

#include "run.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vorlan {

// Bytes go out in one piece per call, in call order: to a file descriptor,
// or into memory when the descriptor is negative.
class Console {
 public:
  explicit Console(int fd) : fd_(fd) {}
  void write(std::span<const std::uint8_t> bytes);

  // Writes TOTAL bytes that FILL(offset, chunk) provides a chunk at a time,
  // all in one piece.  False when FILL fails; what went out stays out.
  static constexpr std::uint32_t chunk_size = 64 * 1024;
  template <class Fill>
  bool write_chunks(std::uint32_t total, Fill fill) {
    std::vector<std::uint8_t> chunk(std::min(total, chunk_size));
    std::lock_guard lock(mutex_);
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

 private:
  void put(std::span<const std::uint8_t> bytes);  // with mutex_ held

  int fd_;
  mutable std::mutex mutex_;
  std::string captured_;
  std::string error_;
};

class TraceLog {
 public:
  explicit TraceLog(bool keep) : keep_(keep) {}
  bool keeping() const { return keep_; }
  void add(TraceRecord record);
  std::vector<TraceRecord> take();

 private:
  bool keep_;
  std::mutex mutex_;
  std::vector<TraceRecord> records_;
};

}  // namespace vorlan
