// The judge turns down a run that differs from the rules: a real run, of a
// depth-2 tree unless the row says otherwise, doctored in one way per row.
#include "spawn_support.h"

#include <lib/syscall-nr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace vorlan::testing {
namespace {

using Words = std::vector<std::string>;

struct Doctoring {
  std::string name;
  std::function<void(RunResult &)> doctor;
  int pid;            // the process the judge must blame; 0 for the run
  std::string what;   // a word of what it must say differs
  Words words = {"x", "2", "1"};
};

void PrintTo(const Doctoring &d, std::ostream *out) { *out << d.name; }

// The root's first exec is the run's first, so its first child is pid 2.
std::size_t first_call_of(const RunResult &result, int pid, int service) {
  return calls_of(result, pid, service).at(0);
}

std::size_t last_call_of(const RunResult &result, int pid) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < result.trace.size(); ++i)
    if (result.trace[i].pid == pid) last = i;
  return last;
}

// One good run for each set of words, shared by the rows.
class JudgeRejects : public ::testing::TestWithParam<Doctoring> {
 protected:
  static void TearDownTestSuite() { good_.clear(); }
  static const RunResult &good_run(const Words &words) {
    auto found = good_.find(words);
    if (found == good_.end()) found = good_.emplace(words, run(spawner(words))).first;
    return found->second;
  }
  static std::map<Words, RunResult> good_;
};

std::map<Words, RunResult> JudgeRejects::good_;

