#include "console.h"

#include <unistd.h>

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
