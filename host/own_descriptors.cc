#include "own_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vorlan {
namespace {

// Below the pidfds' floor (see launcher.cc), above what a program's images,
// their copies, the loader and the console take.
constexpr int own_floor = 256;

}  // namespace

int moved_up(int fd, int floor) {
  if (fd < 0 || fd >= floor) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (high < 0) return fd;
  close(fd);
  return high;
}

int clear_of_children(int fd) { return moved_up(fd, own_floor); }

int copy_clear_of_children(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, own_floor); }

void close_all(std::vector<int> fds) {
  std::erase_if(fds, [](int fd) { return fd < 0; });
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  for (std::size_t first = 0; first < fds.size();) {
    std::size_t last = first;
    while (last + 1 < fds.size() && fds[last + 1] == fds[last] + 1) last++;
    const auto low = static_cast<unsigned>(fds[first]), high = static_cast<unsigned>(fds[last]);
    if (last == first || close_range(low, high, 0) != 0)
      for (std::size_t i = first; i <= last; i++) close(fds[i]);
    first = last + 1;
  }
}

}  // namespace vorlan
