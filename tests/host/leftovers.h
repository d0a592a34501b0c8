// Finding processes that outlived a run: those that have a file of a
// directory of the test's own mapped (their program image), read from
// /proc/PID/maps.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace vorlan::testing {

std::vector<pid_t> processes_running_from(const std::filesystem::path &dir);

// Polls until exactly COUNT such processes run, for at most SECONDS; answers
// whether that happened.  Ended processes have no mappings once they
// are zombies, so a count of 0 needs no reaping by the test.
bool wait_for_process_count(const std::filesystem::path &dir, std::size_t count, double seconds);

}  // namespace vorlan::testing
