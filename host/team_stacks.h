// The stacks of a run's worker threads.
#pragma once

#include <cstddef>
#include <string>

namespace vorlan {

// The stacks of a whole team, in one mapping, which glibc does not madvise
// away at each thread's end as it does its own stacks (a TLB shootdown on
// every CPU the host runs on).  A stack, with its thread's TLS at the top,
// touched at most 16 KiB in any test (services, libelf's check of an image,
// the gdb stub); the rest is a margin, which costs nothing until touched.
// Each has a guard page below it, made when its thread starts.
class TeamStacks {
 public:
  static constexpr std::size_t size = std::size_t{1} << 20, guard = 4096;
  // Room for COUNT stacks; a mapping that cannot be made is said by bottom().
  explicit TeamStacks(std::size_t count);
  ~TeamStacks();
  TeamStacks(const TeamStacks &) = delete;
  TeamStacks &operator=(const TeamStacks &) = delete;
  // The lowest address of worker INDEX's stack, its guard page made below
  // it; or null, and ERROR says why not.
  void *bottom(std::size_t index, std::string &error) const;

 private:
  char *base_ = nullptr;
  std::size_t count_;
  int errno_ = 0;
};

}  // namespace vorlan
