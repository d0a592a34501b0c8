// The kernel call frame of each wrapper, the conversion of each answer, and
// the host's test facilities that script or bend those answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <sstream>

#include "harness.h"

namespace vorlan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::program;
using testing::root;

// host_calls prints "args W... result R" (or "args W..." alone).
struct Report {
  // The words of the frame in printed order, read as hexadecimal so that they compare directly
  // with a trace record's args.
  std::vector<std::uint32_t> words;
  // Stays empty when the line ends after the arguments, as it does for a call that never answers.
  std::string result;
};

// Takes the words between "args" and "result" as base 16, with or without a 0x prefix; "args
// 0x3039 result -1" gives one word, 12345, and the result "-1". A word that is no hexadecimal
// number makes std::stoul throw, which fails the test.
static Report parse_report(const std::string &line) {
  std::istringstream in(line);
  std::string word;
  Report report;
  in >> word;
  // An EXPECT because gtest's ASSERT macros work only in functions returning void; parsing goes on
  // after a mismatch.
  EXPECT_EQ(word, "args");
  while (in >> word && word != "result") report.words.push_back(std::stoul(word, nullptr, 16));
  in >> report.result;
  return report;
}

// Finds the trace record of SERVICE, or null when there is none, so callers assert on the pointer
// before using it. It points into RESULT's trace and must not outlive it. A second match is
// recorded as a failure, hence this does not suit write when the program also writes its report.
static const TraceRecord *only_call(const RunResult &result, int service) {
  const TraceRecord *found = nullptr;
  for (const auto &record : result.trace) {
    if (record.service != service) continue;
    EXPECT_EQ(found, nullptr) << "a second call of service " << service;
    found = &record;
  }
  return found;
}

// How a wrapper turns the 32-bit answer into its C result; delivered() spells out the text
// expected for each kind.
enum class Kind { boolean, signed_int, unsigned_int, nothing };

struct WrapperCase {
  const char *name;
  // The number the kernel sees, used to look up the name, to key the scripted answer and to find
  // the call in the trace.
  int service;
  std::size_t arg_count;
  Kind kind;
};

// What the wrapper must deliver for ANSWER; nullopt is the host's own answer
// for a service without effect (-1 for int results, 0 for booleans).
static std::string delivered(Kind kind, std::optional<std::uint32_t> answer) {
  // The same word reads differently by kind: 0x80000000 is "true", "-2147483648" or "2147483648".
  // Without a script a boolean falls back to 0 and both integer kinds to the word 0xffffffff,
  // which is "-1" when signed and "4294967295" when unsigned.
  switch (kind) {
    case Kind::boolean: return answer.value_or(0) != 0 ? "true" : "false";
    case Kind::signed_int: return std::to_string(static_cast<std::int32_t>(answer.value_or(0xffffffff)));
    case Kind::unsigned_int: return std::to_string(answer.value_or(0xffffffff));
    case Kind::nothing: return "none";
  }
  return "";
}

class Wrapper : public ::testing::TestWithParam<WrapperCase> {};

