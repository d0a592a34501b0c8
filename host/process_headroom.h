// How near the machine is to the most processes Linux will start: pid_max,
// threads-max, the user's RLIMIT_NPROC, the pids cgroup's limit, and the
// host's RLIMIT_NOFILE (a descriptor per live process).  Far
// from all of them an exec may be answered before its child is cloned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vorlan {

class ProcessHeadroom {
 public:
  // True when one more process leaves a wide margin below every limit.  The
  // limits and the count of tasks are read again every few milliseconds,
  // from any thread.
  bool ample();

 private:
  long read_limit() const;  // the lowest of the limits, or -1
  long read_tasks() const;  // the tasks that count against the limit now

  std::optional<std::string> cgroup_;  // the pids cgroup's directory, or "": with reading_ held
  std::atomic<bool> ample_{false};
  std::atomic<std::int64_t> next_reading_{0};  // steady clock, in ns
  std::mutex reading_;
};

}  // namespace vorlan
