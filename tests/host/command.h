// Running build/vorlan (or another command of the build) as a process of
// its own, for what only the command line shows: its exit status, standard
// output and standard error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlan::testing {

struct CommandResult {
  int exit_code = -1;  // 128 + the signal when it was killed
  std::string out;
  std::string err;
};

std::filesystem::path vorlan_command();

// build/NAME: vorlan, treespawner-judge, backtrace.
std::filesystem::path build_command(const std::string &name);

// Runs COMMAND with ARGS to its end, standard input from /dev/null.
CommandResult run_command(const std::filesystem::path &command, const std::vector<std::string> &args);

// Runs build/vorlan with ARGS to its end, standard input from /dev/null.
CommandResult run_vorlan(const std::vector<std::string> &args);

// Starts build/vorlan with ARGS, its output to /dev/null, and answers its
// pid; the caller waits for it.
pid_t start_vorlan(const std::vector<std::string> &args);

}  // namespace vorlan::testing