// Runs host_calls once per answer and compares three views of one call: what the program printed,
// what the table expects and what the host traced.
TEST_P(Wrapper, FramesItsArgumentsAndConvertsTheAnswer) {
  const WrapperCase &row = GetParam();
  EXPECT_STREQ(service_name(row.service), row.name);
  // Each value catches a different wrong conversion: 256 is true although its low byte is zero,
  // 0x80000000 tells signed from unsigned, and 0xffffffff is -1 or the largest unsigned value. The
  // leading nullopt leaves the service unscripted.
  const std::optional<std::uint32_t> answers[] = {std::nullopt, 256, 0, 0x80000000, 0xffffffff};
  for (const auto &answer : answers) {
    SCOPED_TRACE(answer ? "scripted answer " + std::to_string(*answer) : "the host's own answer");
    Options options = program("host_calls", {row.name});
    if (answer) options.faults.fixed_answers[row.service] = *answer;
    const RunResult result = run(options);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(root(result).status, 0);
    // Asserted before parsing, so that a program that printed something else is reported with its
    // whole console.
    ASSERT_THAT(result.console, StartsWith("args"));
    const Report report = parse_report(result.console);
    EXPECT_EQ(report.result, delivered(row.kind, answer));
    EXPECT_EQ(report.words.size(), row.arg_count);

    const TraceRecord *call = only_call(result, row.service);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->pid, 1);
    // The program's own view of its stack must equal what the host read from it, in order and in
    // number.
    EXPECT_EQ(call->args, report.words);
    EXPECT_TRUE(call->answered);
    if (answer) {
      // The trace holds a signed answer; the cast compares bit patterns, so 0xffffffff matches a
      // recorded -1.
      EXPECT_EQ(static_cast<std::uint32_t>(call->answer), *answer);
    } else if (row.kind == Kind::boolean) {
      // These two branches check the raw answer of an unscripted call. For a wrapper that returns
      // nothing no raw answer is required here.
      EXPECT_EQ(call->answer, 0);
    } else if (row.kind != Kind::nothing) {
      EXPECT_EQ(call->answer, -1);
    }
  }
}

// Services 0 to 3 and 9 are left out because they have an effect of their own and are tested one
// by one below. The row's name is both host_calls' argument and the test's name.
INSTANTIATE_TEST_SUITE_P(
    WithoutEffect, Wrapper,
    ::testing::Values(WrapperCase{"create", 4, 2, Kind::boolean}, WrapperCase{"remove", 5, 1, Kind::boolean},
                      WrapperCase{"open", 6, 1, Kind::signed_int},
                      WrapperCase{"filesize", 7, 1, Kind::signed_int},
                      WrapperCase{"read", 8, 3, Kind::signed_int}, WrapperCase{"seek", 10, 2, Kind::nothing},
                      WrapperCase{"tell", 11, 1, Kind::unsigned_int},
                      WrapperCase{"close", 12, 1, Kind::nothing}, WrapperCase{"mmap", 13, 2, Kind::signed_int},
                      WrapperCase{"munmap", 14, 1, Kind::nothing}, WrapperCase{"chdir", 15, 1, Kind::boolean},
                      WrapperCase{"mkdir", 16, 1, Kind::boolean}, WrapperCase{"readdir", 17, 2, Kind::boolean},
                      WrapperCase{"isdir", 18, 1, Kind::boolean},
                      WrapperCase{"inumber", 19, 1, Kind::signed_int}),
    [](const auto &info) { return std::string(info.param.name); });

// Checks both edges: 19 is the last known number, 20 the first beyond it, and a negative number
// must not be used as an index.
TEST(ServiceName, IsUnknownOutsideTheTwenty) {
  EXPECT_STREQ(service_name(0), "halt");
  EXPECT_STREQ(service_name(19), "inumber");
  EXPECT_STREQ(service_name(20), "unknown");
  EXPECT_STREQ(service_name(-1), "unknown");
}

// The five services with an effect, each seen in its frame and its answer.
TEST(ProcessServices, ExecFramesTheLineAndAnswersThePid) {
  // The root is pid 1, so its first child answers 2.
  const RunResult result = run(program("host_calls", {"exec"}));
  const Report report = parse_report(result.console);
  EXPECT_EQ(report.result, "2");
  const TraceRecord *call = only_call(result, 2);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->args, report.words);
  EXPECT_EQ(call->answer, 2);
  // Must stop the test on a wrong count, since the lines below index the second record.
  ASSERT_EQ(result.processes.size(), 2u);
  EXPECT_EQ(result.processes[1].command_line, "host_status 3");
  EXPECT_EQ(result.processes[1].status, 3);
}

