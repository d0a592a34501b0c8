#include "own_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace vorlan
