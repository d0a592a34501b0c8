#include "own_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vorlan {
namespace {

// Below the pidfds' floor (see launcher.cc), above what a program's images,
// their copies, the loader and the console take.
constexpr int own_floor = 256;

// A copy of FD at FLOOR or higher; -1 when none is needed (FD is negative
// or high enough already) or Linux made none.
int copied_up(int fd, int floor) { return fd < 0 || fd >= floor ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, floor); }

}  // namespace

int moved_up(int fd, int floor) {
  const int high = copied_up(fd, floor);
  if (high < 0) return fd;
  close(fd);
  return high;
}

int clear_of_children(int fd) { return moved_up(fd, own_floor); }

void grow_table_to(int fd, int number) {
  const int far = fcntl(fd, F_DUPFD_CLOEXEC, number);
  if (far >= 0) close(far);
}

void make_room_for_own() {
  const int any = open("/", O_PATH | O_CLOEXEC);
  if (any < 0) return;
  grow_table_to(any, own_floor);
  close(any);
}

int copy_clear_of_children(int fd) { return copied_up(fd, own_floor); }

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
