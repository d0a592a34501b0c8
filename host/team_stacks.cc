#include "team_stacks.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vorlan {
namespace {

// The mappings of the teams' stacks, each taken by one run at a time.  None
// is unmapped: that took some 0.18 ms at the end of a run whose whole team
// had started (a TLB flush on every CPU the host ran on), so a later run of
// the same process takes one again.  There are as many as runs at once, each
// as big as the largest team that took it.
struct StackMapping {
  char *base;
  std::size_t count;
  bool taken;
};
std::mutex stack_mappings_mutex;
std::vector<StackMapping> stack_mappings;

// Linux 6.13 and later: a guard region inside a mapping, which splits none.
// mprotect splits the team's mapping at each guard page, holding the host's
// memory map for writing while every other thread's faults and its
// children's execs wait.
constexpr int madv_guard_install = 102;

bool make_guard(char *page, std::size_t size) {
  if (madvise(page, size, madv_guard_install) == 0) return true;
  return errno == EINVAL && mprotect(page, size, PROT_NONE) == 0;
}

}  // namespace

TeamStacks::TeamStacks(std::size_t count) : count_(count) {
  std::lock_guard lock(stack_mappings_mutex);
  for (StackMapping &mapping : stack_mappings)
    if (!mapping.taken && mapping.count >= count) {
      mapping.taken = true;
      base_ = mapping.base;
      return;
    }
  void *mapping = mmap(nullptr, count * (guard + size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    errno_ = errno;
    return;
  }
  base_ = static_cast<char *>(mapping);
  stack_mappings.push_back({base_, count, true});
}

TeamStacks::~TeamStacks() {
  std::lock_guard lock(stack_mappings_mutex);
  for (StackMapping &mapping : stack_mappings)
    if (mapping.base == base_) mapping.taken = false;
}

void *TeamStacks::bottom(std::size_t index, std::string &error) const {
  if (index >= count_) {
    error = "no stack for worker " + std::to_string(index);
    return nullptr;
  }
  if (base_ == nullptr) {
    error = std::string("mmap: ") + std::strerror(errno_);
    return nullptr;
  }
  char *slice = base_ + index * (guard + size);
  if (!make_guard(slice, guard)) {
    error = std::string("guard page: ") + std::strerror(errno);
    return nullptr;
  }
  return slice + guard;
}

}  // namespace vorlan
