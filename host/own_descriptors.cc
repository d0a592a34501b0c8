#include "own_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorlan {
namespace {

// Below the pidfds' floor (see launcher.cc), above what a program's images,
// their copies, the loader and the console take.
constexpr int own_floor = 256;

}  // namespace

int clear_of_children(int fd) {
  if (fd < 0 || fd >= own_floor) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, own_floor);
  if (high < 0) return fd;
  close(fd);
  return high;
}

}  // namespace vorlan
