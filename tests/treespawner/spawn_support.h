// Running treespawner under the host and looking at what it did.
#pragma once

#include <harness.h>
#include <judge.h>
#include <verdict_text.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlan::testing {

inline Options spawner(std::vector<std::string> words) {
  return program("treespawner", std::move(words));
}

// Runs OPTIONS as the command line does by default into a pipe: the
// processes put their writes in the host's relay themselves, and the trace
// keeps every call but the writes.  What the pipe carried comes back as
// RunResult::console.
inline RunResult run_on_the_default_path(Options options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    RunResult failed;
    failed.error = "pipe2 failed";
    return failed;
  }
  std::string console;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) console.append(buffer, static_cast<std::size_t>(n));
  });
  options.console_fd = ends[1];
  options.keep_trace = true;
  options.trace_writes = false;
  RunResult result = run(options);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  result.console = std::move(console);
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
