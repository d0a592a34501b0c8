// What the run's processes may hold (the memory budget, the stack allowance)
// and what the host itself holds of ended processes (their records).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "command.h"
#include "harness.h"
#include "launcher.h"
#include "process_table.h"
#include "scratch_dir.h"
#include "team_stacks.h"

namespace vorlan {
namespace {

using testing::program;
using testing::root;
using testing::run_vorlan;
using testing::ScratchDir;
using ::testing::HasSubstr;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t page = 4096;

static std::string bin(const std::string &name) { return testing::bin_dir() + "/" + name; }

// Every page the loadable segments of the i386 ELF file PATH touch, read
// here from its program headers.
std::uint64_t image_pages(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  Elf32_Ehdr header{};
  in.read(reinterpret_cast<char *>(&header), sizeof header);
  std::uint64_t bytes = 0;
  for (int i = 0; i < header.e_phnum; i++) {
    Elf32_Phdr segment{};
    in.seekg(header.e_phoff + i * header.e_phentsize);
    in.read(reinterpret_cast<char *>(&segment), sizeof segment);
    if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
    const std::uint64_t first = segment.p_vaddr / page, last = (segment.p_vaddr + segment.p_memsz - 1) / page;
    bytes += (last - first + 1) * page;
  }
  EXPECT_TRUE(in) << path;
  return bytes;
}

// What a process of build/bin/NAME is counted for: its image, its stack
// allowance and the loader's own pages.
std::uint64_t process_charge(const std::string &name) {
  return image_pages(bin(name)) + stack_allowance + image_pages(VORLAN_BUILD_DIR "/host/vorlan-loader");
}

TEST(MemoryBudget, RefusesARootThatCannotFit) {
  Options options = program("host_big");
  options.memory_limit = 32 * MiB;
  const RunResult result = run(options);
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_THAT(result.error, HasSubstr("host_big: its process needs " + std::to_string(process_charge("host_big"))));
  EXPECT_THAT(result.error, HasSubstr("more than the memory limit of " + std::to_string(32 * MiB) + " bytes"));
  EXPECT_EQ(result.counts.started, 0u);
}

struct BudgetCase {
  const char *name;
  std::uint64_t (*limit)();  // 0: the default
  std::string console;
};

// What the parent and its big child take together.
std::uint64_t both() { return process_charge("host_family") + process_charge("host_big"); }

class ExecBudget : public ::testing::TestWithParam<BudgetCase> {};

// The parent fits in each budget; its 64 MiB child fits in some.
TEST_P(ExecBudget, AnswersMinusOneWhenTheChildDoesNotFit) {
  Options options = program("host_family", {"spawn", "host_big"});
  options.memory_limit = GetParam().limit();
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, GetParam().console);
  EXPECT_EQ(result.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ExecBudget,
    ::testing::Values(BudgetCase{"too_small", [] { return 48 * MiB; }, "exec -1 wait -1\n"},
                      BudgetCase{"one_byte_short", [] { return both() - 1; }, "exec -1 wait -1\n"},
                      BudgetCase{"exactly", both, "exec 2 wait 0\n"},
                      BudgetCase{"roomy", [] { return 80 * MiB; }, "exec 2 wait 0\n"},
                      BudgetCase{"the_default", [] { return std::uint64_t{0}; }, "exec 2 wait 0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Ended processes give their memory back: ten of them one after the other
// fit where two at once do not.
TEST(MemoryBudget, TakesBackWhatEndedProcessesHeld) {
  Options options = program("host_family", {"sequential", "10"});
  options.memory_limit = process_charge("host_family") + process_charge("host_status");
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  std::string lines;
  for (int pid = 2; pid <= 11; pid++) lines += "exec " + std::to_string(pid) + " wait 0\n";
  EXPECT_EQ(result.console, lines);
  EXPECT_EQ(result.peak_memory, options.memory_limit);
}

struct PeakCase {
  const char *name;
  std::vector<std::string> args;  // host_family's
  std::vector<const char *> alive_at_the_peak;
};

class PeakMemory : public ::testing::TestWithParam<PeakCase> {};

TEST_P(PeakMemory, IsWhatTheProcessesAliveAtOnceHeld) {
  const RunResult result = run(program("host_family", GetParam().args));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.exit_code, 0);
  std::uint64_t expected = 0;
  for (const char *name : GetParam().alive_at_the_peak) expected += process_charge(name);
  EXPECT_EQ(result.peak_memory, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PeakMemory,
    ::testing::Values(PeakCase{"alone", {"sequential", "0"}, {"host_family"}},
                      PeakCase{"parent_and_child", {"spawn", "host_status", "0"}, {"host_family", "host_status"}},
                      PeakCase{"one_after_another", {"sequential", "3"}, {"host_family", "host_status"}},
                      PeakCase{"chain", {"chain", "3"}, {"host_family", "host_family", "host_family", "host_family"}},
                      PeakCase{"big_child", {"spawn", "host_big"}, {"host_family", "host_big"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct StackCase {
  const char *name;
  int kib;
  Ending ending;
};

class StackAllowance : public ::testing::TestWithParam<StackCase> {};

// The allowance is a real bound: a stack cannot grow past it.
TEST_P(StackAllowance, BoundsTheStack) {
  const RunResult result = run(program("host_family", {"stack", std::to_string(GetParam().kib)}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(root(result).ending, GetParam().ending);
  if (GetParam().ending == Ending::fault) {
    EXPECT_EQ(root(result).fault, "bad memory access");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StackAllowance,
    ::testing::Values(StackCase{"well_within", static_cast<int>(stack_allowance / 1024) * 3 / 4, Ending::exit},
                      StackCase{"beyond", static_cast<int>(stack_allowance / 1024) * 5 / 4, Ending::fault}),
    [](const auto &info) { return std::string(info.param.name); });

constexpr int churned = 1000;
const std::vector<std::string> churn_args{"churn", std::to_string(churned), "2", "4000"};

// Without records kept, the host holds the live processes' (at most the root
// and two children here), however many have ended; each record still comes
// out once, whole.
TEST(Records, LeaveTheHostAsProcessesEnd) {
  Options options = program("host_family", churn_args);
  options.keep_trace = false;
  options.keep_records = false;
  std::vector<ProcessRecord> records;
  options.on_process_record = [&records](const ProcessRecord &record) { records.push_back(record); };
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, "churn failed 0\n");
  EXPECT_LE(result.most_records, 4u);
  EXPECT_TRUE(result.processes.empty());
  EXPECT_EQ(result.counts.started, churned + 1u);
  EXPECT_EQ(result.counts.endings.at(Ending::exit), churned + 1u);
  EXPECT_EQ(result.root.pid, 1);
  EXPECT_EQ(result.root.command_line, "host_family churn 1000 2 4000");

  ASSERT_EQ(records.size(), churned + 1u);
  std::set<int> pids;
  for (const ProcessRecord &record : records) {
    pids.insert(record.pid);
    EXPECT_EQ(record.ending, Ending::exit);
    if (record.pid != 1) {
      EXPECT_EQ(record.command_line.size(), 4000u);
    }
  }
  EXPECT_EQ(pids.size(), churned + 1u);
  EXPECT_EQ(*pids.rbegin(), churned + 1);
  EXPECT_EQ(records.back().pid, 1);  // the root ends last
}

TEST(Records, AreAllKeptByDefault) {
  Options options = program("host_family", {"churn", "100", "2", "100"});
  options.keep_trace = false;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.processes.size(), 101u);
  EXPECT_EQ(result.most_records, 101u);
}

struct WaitCase {
  const char *name;
  std::vector<std::string> args;  // host_family's
};

class WaitsWithoutRecords : public ::testing::TestWithParam<WaitCase> {};

// Ended processes that a parent may still wait for stay waitable, however
// the records go.
TEST_P(WaitsWithoutRecords, AnswerAsWithThem) {
  Options kept = program("host_family", GetParam().args);
  Options dropped = kept;
  dropped.keep_records = false;
  const RunResult with = run(kept), without = run(dropped);
  ASSERT_EQ(without.error, "");
  EXPECT_EQ(without.console, with.console);
  EXPECT_EQ(without.counts.started, with.processes.size());
  EXPECT_EQ(without.counts.endings, with.counts.endings);
  EXPECT_LE(without.most_records, with.most_records);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitsWithoutRecords,
    ::testing::Values(WaitCase{"twice", {"twice"}}, WaitCase{"others", {"others"}}, WaitCase{"late", {"late"}},
                      WaitCase{"grandchild", {"spawn", "host_family", "spawn", "host_status", "7"}},
                      WaitCase{"orphan", {"orphan"}}, WaitCase{"chain", {"chain", "4"}},
                      WaitCase{"sequential", {"sequential", "3"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The table itself, without records kept: what stays is what a wait may
// still need.
class DroppingTable : public ::testing::Test {
 protected:
  ProcessTable table{false, [this](const ProcessRecord &record) { finished.push_back(record); }};
  std::vector<ProcessRecord> finished;

  void end(int pid, std::int32_t status) { table.finish(pid, {Ending::exit, status, "", 0}, 1.0); }
  std::vector<int> final_pids() const {
    std::vector<int> pids;
    for (const ProcessRecord &record : finished) pids.push_back(record.pid);
    return pids;
  }
};

TEST_F(DroppingTable, KeepsAnEndedChildUntilItsParentWaitsOrEnds) {
  EXPECT_EQ(table.add(0, "root", 0, 0, 10), 1);
  EXPECT_EQ(table.add(1, "child", 0, 0, 20), 2);
  EXPECT_EQ(table.add(2, "grandchild", 0, 0, 30), 3);
  EXPECT_EQ(table.add(1, "second child", 0, 0, 40), 4);
  end(3, 3);
  EXPECT_EQ(table.held(), 4u);  // its parent may still wait for it
  end(2, 2);
  EXPECT_EQ(table.held(), 3u);  // 3 can no longer be waited for; 2 can
  EXPECT_EQ(table.claim_wait(1, 3).state, ProcessTable::WaitClaim::refused);
  const ProcessTable::WaitClaim claim = table.claim_wait(1, 2);
  EXPECT_EQ(claim.state, ProcessTable::WaitClaim::ended);
  EXPECT_EQ(claim.status, 2);
  EXPECT_EQ(table.held(), 2u);
  EXPECT_EQ(table.claim_wait(1, 2).state, ProcessTable::WaitClaim::refused);
  end(4, 4);
  end(1, 0);
  EXPECT_EQ(table.held(), 0u);
  EXPECT_EQ(final_pids(), (std::vector<int>{3, 2, 4, 1}));
  EXPECT_EQ(finished[0].command_line, "grandchild");  // whole when it went out
  EXPECT_EQ(table.root().command_line, "root");
  EXPECT_EQ(table.started(), 4u);
  EXPECT_EQ(table.most_held(), 4u);
}

TEST_F(DroppingTable, LetsAWaitedChildGoAsItEnds) {
  table.add(0, "root", 0, 0, 0);
  table.add(1, "child", 3, 0, 0);
  EXPECT_EQ(table.claim_wait(1, 2).state, ProcessTable::WaitClaim::blocked);
  const auto wakeup = table.finish(2, {Ending::exit, 7, "", 0}, 1.0);
  ASSERT_TRUE(wakeup.has_value());
  EXPECT_EQ(wakeup->pid, 1);
  EXPECT_EQ(wakeup->status, 7);
  EXPECT_EQ(table.held(), 1u);
}

// A run that stops ends a waiting parent before its child, in any order:
// the parent, forgotten, is woken by nobody.
TEST_F(DroppingTable, WakesNoWaiterThatHasEndedFirst) {
  table.add(0, "root", 0, 0, 0);
  table.add(1, "child", 0, 0, 0);
  EXPECT_EQ(table.claim_wait(1, 2).state, ProcessTable::WaitClaim::blocked);
  table.finish(1, {Ending::timeout, -1, "", 0}, 1.0);
  EXPECT_FALSE(table.finish(2, {Ending::timeout, -1, "", 0}, 1.0).has_value());
  EXPECT_EQ(table.held(), 0u);
}

// The same through a whole run: parents blocked in wait when the timeout
// ends everything, the records going as they end.
TEST(Records, LeaveAsATimeoutEndsWaitingParents) {
  for (int i = 0; i < 20; i++) {
    Options options = program("host_family", {"spawn", "host_family", "spawn", "host_spin", "0"});
    options.keep_records = false;
    options.timeout = 0.2;
    const RunResult result = run(options);
    ASSERT_EQ(result.error, "");
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.counts.started, 3u);
  }
}

TEST_F(DroppingTable, LetsAnOrphanGoAsItEnds) {
  table.add(0, "root", 0, 0, 0);
  table.add(1, "child", 0, 0, 0);
  end(1, 0);
  EXPECT_EQ(table.held(), 1u);
  end(2, 0);
  EXPECT_EQ(table.held(), 0u);
}

TEST_F(DroppingTable, GivesEachProcesssMemoryBackOnce) {
  table.add(0, "root", 0, 0, 10);
  EXPECT_EQ(table.take_memory(1), 10u);
  EXPECT_EQ(table.take_memory(1), 0u);
  EXPECT_EQ(table.take_memory(2), 0u);
}

// The command line keeps no records and writes the report as they come:
// still every process once, and the totals.
TEST(Report, IsWholeWhenWrittenAsProcessesEnd) {
  ScratchDir scratch;
  const auto path = scratch / "report.json";
  const auto result = run_vorlan({"--summary", "--report", path.string(), bin("host_family"), "churn", "1000", "2",
                                  "4000"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "churn failed 0\n");
  EXPECT_THAT(result.err, HasSubstr("vorlan: 1001 processes; all exited 0; root exited 0; "));
  std::ifstream in(path);
  const auto report = nlohmann::json::parse(in);
  const auto &processes = report.at("processes");
  ASSERT_EQ(processes.size(), 1001u);
  std::set<int> pids;
  for (const auto &process : processes) {
    pids.insert(process.at("pid").get<int>());
    EXPECT_EQ(process.at("ending").at("kind"), "exit");
  }
  EXPECT_EQ(pids.size(), 1001u);
  EXPECT_EQ(*pids.begin(), 1);
  EXPECT_EQ(*pids.rbegin(), 1001);
  const auto &totals = report.at("totals");
  EXPECT_EQ(totals.at("processes"), 1001);
  EXPECT_EQ(totals.at("endings").at("exit"), 1001);
  EXPECT_EQ(totals.at("exit_code"), 0);
  // One child or two alive at once, as they happened to end.
  EXPECT_GE(totals.at("peak_memory").get<std::uint64_t>(), process_charge("host_family") + process_charge("host_status"));
  EXPECT_LE(totals.at("peak_memory").get<std::uint64_t>(),
            process_charge("host_family") + 2 * process_charge("host_status"));
}

// Whether this process can read the byte at ADDRESS, as Linux's own copy
// from user memory finds it: a guard page is no memory at all.
bool readable(const char *address) {
  char byte = 0;
  iovec local{&byte, 1}, remote{const_cast<char *>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// A worker that runs off the end of its stack faults on the guard page below
// it, not into the next worker's stack; a later team, given the same mapping,
// has the same guards.
TEST(TeamStacks, EachHasAGuardPageBelowIt) {
  for (int team = 0; team < 2; team++) {
    TeamStacks stacks(3);
    for (std::size_t index = 0; index < 3; index++) {
      std::string error;
      char *bottom = static_cast<char *>(stacks.bottom(index, error));
      ASSERT_NE(bottom, nullptr) << error;
      bottom[0] = 1;
      bottom[TeamStacks::size - 1] = 1;
      EXPECT_TRUE(readable(bottom)) << "team " << team << ", stack " << index;
      EXPECT_FALSE(readable(bottom - 1)) << "team " << team << ", stack " << index;
      EXPECT_FALSE(readable(bottom - TeamStacks::guard)) << "team " << team << ", stack " << index;
    }
  }
}

}  // namespace
}  // namespace vorlan
