// Whole trees with every exec and wait succeeding: the tree has N(d)
// processes, the console N(d) "+" and nothing else, and the judge agrees.
#include "spawn_support.h"

#include <lib/syscall-nr.h>

#include <gtest/gtest.h>

#include <tuple>

namespace vorlan::testing {
namespace {

// N(d) = 1 + d * N(d - 1), written out.
constexpr std::size_t tree_sizes[] = {1, 2, 5, 16, 65, 326};

class JudgedRun : public ::testing::TestWithParam<std::tuple<int, const char *>> {};

TEST_P(JudgedRun, GrowsTheWholeTreeAndTheJudgeFindsItGood) {
  const auto [depth, waitp] = GetParam();
  const std::vector<std::string> words = {"x", std::to_string(depth), waitp};
  const RunResult result = run(spawner(words));
  const std::size_t size = tree_sizes[depth];

  EXPECT_EQ(result.console, std::string(size, '+'));
  ASSERT_EQ(result.processes.size(), size);
  for (const ProcessRecord &process : result.processes) {
    EXPECT_EQ(process.ending, Ending::exit) << "pid " << process.pid;
    EXPECT_EQ(process.status, 0) << "pid " << process.pid;
  }
  const judge::Verdict verdict = judge::judge(words, result);
  EXPECT_TRUE(verdict.good()) << verdict_text(verdict);
  EXPECT_EQ(verdict.full_tree, size);
  // The console alone says the same, its writes in the trace or not.
  const judge::Verdict by_console = judge::judge(words, result, judge::Writes::console_only);
  EXPECT_TRUE(by_console.good()) << verdict_text(by_console);
}

// The same trees as the command line runs them: the processes write the
// console themselves and the trace holds no write, so the judge has the
// console alone to go by.
TEST_P(JudgedRun, OnTheDefaultPathToo) {
  const auto [depth, waitp] = GetParam();
  const std::vector<std::string> words = {"x", std::to_string(depth), waitp};
  const RunResult result = run_on_the_default_path(spawner(words));
  const std::size_t size = tree_sizes[depth];

  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console_error, "");
  EXPECT_EQ(result.console, std::string(size, '+'));
  ASSERT_EQ(result.processes.size(), size);
  std::size_t execs = 0;
  for (const TraceRecord &call : result.trace) {
    EXPECT_NE(call.service, SYS_WRITE) << "pid " << call.pid;
    if (call.service == SYS_EXEC) ++execs;
  }
  EXPECT_EQ(execs, size - 1);
  const judge::Verdict verdict = judge::judge(words, result, judge::Writes::console_only);
  EXPECT_TRUE(verdict.good()) << verdict_text(verdict);
  EXPECT_EQ(verdict.full_tree, size);
}

INSTANTIATE_TEST_SUITE_P(DepthsAndFlags, JudgedRun,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Values("1", "0")),
                         [](const auto &info) {
                           return "depth" + std::to_string(std::get<0>(info.param)) + "_waitp" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace vorlan::testing
