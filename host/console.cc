#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlan {

void Console::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  put(bytes);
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
      if (error_.empty()) error_ = std::string("writing the console: ") + std::strerror(errno);
      return;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

std::string Console::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::string Console::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TraceLog::add(TraceRecord record) {
  if (!keep_) return;
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<TraceRecord> TraceLog::take() {
  std::lock_guard lock(mutex_);
  return std::move(records_);
}

}  // namespace vorlan
