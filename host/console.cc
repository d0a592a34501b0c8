#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <lib/syscall-nr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorlan {

std::uint64_t Console::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  put(bytes);
  return trace_.next_order();
}

void Console::put(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    captured_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return;
  }
  // Short writes are retried, so that nothing is lost and nothing of another
  // process falls inside this call's bytes.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      note_error_held(n < 0 ? errno : EIO);
      return;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void Console::note_error(int errno_value) {
  std::lock_guard lock(mutex_);
  note_error_held(errno_value);
}

void Console::note_error_held(int errno_value) {
  if (error_.empty()) error_ = std::string("writing the console: ") + std::strerror(errno_value);
}

int Console::direct_fd(const Options &options) {
  const Faults &faults = options.faults;
  if (options.console_fd < 0 || options.keep_trace || faults.short_write || faults.refuse_write ||
      faults.fixed_answers.contains(SYS_WRITE))
    return -1;
  struct stat st;
  if (fstat(options.console_fd, &st) != 0) return -1;
  return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) ? options.console_fd : -1;
}

std::string Console::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::string Console::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TraceLog::add(std::uint64_t order, TraceRecord record) {
  if (!keep_) return;
  std::lock_guard lock(mutex_);
  records_.emplace_back(order, std::move(record));
}

std::vector<TraceRecord> TraceLog::take() {
  std::lock_guard lock(mutex_);
  std::sort(records_.begin(), records_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<TraceRecord> records;
  records.reserve(records_.size());
  for (auto &[order, record] : records_) records.push_back(std::move(record));
  records_.clear();
  return records;
}

}  // namespace vorlan
