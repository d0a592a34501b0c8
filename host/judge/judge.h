// The judge of a treespawner run: replays the driver's rules against what the
// host's kernel answered and says where the run differs from them.
#pragma once

#include <run.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::judge {

// One way in which the run is not what the rules say it must be.
struct Difference {
  int pid = 0;            // 0 when it concerns the run as a whole
  std::string what;       // the thing compared, such as "exit status"
  std::string expected;
  std::string seen;
};

// What a run shows, counted the same way for the expectation and for the run.
struct Tally {
  std::size_t processes = 0;
  std::size_t plus = 0;                   // "+" characters on the console
  std::vector<int> failure_messages;      // pids that print "YOU HAVE FAILED"
  std::vector<int> usage_messages;
  std::vector<int> max_spawn_messages;
  std::map<std::int32_t, std::size_t> statuses;  // exit status -> processes
};

// The kernel's answers that shaped the expectation.
struct KernelAnswers {
  std::size_t execs = 0, failed_execs = 0;
  std::size_t waits = 0, failed_waits = 0;
};

// What the trace holds of the run's writes.
enum class Writes {
  traced,        // every write: who wrote each piece of the console
  console_only,  // none (Options::trace_writes false): the console alone shows them
};

struct Verdict {
  std::vector<std::string> words;         // the root's words after its name
  // Whether the seen messages carry their writers' pids (Writes::traced).
  bool writers_known = true;
  std::optional<std::uint64_t> full_tree; // N(d) when the root's depth is 0 to 100
  Tally expected, seen;
  KernelAnswers kernel;
  std::vector<Difference> differences;

  bool good() const { return differences.empty(); }
};

// Judges RESULT, a run of treespawner whose root had the words WORDS after its
// name.  The run must have been made with its trace kept and RESULT.console
// holding the console: the trace says what the kernel answered every exec
// and wait and, with WRITES traced, who wrote each piece of the console.
// Without the writes, the console must hold exactly the messages the rules
// call for, each whole, in some order: which process wrote each, and so the
// order of a parent's "+" and its child's, is not known.
Verdict judge(const std::vector<std::string> &words, const RunResult &result, Writes writes = Writes::traced);

}  // namespace vorlan::judge
