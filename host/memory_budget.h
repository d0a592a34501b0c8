// The memory budget of a run: the most memory its user processes may hold
// together, each counted for all it can ever hold (see charge()).
#pragma once

#include <atomic>
#include <cstdint>

namespace vorlan {

class MemoryBudget {
 public:
  // LIMIT bytes in all, or default_limit() when LIMIT is 0; each process
  // holds PER_PROCESS bytes besides its image (its stack allowance and the
  // loader's own pages).
  MemoryBudget(std::uint64_t limit, std::uint64_t per_process);

  // Half of the machine's physical memory, so that it stays usable.
  static std::uint64_t default_limit();

  std::uint64_t limit() const { return limit_; }
  // The most a process whose image's segments take IMAGE_BYTES can hold.
  std::uint64_t charge(std::uint64_t image_bytes) const { return image_bytes + per_process_; }

  // Takes BYTES from the budget; false, taking nothing, when they do not fit.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t peak() const { return peak_.load(); }

 private:
  const std::uint64_t limit_;
  const std::uint64_t per_process_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace vorlan