TEST(ProcessServices, WaitFramesThePid) {
  const RunResult result = run(program("host_calls", {"wait"}));
  const Report report = parse_report(result.console);
  // The program prints the pid in hexadecimal and parse_report reads it back, so it is compared
  // with decimal 12345 here. No child has that pid, hence the -1.
  EXPECT_EQ(report.words, std::vector<std::uint32_t>{12345});
  EXPECT_EQ(report.result, "-1");
  const TraceRecord *call = only_call(result, 3);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->args, report.words);
  EXPECT_EQ(call->answer, -1);
}

TEST(ProcessServices, WriteFramesHandleBufferAndSize) {
  const RunResult result = run(program("host_calls", {"write"}));
  ASSERT_THAT(result.console, StartsWith("hello\n"));
  // The six bytes of "hello\n" that the call under test wrote come first on the console; the
  // report line starts after them.
  const Report report = parse_report(result.console.substr(6));
  EXPECT_EQ(report.result, "6");
  ASSERT_EQ(report.words.size(), 3u);
  // Word 1, the buffer's address, cannot be known here; it is checked only by comparing the whole
  // frame with the trace.
  EXPECT_EQ(report.words[0], 1u);
  EXPECT_EQ(report.words[2], 6u);
  ASSERT_GE(result.trace.size(), 1u);
  // Taken by position, not with only_call(), because printing the report is a write too and leaves
  // a second record of service 9.
  const TraceRecord &call = result.trace[0];
  EXPECT_EQ(call.service, 9);
  EXPECT_EQ(call.args, report.words);
  EXPECT_EQ(call.answer, 6);
  EXPECT_EQ(call.bytes, 6u);
}

// Only handle 1 is the console; an empty buffer needs no readable byte.
TEST(ProcessServices, WriteAnswersMinusOneForOtherHandlesAndZeroForNothing) {
  for (const auto &[call, handle, answer] : {std::tuple{"write_handle_2", 2u, -1}, std::tuple{"write_empty", 1u, 0}}) {
    SCOPED_TRACE(call);
    const RunResult result = run(program("host_calls", {call}));
    // The console begins with the report, which shows that the call under test put nothing out in
    // front of it.
    ASSERT_THAT(result.console, StartsWith("args"));
    const Report report = parse_report(result.console);
    EXPECT_EQ(report.result, std::to_string(answer));
    // The first write is the one under test; the report is the second.
    ASSERT_GE(result.trace.size(), 2u);
    const TraceRecord *record = &result.trace[0];
    EXPECT_EQ(record->service, 9);
    EXPECT_EQ(record->args.at(0), handle);
    EXPECT_EQ(record->answer, answer);
    EXPECT_EQ(record->bytes, 0u);
    EXPECT_EQ(root(result).status, 0);
  }
}

TEST(ProcessServices, ExitFramesTheStatusAndDoesNotAnswer) {
  const RunResult result = run(program("host_calls", {"exit"}));
  // The line has no "result" part, because control does not come back from exit to print one.
  EXPECT_EQ(result.console, "args 0x12345678\n");
  const TraceRecord *call = only_call(result, 1);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->args, std::vector<std::uint32_t>{0x12345678});
  EXPECT_FALSE(call->answered);
  EXPECT_EQ(root(result).ending, Ending::exit);
  // The process record keeps all 32 bits of the status, while the host's exit code is its low
  // byte: 0x12345678 becomes 0x78.
  EXPECT_EQ(root(result).status, 0x12345678);
  EXPECT_EQ(result.exit_code, 0x78);
}

TEST(ProcessServices, HaltTakesNoArgumentsAndEndsTheRun) {
  const RunResult result = run(program("host_calls", {"halt"}));
  EXPECT_EQ(result.console, "args\n");
  const TraceRecord *call = only_call(result, 0);
  ASSERT_NE(call, nullptr);
  // An empty frame: halt passes nothing besides the service number.
  EXPECT_TRUE(call->args.empty());
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(root(result).ending, Ending::halt);
}

TEST(ProcessServices, CallKeepsTheRegistersARoutineMustPreserve) {
  // The whole line is compared, so a nonzero word, meaning some register differed, fails the test.
  EXPECT_EQ(run(program("host_calls", {"registers"})).console, "registers changed 0x00000000\n");
}

