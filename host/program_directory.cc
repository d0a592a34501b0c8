#include "program_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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

// Keeps FD, just opened (or the errno of its failed open), when VERDICT on
// it finds no error, and says why not otherwise.
template <class Verdict>
ProgramDirectory::Opened checked(int fd, Verdict verdict) {
  ProgramDirectory::Opened opened;
  if (fd < 0) {
    opened.error = std::strerror(errno);
    return opened;
  }
  opened.fd = UniqueFd(fd);
  ImageVerdict found = verdict(fd);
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
  return checked(openat(dir_.get(), name.c_str(), open_flags), [this](int fd) { return cached_verdict(fd); });
}

ImageVerdict ProgramDirectory::cached_verdict(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {std::strerror(errno), ""};
  FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  std::lock_guard lock(mutex_);
  auto known = verdicts_.find(key);
  if (known == verdicts_.end()) known = verdicts_.emplace(key, check_image(fd)).first;
  return known->second;
}

ProgramDirectory::Opened ProgramDirectory::open_path(const std::filesystem::path &path) {
  return checked(::open(path.c_str(), open_flags), [](int fd) { return check_image(fd); });
}

}  // namespace vorlan
