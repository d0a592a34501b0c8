/*
 * Copies the loader image's bytes into an anonymous memory file, seals it, and keeps the one
 * descriptor for every later call.
 */
#include "loader_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" const char vorlan_loader_image_start[], vorlan_loader_image_end[];

namespace vorlan {
namespace {

[[noreturn]] void refuse(const char *step) {
  throw std::runtime_error(std::string("loader: ") + step + ": " + std::strerror(errno));
}

int make_loader_file() {
  int fd = memfd_create("vorlan-loader", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) refuse("memfd_create");
  const char *bytes = vorlan_loader_image_start;
  std::size_t left = static_cast<std::size_t>(vorlan_loader_image_end - vorlan_loader_image_start);
  while (left > 0) {
    ssize_t n = write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) refuse("write");
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  // Sealing waits until the copy is whole, since F_SEAL_WRITE refuses later writes; F_SEAL_SEAL
  // then fixes the set of seals.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) refuse("seal");
  // Above the standard descriptors, which the launcher reuses for the child.
  if (fd < 3) {
    // The duplicate shares the open file, so closing the low number loses nothing.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) refuse("dup");
    close(fd);
    fd = high;
  }
  return fd;
}

}  // namespace

int loader_fd() {
  // Initialised once even when threads race here; a throw leaves it unset, so the next call tries
  // again.
  static const int fd = make_loader_file();
  return fd;
}

}  // namespace vorlan
