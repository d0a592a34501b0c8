#include "process_headroom.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorlan {
namespace {

// A quarter of the limit stays free: other programs, and the host's own
// children between two readings, may take processes meanwhile.
constexpr long margin_share = 4;
constexpr long least_margin = 512;
constexpr auto reading_interval = std::chrono::milliseconds(5);

// FILE's text, or "" when it cannot be read: plain reads, since this runs at
// every run's start and every few milliseconds of a tree.
std::string small_file(const std::string &file) {
  constexpr std::size_t most = 1 << 16;  // a /proc or /sys file of a few lines
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char piece[4096];
  for (ssize_t n; text.size() < most && ((n = read(fd, piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) text.append(piece, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// The first number in FILE, or -1 (no file, or "max").
long number_in(const std::string &file) {
  const std::string text = small_file(file);
  char *end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() ? -1 : value;
}

// The pids cgroup of this process (v1 "N:pids:/path", or v2 "0::/path").
std::string pids_cgroup_dir() {
  const std::string text = small_file("/proc/self/cgroup");
  std::string v2;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controllers == "pids") return "/sys/fs/cgroup/pids" + std::string(path);
    if (controllers.empty()) v2 = "/sys/fs/cgroup" + std::string(path);
  }
  return v2;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The lowest limit now (each may change while the host runs), or -1.
long ProcessHeadroom::read_limit() const {
  long limit = number_in("/proc/sys/kernel/pid_max");
  const long threads_max = number_in("/proc/sys/kernel/threads-max");
  if (limit < 0 || (threads_max > 0 && threads_max < limit)) limit = threads_max;
  rlimit nproc{};
  if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY &&
      (limit < 0 || nproc.rlim_cur < static_cast<rlim_t>(limit)))
    limit = static_cast<long>(nproc.rlim_cur);
  // Each live process holds a descriptor of the host's (its pidfd), and the
  // host's tasks are among the machine's.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      (limit < 0 || files.rlim_cur < static_cast<rlim_t>(limit)))
    limit = static_cast<long>(files.rlim_cur);
  const long cgroup_max = cgroup_->empty() ? -1 : number_in(*cgroup_ + "/pids.max");
  if (cgroup_max >= 0 && (limit < 0 || cgroup_max < limit)) limit = cgroup_max;
  return limit;
}

// Every task on the machine (the fourth field of /proc/loadavg, "running/
// total"), which bounds the user's and the cgroup's count too; and the
// cgroup's own count when it is larger (another pid namespace).
long ProcessHeadroom::read_tasks() const {
  // "0.12 0.34 0.56 2/345 6789"
  const std::string text = small_file("/proc/loadavg");
  long tasks = -1;
  const auto slash = text.find('/');
  if (slash != std::string::npos) tasks = std::atol(text.c_str() + slash + 1);
  if (!cgroup_->empty()) tasks = std::max(tasks, number_in(*cgroup_ + "/pids.current"));
  return tasks;
}

bool ProcessHeadroom::ample() {
  const std::int64_t now = now_ns();
  if (now < next_reading_.load(std::memory_order_relaxed)) return ample_.load(std::memory_order_relaxed);
  std::unique_lock lock(reading_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread reads them: its last reading stands meanwhile.  Before
    // the first there is none, and "not ample" would start the child the
    // slow way, on its parent's CPU: the first reading is waited for.
    if (next_reading_.load(std::memory_order_relaxed) != 0) return ample_.load(std::memory_order_relaxed);
    lock.lock();
    if (now < next_reading_.load(std::memory_order_relaxed)) return ample_.load(std::memory_order_relaxed);
  }
  // Found at the first reading: a run that starts no child never needs it.
  if (!cgroup_) cgroup_ = pids_cgroup_dir();
  const long limit = read_limit(), tasks = read_tasks();
  const long margin = std::max(least_margin, limit / margin_share);
  ample_.store(limit < 0 || (tasks >= 0 && tasks + margin < limit), std::memory_order_relaxed);
  next_reading_.store(now + std::chrono::nanoseconds(reading_interval).count(), std::memory_order_relaxed);
  return ample_.load(std::memory_order_relaxed);
}

}  // namespace vorlan
