// Finding a child's program by name in the program directory.
#pragma once

#include "elf_image.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace vorlan {

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

class ProgramDirectory {
 public:
  // Throws std::runtime_error when DIR cannot be opened.
  explicit ProgramDirectory(const std::filesystem::path &dir);

  // Opens the program NAME, checked; or says why it cannot run.  Only a
  // regular file (or a symlink to one) is ever opened.
  struct Opened {
    UniqueFd fd;
    std::string error;
    std::string load_plan;  // how the loader maps it (see ImageVerdict)
    std::uint64_t image_bytes = 0;
  };
  Opened open(const std::string &name);

  // Opens and checks a program given by path (the root).
  static Opened open_path(const std::filesystem::path &path);

 private:
  // The verdict on the open image FD, whose status is ST, remembered.
  ImageVerdict cached_verdict(int fd, const struct stat &st);

  UniqueFd dir_;
  // Checking an image once is enough while the file stays the same.
  using FileKey = std::tuple<dev_t, ino_t, off_t, long, long>;
  std::mutex mutex_;
  std::map<FileKey, ImageVerdict> verdicts_;
};

}  // namespace vorlan
