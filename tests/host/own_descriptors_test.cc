// Descriptors closed together: exactly those given, whatever lies between.
#include "own_descriptors.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(CloseAll, ClosesExactlyTheGivenDescriptorsRunByRun) {
  // Ten descriptors side by side (where the table has room), of which the
  // 3rd to 6th and the 8th are given, with a duplicate and a -1.
  std::vector<int> fds;
  for (int i = 0; i < 10; i++) fds.push_back(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 600));
  for (int fd : fds) ASSERT_GE(fd, 600);
  const std::vector<int> given = {fds[5], fds[2], fds[3], fds[4], fds[7], fds[3], -1};
  vorlan::close_all(given);
  for (int i = 0; i < 10; i++) {
    const bool closed = (i >= 2 && i <= 5) || i == 7;
    EXPECT_EQ(is_open(fds[i]), !closed) << "descriptor " << i;
    if (!closed) close(fds[i]);
  }
}

}  // namespace
