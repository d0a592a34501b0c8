// Running treespawner under the host and looking at what it did.
#pragma once

#include <harness.h>
#include <judge.h>
#include <verdict_text.h>

#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::testing {

inline Options spawner(std::vector<std::string> words) {
  return program("treespawner", std::move(words));
}

// Runs OPTIONS as the command line does by default: the console goes to a
// file, which the processes write themselves, and the trace keeps every call
// but the writes.  The file comes back as RunResult::console.
inline RunResult run_on_the_default_path(Options options) {
  const int fd = memfd_create("console", MFD_CLOEXEC);
  if (fd < 0) {
    RunResult failed;
    failed.error = "memfd_create failed";
    return failed;
  }
  options.console_fd = fd;
  options.keep_trace = true;
  options.trace_writes = false;
  RunResult result = run(options);
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    result.console.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  close(fd);
  return result;
}

inline std::string verdict_text(const judge::Verdict &verdict) {
  std::ostringstream out;
  judge::print_verdict(out, verdict, 50);
  return out.str();
}

// The trace records of PID for SERVICE, in the order they were served.
inline std::vector<std::size_t> calls_of(const RunResult &result, int pid, int service) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < result.trace.size(); ++i)
    if (result.trace[i].pid == pid && result.trace[i].service == service) found.push_back(i);
  return found;
}

inline std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

}  // namespace vorlan::testing
