// When a timeout of the run ends it, as a point of the steady clock.
#pragma once

#include <chrono>
#include <optional>

namespace vorlan {

// SECONDS after START; a timeout too long for the clock to count (1e20 s,
// infinity) is no deadline: half the clock's range (a century) keeps the sum
// from overflowing.
inline std::chrono::steady_clock::time_point deadline_of(std::optional<double> seconds,
                                                         std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::duration<double> countable = (Clock::time_point::max() - start) / 2;
  if (!seconds || !(*seconds < countable.count())) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace vorlan
