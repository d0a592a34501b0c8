// A child process of the test's own, for what must not touch the test's
// process: its signal dispositions, its user, its limits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vorlan::testing {

// Runs BODY in a forked child, which leads a process group of its own, and
// answers its exit code (128 + the signal when one ended it), or -1 when it
// still ran after SECONDS: then its whole group is killed.  An exception
// out of BODY ends the child with 100.
int run_in_child(const std::function<int()> &body, double seconds);

// In such a child: becomes a user that owns no other process (a fresh uid
// when root, else the only user of a new user namespace), so that
// RLIMIT_NPROC counts only what it starts; false when it cannot.
bool become_fresh_user();

// Replaces the calling process with ARGV (returns only on failure).
int exec_command(const std::vector<std::string> &argv);

// Starts ARGV as a child, standard output and error into the files OUT and
// ERR (nothing with ""), and answers its pid.
pid_t start_command(const std::vector<std::string> &argv, const std::string &out = "", const std::string &err = "");

// Waits for PID for at most SECONDS: its exit code (128 + a signal), or -1
// when it still ran (and was killed).
int wait_for_exit(pid_t pid, double seconds);

}  // namespace vorlan::testing
