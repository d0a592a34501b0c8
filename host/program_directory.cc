#include "program_directory.h"

#include "own_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

namespace {

std::atomic<std::uint64_t> directories_made{0};

}  // namespace

ProgramDirectory::ProgramDirectory(const std::filesystem::path &dir, bool rewrite_calls)
    : dir_(clear_of_children(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))),
      dir_path_(std::filesystem::absolute(dir).lexically_normal().string()),
      rewrite_calls_(rewrite_calls),
      serial_(++directories_made) {
  if (dir_.get() < 0)
    throw std::runtime_error("program directory " + dir.string() + ": " + std::strerror(errno));
}

ProgramDirectory::FileKey ProgramDirectory::file_key(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

namespace {

constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// This thread's /proc/thread-self/fd, opened once (a worker's file table is
// its own), so that a reopen looks up one name.  A process forked from this
// thread has its copy, which names the forking thread's table: it opens its own.
// The main thread's table is the process's, whose directory Linux finds sooner.
int own_fd_dir() {
  struct Opened {
    pid_t thread = 0;
    UniqueFd dir;
  };
  thread_local Opened opened;
  if (const pid_t thread = gettid(); opened.thread != thread) {
    const char *dir = thread == getpid() ? "/proc/self/fd" : "/proc/thread-self/fd";
    opened.dir = UniqueFd(clear_of_children(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC)));
    opened.thread = thread;
  }
  return opened.dir.get();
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

// The sealed copy of the image FD, found as VERDICT says, whose call sites
// are rewritten, named PATH; null when it has none or the copy failed.
SharedFd copy_rewritten(int fd, const ImageVerdict &verdict, const std::string &path) {
  if (verdict.call_sites.empty()) return nullptr;
  UniqueFd copy(rewritten_copy(fd, verdict.mapped_file_bytes, verdict.call_sites, path));
  if (copy.get() < 0) return nullptr;
  return std::make_shared<const UniqueFd>(std::move(copy));
}

// Keeps NAME, opened in DIR, when VERDICT on it finds no error, and says why
// not otherwise; ST describes what was opened.  REWRITE_CALLS: with a copy
// whose call sites are rewritten, when it has any, named PATH.
template <class Verdict>
ProgramDirectory::Opened checked(int dir, const char *name, struct stat &st, bool rewrite_calls,
                                 const std::string &path, Verdict verdict) {
  ProgramDirectory::Opened opened;
  const int fd = open_regular(dir, name, st, opened.error);
  if (fd < 0) return opened;
  UniqueFd image(fd);
  ImageVerdict found = verdict(fd, st);
  opened.error = std::move(found.error);
  opened.load_plan = std::move(found.load_plan);
  opened.image_bytes = found.image_bytes;
  if (!opened.error.empty()) return opened;
  if (rewrite_calls) opened.rewritten = copy_rewritten(fd, found, path);
  opened.fd = std::make_shared<const UniqueFd>(std::move(image));
  return opened;
}

// An image this thread has opened, as it was then.  Holding it open keeps
// its inode number from going to another file.
struct OpenImage {
  std::uint64_t directory;
  std::string name;
  ProgramDirectory::Opened opened;
};

// A few programs per thread: a tree runs one or two, and each image kept
// is one more descriptor that every child copies and closes.
constexpr std::size_t open_images_kept = 8;

// This thread's open images, in its own file table, newest last.
std::vector<OpenImage> &thread_images() {
  thread_local std::vector<OpenImage> images;
  return images;
}

// IMAGE joins this thread's open images, in place of the oldest when they
// are as many as are kept.
void hold(OpenImage image) {
  std::vector<OpenImage> &images = thread_images();
  if (images.size() == open_images_kept) images.erase(images.begin());
  images.push_back(std::move(image));
}

}  // namespace

ProgramDirectory::Opened ProgramDirectory::open(const std::string &name, const FileKey *looked) {
  if (!is_program_name(name)) {
    Opened refused;
    refused.error = "not a program name";
    return refused;
  }
  std::vector<OpenImage> &images = thread_images();
  const auto kept = std::find_if(images.begin(), images.end(), [&](const OpenImage &image) {
    return image.directory == serial_ && image.name == name;
  });
  if (kept != images.end()) {
    const ProgramDirectory::FileKey &key = kept->opened.key;
    if (looked && *looked == key) return kept->opened;
    // One look at the name instead of four calls to open it.
    struct stat st;
    if (fstatat(dir_.get(), name.c_str(), &st, 0) == 0 && file_key(st) == key) return kept->opened;
    images.erase(kept);
  }
  struct stat st;
  Opened opened = checked(dir_.get(), name.c_str(), st, rewrite_calls_, dir_path_ + "/" + name,
                          [this](int fd, const struct stat &found) {
    return cached_verdict(fd, found);
  });
  if (opened.fd) {
    opened.key = file_key(st);
    hold({serial_, name, opened});
  }
  return opened;
}

void ProgramDirectory::keep(const std::string &name, const Opened &opened) {
  struct stat st;
  if (!is_program_name(name) || !opened.fd || fstat(opened.fd->get(), &st) != 0) return;
  std::erase_if(thread_images(),
                [&](const OpenImage &image) { return image.directory == serial_ && image.name == name; });
  Opened kept = opened;
  kept.key = file_key(st);
  hold({serial_, name, kept});
}

ImageVerdict ProgramDirectory::cached_verdict(int fd, const struct stat &st) {
  const FileKey key = file_key(st);
  std::lock_guard lock(mutex_);
  auto known = verdicts_.find(key);
  if (known == verdicts_.end()) known = verdicts_.emplace(key, check_image(fd)).first;
  return known->second;
}

ProgramDirectory::Opened ProgramDirectory::open_path(const std::filesystem::path &path, ImageVerdict *verdict) {
  struct stat st;
  return checked(AT_FDCWD, path.c_str(), st, false, "", [verdict](int fd, const struct stat &) {
    ImageVerdict found = check_image(fd);
    if (verdict) *verdict = found;
    return found;
  });
}

SharedFd ProgramDirectory::rewritten_copy_of(const Opened &opened, const ImageVerdict &verdict,
                                             const std::filesystem::path &path) {
  if (!opened.fd) return nullptr;
  return copy_rewritten(opened.fd->get(), verdict, std::filesystem::absolute(path).lexically_normal().string());
}

void ProgramDirectory::remember(const UniqueFd &image, ImageVerdict verdict) {
  struct stat st;
  if (fstat(image.get(), &st) != 0) return;
  std::lock_guard lock(mutex_);
  verdicts_.emplace(file_key(st), std::move(verdict));
}

}  // namespace vorlan
