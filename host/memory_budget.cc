/*
 * Counts a run's reserved bytes against a fixed limit with atomics alone, without a lock.
 */
#include "memory_budget.h"

#include <unistd.h>

#include <limits>

namespace vorlan {

MemoryBudget::MemoryBudget(std::uint64_t limit, std::uint64_t per_process)
    : limit_(limit != 0 ? limit : default_limit()), per_process_(per_process) {}

std::uint64_t MemoryBudget::default_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  // Linux always knows; should it not, nothing is known to protect.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

bool MemoryBudget::reserve(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    // Testing bytes first keeps the subtraction from wrapping. With a limit of 100 and 70 held, 30
    // fits and 31 does not.
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  const std::uint64_t now = held + bytes;
  std::uint64_t peak = peak_.load();
  // A failed exchange reloads peak, so a higher value from another thread ends the loop.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

// Must match an earlier reservation: releasing more than is held wraps the unsigned count.
void MemoryBudget::release(std::uint64_t bytes) { held_.fetch_sub(bytes); }

}  // namespace vorlan
