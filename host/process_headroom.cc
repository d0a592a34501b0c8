#include "process_headroom.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlan {
namespace {

// A quarter of the limit stays free: other programs, and the host's own
// children between two readings, may take processes meanwhile.
constexpr long margin_share = 4;
constexpr long least_margin = 512;
constexpr auto reading_interval = std::chrono::milliseconds(5);

// The first number in FILE, or -1 (no file, or "max").
long number_in(const std::string &file) {
  std::ifstream in(file);
  long value = -1;
  if (!(in >> value)) return -1;
  return value;
}

// The pids cgroup of this process (v1 "N:pids:/path", or v2 "0::/path").
std::string pids_cgroup_dir() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, v2;
  while (std::getline(in, line)) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers == "pids") return "/sys/fs/cgroup/pids" + path;
    if (controllers.empty()) v2 = "/sys/fs/cgroup" + path;
  }
  return v2;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProcessHeadroom::ProcessHeadroom() : cgroup_(pids_cgroup_dir()) {}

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
  const long cgroup_max = cgroup_.empty() ? -1 : number_in(cgroup_ + "/pids.max");
  if (cgroup_max >= 0 && (limit < 0 || cgroup_max < limit)) limit = cgroup_max;
  return limit;
}

// Every task on the machine (the fourth field of /proc/loadavg, "running/
// total"), which bounds the user's and the cgroup's count too; and the
// cgroup's own count when it is larger (another pid namespace).
long ProcessHeadroom::read_tasks() const {
  std::ifstream in("/proc/loadavg");
  double load;
  std::string field;
  long tasks = -1;
  if (in >> load >> load >> load >> field) {
    const auto slash = field.find('/');
    if (slash != std::string::npos) tasks = std::atol(field.c_str() + slash + 1);
  }
  if (!cgroup_.empty()) tasks = std::max(tasks, number_in(cgroup_ + "/pids.current"));
  return tasks;
}

bool ProcessHeadroom::ample() {
  const std::int64_t now = now_ns();
  if (now < next_reading_.load(std::memory_order_relaxed)) return ample_.load(std::memory_order_relaxed);
  std::unique_lock lock(reading_, std::try_to_lock);
  if (!lock.owns_lock()) return ample_.load(std::memory_order_relaxed);  // another thread reads it
  const long limit = read_limit(), tasks = read_tasks();
  const long margin = std::max(least_margin, limit / margin_share);
  ample_.store(limit < 0 || (tasks >= 0 && tasks + margin < limit), std::memory_order_relaxed);
  next_reading_.store(now + std::chrono::nanoseconds(reading_interval).count(), std::memory_order_relaxed);
  return ample_.load(std::memory_order_relaxed);
}

}  // namespace vorlan
