// Finding processes that outlived a run: those whose executable lies in a
// directory of the test's own, read from /proc/PID/exe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace vorlan::testing {

std::vector<pid_t> processes_running_from(const std::filesystem::path &dir);

// Polls until exactly COUNT such processes run, for at most SECONDS; answers
// whether that happened.  Ended processes vanish from /proc/PID/exe once
// they are zombies, so a count of 0 needs no reaping by the test.
bool wait_for_process_count(const std::filesystem::path &dir, std::size_t count, double seconds);

}  // namespace vorlan::testing
