#include "program_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vorlan {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

ProgramDirectory::ProgramDirectory(const std::filesystem::path &dir)
    : dir_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (dir_.get() < 0)
    throw std::runtime_error("program directory " + dir.string() + ": " + std::strerror(errno));
}

namespace {

constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// This thread's /proc/thread-self/fd, opened once (a worker's file table is
// its own), so that a reopen looks up one name.
int own_fd_dir() {
  thread_local const UniqueFd fd_dir(::open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd_dir.get();
}

// Opens NAME (in DIR, or a path) for reading once it is known to be a
// regular file, following symlinks: an O_PATH descriptor opens nothing (a
// FIFO's open could block, a device's have effects), and reopening it
// through /proc/thread-self/fd opens that very inode, whatever the name
// means by then; ST describes it.  Answers -1 and says why otherwise.
int open_regular(int dir, const char *name, struct stat &st, std::string &error) {
  UniqueFd path(openat(dir, name, O_PATH | O_CLOEXEC));
  if (path.get() < 0 || fstat(path.get(), &st) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return -1;
  }
  const int fd_dir = own_fd_dir();
  if (fd_dir < 0) {
    error = "cannot open /proc/thread-self/fd";
    return -1;
  }
  char fd_name[16];
  std::snprintf(fd_name, sizeof fd_name, "%d", path.get());
  const int fd = openat(fd_dir, fd_name, open_flags);
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

// Keeps NAME, opened in DIR, when VERDICT on it finds no error, and says why
// not otherwise.
template <class Verdict>
ProgramDirectory::Opened checked(int dir, const char *name, Verdict verdict) {
  ProgramDirectory::Opened opened;
  struct stat st;
  const int fd = open_regular(dir, name, st, opened.error);
  if (fd < 0) return opened;
  opened.fd = UniqueFd(fd);
  ImageVerdict found = verdict(fd, st);
  opened.error = std::move(found.error);
  opened.load_plan = std::move(found.load_plan);
  opened.image_bytes = found.image_bytes;
  if (!opened.error.empty()) opened.fd = UniqueFd();
  return opened;
}

}  // namespace

ProgramDirectory::Opened ProgramDirectory::open(const std::string &name) {
  if (!is_program_name(name)) {
    Opened refused;
    refused.error = "not a program name";
    return refused;
  }
  return checked(dir_.get(), name.c_str(), [this](int fd, const struct stat &st) { return cached_verdict(fd, st); });
}

ImageVerdict ProgramDirectory::cached_verdict(int fd, const struct stat &st) {
  FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  std::lock_guard lock(mutex_);
  auto known = verdicts_.find(key);
  if (known == verdicts_.end()) known = verdicts_.emplace(key, check_image(fd)).first;
  return known->second;
}

ProgramDirectory::Opened ProgramDirectory::open_path(const std::filesystem::path &path) {
  return checked(AT_FDCWD, path.c_str(), [](int fd, const struct stat &) { return check_image(fd); });
}

}  // namespace vorlan
