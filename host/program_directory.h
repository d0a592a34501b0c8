// Finding a child's program by name in the program directory.
#pragma once

#include "elf_image.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

// An image open in one thread's file table, held by that thread's open images
// and by the children on their way to it: it closes with the last of them,
// which must let go in that same thread.
using SharedFd = std::shared_ptr<const UniqueFd>;

class ProgramDirectory {
 public:
  // Throws std::runtime_error when DIR cannot be opened.  REWRITE_CALLS:
  // each image opened comes with a copy whose call sites are rewritten.
  ProgramDirectory(const std::filesystem::path &dir, bool rewrite_calls);

  // What tells one state of a file from another.
  using FileKey = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
  static FileKey file_key(const struct stat &st);

  // Opens the program NAME, checked; or says why it cannot run.  Only a
  // regular file (or a symlink to one) is ever opened.  Each thread keeps
  // the images it has opened, and hands out one of them again while NAME
  // still names that file unchanged (its device, inode, size, change and
  // modification times): a file written, replaced, renamed over or given
  // other permissions is opened and checked anew.
  struct Opened {
    SharedFd fd;  // null when it cannot run
    // A sealed copy of it whose kernel call sites are calls of the loader's
    // stub; null when it has none (or rewriting is off, or the copy failed).
    SharedFd rewritten;
    std::string error;
    std::string load_plan;  // how the loader maps it (see ImageVerdict)
    std::uint64_t image_bytes = 0;
    FileKey key{};  // the file as it was found
  };
  // LOOKED: the key of the file another thread has just found NAME to name
  // (a child's exec sent here from the worker that checked it): an image
  // this thread keeps of that very file is handed out without a look.
  Opened open(const std::string &name, const FileKey *looked = nullptr);

  // Keeps OPENED, open in this thread's table, as this thread's image of
  // NAME while NAME names that very file unchanged: the root's worker keeps
  // the root's, which the root's first exec of itself then finds.
  void keep(const std::string &name, const Opened &opened);

  // Opens and checks a program given by path (the root), with no copy yet;
  // VERDICT, when given, receives the check's verdict.
  static Opened open_path(const std::filesystem::path &path, ImageVerdict *verdict = nullptr);
  // The sealed copy of OPENED, found as VERDICT says, whose call sites are
  // rewritten; null when it has none or the copy failed.  PATH names it.
  static SharedFd rewritten_copy_of(const Opened &opened, const ImageVerdict &verdict,
                                    const std::filesystem::path &path);

  // Remembers VERDICT on the open IMAGE (the root's) as the check of that
  // file in its present state, for the children that run it.
  void remember(const UniqueFd &image, ImageVerdict verdict);

 private:
  // The verdict on the open image FD, whose status is ST, remembered.
  ImageVerdict cached_verdict(int fd, const struct stat &st);

  UniqueFd dir_;
  const std::string dir_path_;  // absolute, to name the images' copies
  const bool rewrite_calls_;
  // Tells this directory's images from those of one before it at the same
  // address, in a thread's open images.
  const std::uint64_t serial_;
  // Checking an image once is enough while the file stays the same.
  std::mutex mutex_;
  std::map<FileKey, ImageVerdict> verdicts_;
};

}  // namespace vorlan
