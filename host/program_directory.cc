#include "program_directory.h"

#include "elf_image.h"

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

ProgramDirectory::Opened ProgramDirectory::open(const std::string &name) {
  Opened opened;
  if (!is_program_name(name)) {
    opened.error = "not a program name";
    return opened;
  }
  opened.fd = UniqueFd(openat(dir_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (opened.fd.get() < 0) {
    opened.error = std::strerror(errno);
    return opened;
  }
  struct stat st;
  if (fstat(opened.fd.get(), &st) != 0) {
    opened.error = std::strerror(errno);
    opened.fd = UniqueFd();
    return opened;
  }
  FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  std::lock_guard lock(mutex_);
  auto known = verdicts_.find(key);
  if (known == verdicts_.end()) {
    auto refused = check_image(opened.fd.get());
    known = verdicts_.emplace(key, refused.value_or("")).first;
  }
  if (!known->second.empty()) {
    opened.error = known->second;
    opened.fd = UniqueFd();
  }
  return opened;
}

ProgramDirectory::Opened ProgramDirectory::open_path(const std::filesystem::path &path) {
  Opened opened;
  opened.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (opened.fd.get() < 0) {
    opened.error = std::strerror(errno);
    return opened;
  }
  if (auto refused = check_image(opened.fd.get())) {
    opened.error = *refused;
    opened.fd = UniqueFd();
  }
  return opened;
}

}  // namespace vorlan
