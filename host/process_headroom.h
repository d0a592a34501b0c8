// How near the machine is to the most processes Linux will start: pid_max,
// threads-max, the user's RLIMIT_NPROC and the pids cgroup's limit.  Far
// from all of them an exec may be answered before its child is cloned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorlan {

class ProcessHeadroom {
 public:
  ProcessHeadroom();

  // True when one more process leaves a wide margin below every limit.  The
  // count of tasks is read again every few milliseconds, from any thread.
  bool ample();

 private:
  long read_tasks() const;  // the tasks that count against the limit now

  long limit_;   // the lowest of the limits
  long margin_;  // what must stay free for ample()
  std::string cgroup_current_;  // the pids cgroup's count, when it has a limit
  std::atomic<bool> ample_{false};
  std::atomic<std::int64_t> next_reading_{0};  // steady clock, in ns
  std::mutex reading_;
};

}  // namespace vorlan