TEST_P(JudgeRejects, ADoctoredRun) {
  const Doctoring &d = GetParam();
  RunResult result = good_run(d.words);
  {
    const judge::Verdict verdict = judge::judge(d.words, result);
    ASSERT_TRUE(verdict.good()) << verdict_text(verdict);
  }
  d.doctor(result);
  const judge::Verdict verdict = judge::judge(d.words, result);
  ASSERT_FALSE(verdict.good());
  const bool blamed = std::any_of(verdict.differences.begin(), verdict.differences.end(),
                                  [&](const judge::Difference &difference) {
                                    return difference.pid == d.pid &&
                                           difference.what.find(d.what) != std::string::npos;
                                  });
  EXPECT_TRUE(blamed) << verdict_text(verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JudgeRejects,
    ::testing::Values(
        Doctoring{"PlusMissingFromTheConsole", [](RunResult &r) { r.console.pop_back(); }, 0,
                  "console"},
        Doctoring{"RootsPlusGarbled", [](RunResult &r) { r.console[0] = '-'; }, 1, "console text"},
        // The child's write is gone from the trace and one "+" from the console.
        Doctoring{"ChildNeverWrote",
                  [](RunResult &r) {
                    r.trace.erase(r.trace.begin() + static_cast<long>(first_call_of(r, 2, SYS_WRITE)));
                    r.console.pop_back();
                  },
                  2, "kernel call 1"},
        Doctoring{"WrongStatus", [](RunResult &r) { r.processes.at(1).status = 1; }, 2,
                  "exit status"},
        Doctoring{"RootFaulted",
                  [](RunResult &r) {
                    r.processes.front().ending = Ending::fault;
                    r.processes.front().status = -1;
                  },
                  1, "ending"},
        Doctoring{"RootSkippedAWait",
                  [](RunResult &r) {
                    r.trace.erase(r.trace.begin() + static_cast<long>(first_call_of(r, 1, SYS_WAIT)));
                  },
                  1, "kernel call"},
        Doctoring{"ChildPlusBeforeItsParents",
                  [](RunResult &r) {
                    const auto at = r.trace.begin() + static_cast<long>(first_call_of(r, 2, SYS_WRITE));
                    std::rotate(r.trace.begin(), at, at + 1);
                  },
                  2, "order"},
        Doctoring{"AFailureMessageFromNowhere",
                  [](RunResult &r) {
                    r.console += "YOU HAVE FAILED\n";
                    r.trace.insert(r.trace.begin() + static_cast<long>(last_call_of(r, 1)) + 1,
                                   TraceRecord{.pid = 1, .service = SYS_WRITE,
                                                          .args = {1, 0, 16}, .answer = 16,
                                                          .answered = true, .bytes = 16});
                  },
                  1, "kernel call"},
        Doctoring{"AProcessNobodyStarted",
                  [](RunResult &r) {
                    ProcessRecord stranger;
                    stranger.pid = 99;
                    stranger.parent = 1;
                    stranger.command_line = "treespawner x 0 1";
                    stranger.ending = Ending::exit;
                    r.processes.push_back(stranger);
                  },
                  99, "process"},
        // The blank gives the child five words, so the root writes "+" and
        // then its child the usage message.  In the doctored trace the child
        // writes first, against the order of their bytes on the console.
        Doctoring{"WritesOfTwoProcessesSwapped",
                  [](RunResult &r) {
                    const auto at = r.trace.begin() + static_cast<long>(first_call_of(r, 2, SYS_WRITE));
                    std::rotate(r.trace.begin(), at, at + 1);
                  },
                  2, "console text", {"a b", "1", "1"}}),
    [](const auto &info) { return info.param.name; });

struct ConsoleDoctoring {
  std::string name;
  std::function<void(std::string &)> doctor;
  std::string what;  // a word of what it must say differs
};

void PrintTo(const ConsoleDoctoring &d, std::ostream *out) { *out << d.name; }

class JudgeRejectsTheConsoleAlone : public ::testing::TestWithParam<ConsoleDoctoring> {};

// On the default path the trace holds no write, so the console alone must
// show every message whole, as many of each as the rules call for.  The run
// fails the root's first wait, so that its console holds a failure message.
TEST_P(JudgeRejectsTheConsoleAlone, ADoctoredConsole) {
  const Words words = {"x", "2", "1"};
  Options options = spawner(words);
  options.faults.fail_wait_calls = {1};
  RunResult result = run_on_the_default_path(options);
  ASSERT_EQ(result.error, "");
  {
    const judge::Verdict verdict = judge::judge(words, result, judge::Writes::console_only);
    ASSERT_TRUE(verdict.good()) << verdict_text(verdict);
    ASSERT_EQ(verdict.seen.failure_messages.size(), 1u);
  }
  GetParam().doctor(result.console);
  const judge::Verdict verdict = judge::judge(words, result, judge::Writes::console_only);
  ASSERT_FALSE(verdict.good());
  const bool said = std::any_of(verdict.differences.begin(), verdict.differences.end(),
                                [&](const judge::Difference &difference) {
                                  return difference.what.find(GetParam().what) != std::string::npos;
                                });
  EXPECT_TRUE(said) << verdict_text(verdict);
}

std::size_t failure_at(const std::string &console) { return console.find("YOU HAVE FAILED\n"); }

INSTANTIATE_TEST_SUITE_P(
    Rows, JudgeRejectsTheConsoleAlone,
    ::testing::Values(
        ConsoleDoctoring{"PlusMissing", [](std::string &c) { c.erase(c.find('+'), 1); }, "\"+\""},
        ConsoleDoctoring{"PlusTooMany", [](std::string &c) { c += "+"; }, "\"+\""},
        ConsoleDoctoring{"ByteGarbled", [](std::string &c) { c[c.find('+')] = '-'; }, "console text"},
        ConsoleDoctoring{"FailureMessageTorn", [](std::string &c) { c.insert(failure_at(c) + 4, "+"); },
                         "console text"},
        ConsoleDoctoring{"FailureMessageTwice", [](std::string &c) { c += "YOU HAVE FAILED\n"; },
                         "YOU HAVE FAILED"},
        ConsoleDoctoring{"FailureMessageGone", [](std::string &c) { c.erase(failure_at(c), 16); },
                         "YOU HAVE FAILED"},
        ConsoleDoctoring{"UsageMessageFromNowhere",
                         [](std::string &c) { c += "usage: treespawner <string> <depth> <waitp>\n"; }, "usage"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace vorlan::testing