// The facilities that bend write, halt and exit.
struct FacilityCase {
  const char *name;
  const char *call;  // host_calls' argument
  Faults faults;
  std::string console;  // exact, or a prefix when `prefix`
  bool prefix;
  // How the root ended, which need not be the way it asked for: a program whose exit comes back
  // can still end by halt.
  Ending ending;
  std::int32_t status;
};

class Facility : public ::testing::TestWithParam<FacilityCase> {};

// Checks the console and the root's end first, then each write in the trace. The rule is applied
// to each of them because the report line is bent as well as the "hello\n" before it.
TEST_P(Facility, BendsTheService) {
  const FacilityCase &row = GetParam();
  Options options = program("host_calls", {row.call});
  options.faults = row.faults;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  if (row.prefix) {
    EXPECT_THAT(result.console, StartsWith(row.console));
  } else {
    EXPECT_EQ(result.console, row.console);
  }
  // A root ended by halt has status -1, as in the return_from_exit row. In the return_from_halt
  // row the wrapper's abort ends the process through exit with status 1.
  EXPECT_EQ(root(result).ending, row.ending);
  EXPECT_EQ(root(result).status, row.status);
  for (const auto &call : result.trace) {
    if (call.service != 9) continue;
    SCOPED_TRACE("a write of " + std::to_string(call.args.at(2)) + " bytes");
    if (row.faults.refuse_write) {
      EXPECT_EQ(call.answer, -1);
      EXPECT_EQ(call.bytes, 0u);
    } else if (row.faults.short_write) {
      // A short write takes the smaller of limit and request: with a limit of 2, "hello\n" puts
      // out "he" and the report "ar", which gives the row's "hear". A request below the limit is
      // taken whole.
      EXPECT_EQ(call.bytes, std::min(*row.faults.short_write, call.args.at(2)));
      EXPECT_EQ(call.answer, static_cast<std::int32_t>(call.bytes));
    }
  }
}

// Sets this one fault and leaves the others at their defaults, so that a row shows the effect of a
// single facility. The helpers below do the same.
static Faults short_write(std::uint32_t bytes) {
  Faults faults;
  faults.short_write = bytes;
  return faults;
}

static Faults refuse_write() {
  Faults faults;
  faults.refuse_write = true;
  return faults;
}

static Faults return_from_halt() {
  Faults faults;
  faults.return_from_halt = true;
  return faults;
}

static Faults return_from_exit() {
  Faults faults;
  faults.return_from_exit = true;
  return faults;
}

// A kernel that comes back from halt makes the wrapper report an unreachable
// statement; exit_raw makes its exit call without the wrapper.
INSTANTIATE_TEST_SUITE_P(
    Facilities, Facility,
    ::testing::Values(
        FacilityCase{"short_write", "write", short_write(2), "hear", false, Ending::exit, 0},
        FacilityCase{"refuse_write", "write", refuse_write(), "", false, Ending::exit, 0},
        FacilityCase{"return_from_halt", "halt", return_from_halt(),
                     "args\nUser process ABORT at ../lib/user/syscall.cc:", true, Ending::exit, 1},
        FacilityCase{"return_from_exit", "exit_raw", return_from_exit(), "exit came back 0\n", false,
                     Ending::halt, -1},
        FacilityCase{"plain_exit", "exit_raw", Faults{}, "", false, Ending::exit, 9}),
    [](const auto &info) { return std::string(info.param.name); });

// The table's row can compare only a prefix that stops before the source line number; this checks
// the text that follows it.
TEST(Facility, ReturnFromHaltNamesTheHaltWrapper) {
  Options options = program("host_calls", {"halt"});
  options.faults.return_from_halt = true;
  const RunResult result = run(options);
  EXPECT_THAT(result.console, HasSubstr(" in halt(): executed an unreachable statement\n"));
  // A halt that returned must not count as a halted run, even though the service was called.
  EXPECT_FALSE(result.halted);
}

}  // namespace
}  // namespace vorlan
