// How a tree ends for each row of the driver's failure table, and when the
// kernel fails an exec or a wait on purpose.  Every row is also judged.
#include "spawn_support.h"

#include <lib/syscall-nr.h>

#include <gtest/gtest.h>

#include <optional>

namespace vorlan::testing {
namespace {

const std::string usage = "usage: treespawner <string> <depth> <waitp>\n";
const std::string failed = "YOU HAVE FAILED\n";

struct Case {
  std::string name;
  std::vector<std::string> words = {};
  Faults faults = {};
  std::size_t processes = 1;
  std::int32_t root_status = 0;
  std::size_t plus = 1;
  std::size_t failure_messages = 0;
  std::size_t root_waits = 0;
  std::size_t usage_messages = 0;
  // The whole console, when its order is fixed; otherwise the console must
  // be PLUS "+", FAILURE_MESSAGES failure messages and USAGE_MESSAGES usage
  // lines, in any order.
  std::optional<std::string> console = {};
  std::optional<std::string> child_line = {};  // what every child of the root runs
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

Faults failing_execs_of(int first_pid, int last_pid) {
  Faults faults;
  for (int pid = first_pid; pid <= last_pid; ++pid) faults.fail_exec_pids.insert(pid);
  return faults;
}

Faults failing_exec_call(std::uint64_t n) {
  Faults faults;
  faults.fail_exec_calls.insert(n);
  return faults;
}

Faults failing_wait_call(std::uint64_t n) {
  Faults faults;
  faults.fail_wait_calls.insert(n);
  return faults;
}

Faults failing_waits_of(int pid) {
  Faults faults;
  faults.fail_wait_pids.insert(pid);
  return faults;
}

// TEXT less every PIECE in it.
std::string without(std::string text, const std::string &piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
    text.erase(at, piece.size());
  return text;
}

class Outcome : public ::testing::TestWithParam<Case> {};

TEST_P(Outcome, EndsAsTheRulesSay) {
  const Case &c = GetParam();
  Options options = spawner(c.words);
  options.faults = c.faults;
  const RunResult result = run(options);

  ASSERT_EQ(result.processes.size(), c.processes) << result.console;
  EXPECT_EQ(root(result).ending, Ending::exit);
  EXPECT_EQ(root(result).status, c.root_status);
  EXPECT_EQ(count_of(result.console, "+"), c.plus);
  EXPECT_EQ(count_of(result.console, failed), c.failure_messages);
  if (c.console) {
    EXPECT_EQ(result.console, *c.console);
  } else {
    EXPECT_EQ(count_of(result.console, usage), c.usage_messages);
    EXPECT_EQ(without(without(result.console, failed), usage), std::string(c.plus, '+'));
  }
  for (const ProcessRecord &process : result.processes) {
    if (c.child_line && process.parent == 1) {
      EXPECT_EQ(process.command_line, *c.child_line) << "pid " << process.pid;
    }
  }

  // The root waits on each answer of its exec calls, in their order, and
  // says it failed only after the last of those waits.
  const auto execs = calls_of(result, 1, SYS_EXEC);
  const auto waits = calls_of(result, 1, SYS_WAIT);
  ASSERT_EQ(waits.size(), c.root_waits);
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(static_cast<std::int32_t>(result.trace[waits[i]].args.at(0)),
              result.trace[execs.at(i)].answer);
  const auto writes = calls_of(result, 1, SYS_WRITE);
  if (c.root_status == 1 && !waits.empty()) {
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_GT(writes[1], waits.back());
  }

  const judge::Verdict verdict = judge::judge(c.words, result);
  EXPECT_TRUE(verdict.good()) << verdict_text(verdict);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

const std::string long_word(113, 's');

INSTANTIATE_TEST_SUITE_P(
    FailureTable, Outcome,
    ::testing::Values(
        Case{.name = "NoWords", .words = {}, .root_status = 1, .plus = 0, .console = usage},
        Case{.name = "TwoWords", .words = {"x", "1"}, .root_status = 1, .plus = 0, .console = usage},
        Case{.name = "FourWords", .words = {"x", "1", "1", "y"}, .root_status = 1, .plus = 0,
             .console = usage},
        Case{.name = "Depth101", .words = {"x", "101", "1"}, .root_status = -1,
             .console = "+Greater than MAX_SPAWN\n"},
        // A whole depth-100 tree has no end: the children's own execs all fail.
        Case{.name = "Depth100", .words = {"x", "100", "1"}, .faults = failing_execs_of(2, 101),
             .processes = 101, .plus = 101, .failure_messages = 100, .root_waits = 100,
             .child_line = "treespawner x 99 1"},
        Case{.name = "Depth0", .words = {"x", "0", "1"}, .console = "+"},
        Case{.name = "Depth0FlagWithoutDigits", .words = {"x", "0", "y"}, .console = "+"},
        Case{.name = "NegativeDepthWaiting", .words = {"x", "-1", "1"}, .console = "+"},
        Case{.name = "NegativeDepthNotWaiting", .words = {"x", "-5", "0"}, .console = "+"},
        Case{.name = "MostNegativeDepth", .words = {"x", "-2147483648", "1"}, .console = "+"},
        Case{.name = "DepthWithPlusSign", .words = {"x", "+3", "1"}, .processes = 16, .plus = 16,
             .root_waits = 3, .console = std::string(16, '+'), .child_line = "treespawner x 2 1"},
        Case{.name = "DepthWithLettersAfter", .words = {"x", "3x", "1"}, .processes = 16,
             .plus = 16, .root_waits = 3, .console = std::string(16, '+'),
             .child_line = "treespawner x 2 1"},
        Case{.name = "DepthWithoutDigits", .words = {"x", "abc", "1"}, .console = "+"},
        Case{.name = "FlagWithoutDigits", .words = {"x", "2", "abc"}, .processes = 5, .plus = 5,
             .console = "+++++", .child_line = "treespawner x 1 abc"},
        // 127 characters end right after the depth: the child gets three words.
        Case{.name = "ChildLineCutAt127", .words = {long_word, "1", "1"}, .processes = 2,
             .root_waits = 1, .console = "+" + usage, .child_line = "treespawner " + long_word + " 0"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    KernelFaults, Outcome,
    ::testing::Values(
        Case{.name = "FirstExecFailsWaiting", .words = {"x", "3", "1"},
             .faults = failing_exec_call(1), .processes = 11, .root_status = 1, .plus = 11,
             .failure_messages = 1, .root_waits = 3},
        Case{.name = "EveryExecFailsWaiting", .words = {"x", "3", "1"},
             .faults = failing_execs_of(1, 1), .root_status = 1, .failure_messages = 1,
             .root_waits = 3, .console = "+" + failed},
        Case{.name = "FirstExecFailsNotWaiting", .words = {"x", "3", "0"},
             .faults = failing_exec_call(1), .processes = 11, .plus = 11},
        Case{.name = "EveryExecFailsNotWaiting", .words = {"x", "3", "0"},
             .faults = failing_execs_of(1, 1), .console = "+"},
        // The blank in the first word gives every child five words, so the
        // children never wait and the run's first wait is the root's.  The
        // child whose wait failed may print after the root.
        Case{.name = "FirstWaitOfSeveralFails", .words = {"a b", "3", "1"},
             .faults = failing_wait_call(1), .processes = 4, .root_status = 1,
             .failure_messages = 1, .root_waits = 3, .usage_messages = 3,
             .child_line = "treespawner a b 2 1"},
        Case{.name = "EveryWaitOfTheRootFails", .words = {"x", "3", "1"},
             .faults = failing_waits_of(1), .processes = 16, .root_status = 1, .plus = 16,
             .failure_messages = 1, .root_waits = 3}),
    case_name);

}  // namespace
}  // namespace vorlan::testing
