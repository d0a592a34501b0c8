// The library's kernel call sites, rewritten in the host's copy of an image
// into calls of the loader's stub, behave as their traps do: the same
// console, calls, answers, endings and fault reports.  Only the library's
// own sites are rewritten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "command.h"
#include "elf_image.h"
#include "harness.h"

namespace vorlan {
namespace {

using testing::program;

RunResult run_with(const std::string &name, const std::vector<std::string> &args, bool rewrite) {
  Options options = program(name, args);
  options.rewrite_call_sites = rewrite;
  return run(options);
}

TEST(CallSites, OnlyTheLibrarysOwnBecomeCallsUnlessTheRunKeepsTraps) {
  const RunResult rewritten = run_with("host_rewrite", {"sites"}, true);
  EXPECT_EQ(rewritten.console, "write call\nown call\ndecoy trap\ndecoy answer -1\n");
  const RunResult trapped = run_with("host_rewrite", {"sites"}, false);
  EXPECT_EQ(trapped.console, "write trap\nown trap\ndecoy trap\ndecoy answer -1\n");
  const testing::CommandResult command =
      testing::run_vorlan({"--trap-calls", testing::bin_dir() + "/host_rewrite", "sites"});
  EXPECT_EQ(command.out, trapped.console);
}

// The start of the program's writable segment, from its load plan.
std::uint32_t writable_segment_start(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string plan = check_image(fd).load_plan;
  close(fd);
  std::istringstream words(plan);
  std::uint32_t entry = 0, count = 0;
  words >> std::hex >> entry >> count;
  for (std::uint32_t i = 0; i < count; i++) {
    std::uint32_t vaddr, memsz, offset, filesz, flags;
    words >> vaddr >> memsz >> offset >> filesz >> flags;
    if (flags & 2) return vaddr;
  }
  return 0;
}

// The rewritten call's push lands below the frame, where nothing is
// writable: the fault it takes is served as the call.
TEST(CallSites, ACallWhosePushFaultsIsServedAsItsTrap) {
  const std::string path = testing::bin_dir() + "/host_rewrite";
  char bottom[16];
  std::snprintf(bottom, sizeof bottom, "0x%08x", writable_segment_start(path));
  for (bool rewrite : {true, false}) {
    const RunResult result = run_with("host_rewrite", {"page_bottom"}, rewrite);
    EXPECT_EQ(result.console, "from the page's bottom\nanswer 23 at " + std::string(bottom) + "\n") << rewrite;
    EXPECT_EQ(testing::root(result).ending, Ending::exit);
  }
}

struct SameCase {
  const char *name;
  const char *program;
  std::vector<std::string> args;
};

// Without address randomisation, so that each run's stack lies where the
// last one's did and the calls' addresses can be compared.
class Rewritten : public ::testing::TestWithParam<SameCase> {
 protected:
  void SetUp() override {
    const int before = personality(0xffffffff);
    ASSERT_GE(before, 0);
    ASSERT_GE(personality(static_cast<unsigned long>(before) | ADDR_NO_RANDOMIZE), 0);
  }
};

auto comparable(const std::vector<ProcessRecord> &records) {
  std::vector<std::tuple<int, int, std::string, std::int32_t, Ending, std::string, std::uint32_t>> out;
  for (const ProcessRecord &r : records)
    out.emplace_back(r.pid, r.parent, r.command_line, r.status, r.ending, r.fault, r.fault_address);
  return out;
}

// Each process's calls in its order (processes that run at once interleave
// as they will).
auto comparable(const std::vector<TraceRecord> &trace) {
  std::vector<std::tuple<int, int, std::vector<std::uint32_t>, std::int32_t, bool, std::uint32_t>> out;
  for (const TraceRecord &t : trace) out.emplace_back(t.pid, t.service, t.args, t.answer, t.answered, t.bytes);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto &a, const auto &b) { return std::get<0>(a) < std::get<0>(b); });
  return out;
}

// Traced (every write a call the host serves), and from the command line,
// where processes put small writes on a pipe themselves.
TEST_P(Rewritten, CallsBehaveAsTheirTraps) {
  const SameCase &row = GetParam();
  const RunResult trapped = run_with(row.program, row.args, false);
  const RunResult rewritten = run_with(row.program, row.args, true);
  ASSERT_EQ(trapped.error, "");
  EXPECT_EQ(rewritten.console, trapped.console);
  EXPECT_EQ(comparable(rewritten.trace), comparable(trapped.trace));
  EXPECT_EQ(comparable(rewritten.processes), comparable(trapped.processes));
  EXPECT_EQ(rewritten.exit_code, trapped.exit_code);

  std::vector<std::string> words{testing::bin_dir() + "/" + row.program};
  words.insert(words.end(), row.args.begin(), row.args.end());
  const testing::CommandResult by_command = testing::run_vorlan(words);
  words.insert(words.begin(), "--trap-calls");
  const testing::CommandResult by_command_trapped = testing::run_vorlan(words);
  EXPECT_EQ(by_command.out, by_command_trapped.out);
  EXPECT_EQ(by_command.err, by_command_trapped.err);
  EXPECT_EQ(by_command.exit_code, by_command_trapped.exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Rewritten,
    ::testing::Values(
        SameCase{"create", "host_calls", {"create"}}, SameCase{"read", "host_calls", {"read"}},
        SameCase{"seek", "host_calls", {"seek"}}, SameCase{"tell", "host_calls", {"tell"}},
        SameCase{"write", "host_calls", {"write"}}, SameCase{"write_empty", "host_calls", {"write_empty"}},
        SameCase{"write_handle_2", "host_calls", {"write_handle_2"}}, SameCase{"exit", "host_calls", {"exit"}},
        SameCase{"halt", "host_calls", {"halt"}},
        SameCase{"exec_and_wait", "host_family", {"spawn", "host_status", "7"}},
        SameCase{"chain", "host_family", {"chain", "4"}},
        SameCase{"unreadable_buffer", "host_fault", {"write_null"}},
        SameCase{"buffer_past_the_image", "host_fault", {"write_tail"}},
        SameCase{"huge_write", "host_fault", {"write_huge"}},
        SameCase{"write_into_code", "host_fault", {"write_into_code"}},
        SameCase{"exec_null", "host_fault", {"exec_null"}},
        SameCase{"unreadable_frame_of_a_trap", "host_fault", {"frame_unmapped"}},
        SameCase{"abort_report_call_stack", "util_check", {"strlen_string"}},
        SameCase{"many_small_printfs", "fmt_console", {"order"}},
        SameCase{"long_printf", "fmt_console", {"printf", "9000"}},
        SameCase{"push_below_the_frame", "host_rewrite", {"page_bottom"}},
        SameCase{"registers_and_direction_kept", "host_rewrite", {"registers"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlan
