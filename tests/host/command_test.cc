// The command line: exit status, standard output and error, the report, the
// trace and the summary, the options and their numbers (vorlan's and the
// judge's), --version, and a host killed while its processes run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "command.h"
#include "harness.h"
#include "leftovers.h"
#include "scratch_dir.h"

namespace vorlan {
namespace {

using ::testing::HasSubstr;
using testing::build_command;
using testing::CommandResult;
using testing::run_command;
using testing::run_vorlan;
using testing::ScratchDir;

static std::string bin(const std::string &name) { return testing::bin_dir() + "/" + name; }

// A final newline adds no empty line, and empty text gives no lines, so the count equals the
// number of lines printed.
static std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct StatusCase {
  const char *status;
  int exit_code;
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

// Only the low eight bits reach the shell: -1 gives 255, 256 gives 0, and 2147483647, whose low
// byte is 0xff, gives 255. Both streams stay empty, since the host adds nothing of its own.
TEST_P(ExitStatus, IsTheRootsStatusAsAByte) {
  const CommandResult result = run_vorlan({bin("host_status"), GetParam().status});
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatus,
                         ::testing::Values(StatusCase{"0", 0}, StatusCase{"7", 7}, StatusCase{"-1", 255},
                                           StatusCase{"256", 0}, StatusCase{"-2147483648", 0},
                                           StatusCase{"2147483647", 255}));

TEST(StandardOutput, CarriesTheConsoleAlone) {
  const CommandResult result = run_vorlan({bin("host_family"), "spawn", "host_args", "a"});
  EXPECT_EQ(result.exit_code, 0);
  // The child's lines come before the parent's, which prints its own line after the wait. argc 2
  // counts the program's name and "a".
  EXPECT_EQ(result.out, "argc 2\n[host_args]\n[a]\nnull\nfp zero\nexec 2 wait 0\n");
  EXPECT_EQ(result.err, "");
}

// Words after the program are its own, however much they look like options.
TEST(StandardOutput, WordsAfterTheProgramAreItsArguments) {
  // Runs once without and once with "--" before the program; both must leave --summary and
  // --max-procs to the child, although vorlan has options of those names.
  for (const std::vector<std::string> &prefix : {std::vector<std::string>{}, std::vector<std::string>{"--"}}) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {bin("host_family"), "spawn", "host_args", "--summary", "--max-procs"});
    const CommandResult result = run_vorlan(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "argc 3\n[host_args]\n[--summary]\n[--max-procs]\nnull\nfp zero\nexec 2 wait 0\n");
    EXPECT_EQ(result.err, "");
  }
}

// Six processes write 30 lines of 3000 bytes each to the same pipe. Their lines may come in any
// order, but none may be torn or mixed with another.
TEST(StandardOutput, KeepsEachWriteWholeOnAPipe) {
  const CommandResult result = run_vorlan({bin("host_family"), "writers", "6", "30", "3000"});
  EXPECT_EQ(result.exit_code, 0);
  const auto lines = lines_of(result.out);
  // 6 * 30 = 180 lines from the writers and one closing line from the root. Asserted, since
  // lines.back() needs at least one line.
  ASSERT_EQ(lines.size(), 6u * 30 + 1);
  EXPECT_EQ(lines.back(), "writers failed 0");
  for (std::size_t i = 0; i + 1 < lines.size(); i++) {
    std::istringstream words(lines[i]);
    std::string w;
    // Start values that no writer uses, so a line that cannot be parsed does not match by
    // accident.
    int writer = -1, number = -1;
    words >> w >> writer >> number;
    std::string expected = "w " + std::to_string(writer) + " " + std::to_string(number) + " ";
    // Rebuilds the line from its own two numbers: resize pads it with the writer's letter, 'c' for
    // writer 2, to 2999 characters. The newline that getline removed makes up the 3000 bytes.
    expected.resize(2999, static_cast<char>('a' + writer % 26));
    ASSERT_EQ(lines[i], expected) << "line " << i;
  }
}

class CannotRun : public ::testing::TestWithParam<std::vector<std::string>> {};

// Exit code 125 is the host's own, for a run that never began; the reason is one line on standard
// error, and the console stays empty.
TEST_P(CannotRun, Exits125WithAOneLineReason) {
  const CommandResult result = run_vorlan(GetParam());
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  EXPECT_THAT(result.err, ::testing::EndsWith("\n"));
}

// The rows go from no program at all, an unknown option and files that cannot be run to options
// without a value or with one that does not parse. BadNumber below checks the wording for numbers.
INSTANTIATE_TEST_SUITE_P(
    Usage, CannotRun,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--bogus", bin("host_status")},
                      std::vector<std::string>{bin("host_status") + ".missing"},
                      std::vector<std::string>{HOST_FIXTURE_DIR "/elf64"},
                      std::vector<std::string>{"--max-procs"},
                      std::vector<std::string>{"--max-procs", "many", bin("host_status")},
                      std::vector<std::string>{"--timeout", "soon", bin("host_status")},
                      std::vector<std::string>{"--fail-exec", "first", bin("host_status")},
                      std::vector<std::string>{"--answer", "nosuch=1", bin("host_status")},
                      std::vector<std::string>{"--answer", "create", bin("host_status")}));

// The two streams are joined because this test does not fix which of them carries the help.
TEST(Help, ListsEveryOption) {
  const CommandResult result = run_vorlan({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char *option : {"--dir", "--max-procs", "--memory", "--timeout", "--report", "--trace", "--summary",
                             "--threads", "--trap-calls", "--help", "--version", "--fail-exec", "--fail-exec-pid",
                             "--fail-wait",
                             "--fail-wait-pid", "--answer", "--short-write", "--refuse-write",
                             "--return-from-halt", "--return-from-exit"})
    EXPECT_THAT(result.out + result.err, HasSubstr(option));
}

TEST(Help, OfTheJudgeListsTheRunOptionsItTakes) {
  const CommandResult result = run_command(build_command("treespawner-judge"), {"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char *option : {"--program", "--dir", "--max-procs", "--memory", "--timeout", "--threads", "--trap-calls",
                             "--report", "--help", "--version", "--fail-exec", "--fail-exec-pid", "--fail-wait",
                             "--fail-wait-pid"})
    EXPECT_THAT(result.out, HasSubstr(option));
  // These options belong to vorlan alone, so the judge's help must not offer them.
  for (const char *option : {"--answer", "--short-write", "--refuse-write", "--trace"})
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr(option)));
}

// One version, the project's in the top CMakeLists.txt, for every command.
TEST(Version, IsOneLineForEveryCommand) {
  // Reads the number from the project file itself, so raising the version there needs no change in
  // this test.
  std::ifstream top(VORLAN_SOURCE_DIR "/CMakeLists.txt");
  const std::string cmake((std::istreambuf_iterator<char>(top)), std::istreambuf_iterator<char>());
  std::smatch version;
  // Asserted because version[1] is used below. The match refers into the string cmake, which
  // therefore has to be a named variable that lives as long.
  ASSERT_TRUE(std::regex_search(cmake, version, std::regex(R"(project\(vorlan VERSION ([0-9]+\.[0-9]+\.[0-9]+))")));
  for (const char *command : {"vorlan", "treespawner-judge", "backtrace"}) {
    SCOPED_TRACE(command);
    const CommandResult result = run_command(build_command(command), {"--version"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "vorlan " + version[1].str() + "\n");
    EXPECT_EQ(result.err, "");
  }
}

// A report that cannot be made is known before anything runs.
TEST(Report, ThatCannotBeWrittenStopsTheHostBeforeTheRun) {
  // The program would end with 7; exit code 125 shows that it did not run.
  const CommandResult result = run_vorlan({"--report", "/nonexistent/report.json", bin("host_status"), "7"});
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_EQ(result.err, "vorlan: cannot write /nonexistent/report.json\n");
  EXPECT_EQ(result.out, "");
}

TEST(Report, ShowsEveryProcess) {
  ScratchDir scratch;
  const auto path = scratch / "report.json";
  const CommandResult result =
      run_vorlan({"--report", path.string(), bin("host_family"), "spawn", "host_status", "7"});
  ASSERT_EQ(result.exit_code, 0);
  std::ifstream in(path);
  const auto report = nlohmann::json::parse(in);
  // In the order they ended: the child before its waiting parent.
  const auto &processes = report.at("processes");
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[1].at("pid"), 1);
  EXPECT_EQ(processes[1].at("parent"), 0);
  EXPECT_EQ(processes[1].at("status"), 0);
  EXPECT_EQ(processes[0].at("pid"), 2);
  EXPECT_EQ(processes[0].at("parent"), 1);
  EXPECT_EQ(processes[0].at("command_line"), "host_status 7");
  EXPECT_EQ(processes[0].at("status"), 7);
  // Only the order of the two times is fixed. They may be equal for a process that ends very
  // quickly.
  EXPECT_LE(processes[0].at("start").get<double>(), processes[0].at("end").get<double>());
}

TEST(Report, ShowsHowAFaultEnded) {
  ScratchDir scratch;
  const auto path = scratch / "report.json";
  run_vorlan({"--report", path.string(), bin("host_fault"), "invalid"});
  std::ifstream in(path);
  const auto report = nlohmann::json::parse(in);
  ASSERT_EQ(report.at("processes").size(), 1u);
  // Searches the whole record as text, so the test depends on the words of the cause and not on
  // the field that holds them.
  const std::string text = report.at("processes")[0].dump();
  EXPECT_THAT(text, HasSubstr("invalid instruction"));
  EXPECT_EQ(report.at("processes")[0].at("status"), -1);
}

// Every call in one line: for this tree exec, write, wait and exit of the
// root, in whatever order with the child's exit.
TEST(Trace, WritesOneJsonLinePerCall) {
  ScratchDir scratch;
  const auto path = scratch / "trace.jsonl";
  const CommandResult result =
      run_vorlan({"--trace", path.string(), bin("host_family"), "spawn", "host_status", "7"});
  ASSERT_EQ(result.exit_code, 0);
  std::ifstream in(path);
  // A multiset, because the child's exit may fall before or after the parent's wait while the
  // number of each call is fixed.
  std::multiset<std::pair<int, std::string>> calls;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    const auto call = nlohmann::json::parse(line);
    const std::string service = call.at("service");
    calls.insert({call.at("pid").get<int>(), service});
    if (service == "write") {
      EXPECT_EQ(call.at("number"), 9);
      EXPECT_EQ(call.at("args").size(), 3u);
      // "exec 2 wait 7\n" is 14 bytes, and the answer equals the count because the write is
      // complete.
      EXPECT_EQ(call.at("bytes"), 14);
      EXPECT_EQ(call.at("answer"), 14);
    } else if (service == "exit" && call.at("pid") == 2) {
      EXPECT_EQ(call.at("number"), 1);
      EXPECT_EQ(call.at("args"), nlohmann::json::array({7}));
    }
  }
  const std::multiset<std::pair<int, std::string>> expected{{1, "exec"}, {1, "wait"}, {1, "write"},
                                                            {1, "exit"}, {2, "exit"}};
  // Equality of multisets also catches a call traced twice or one that should not be there.
  EXPECT_EQ(calls, expected);
}

// Turns pairs of digits into bytes, so "ff20" becomes 0xff and a space. A lone digit at the end is
// ignored, and a pair that does not start with a hexadecimal digit makes std::stoi throw.
std::string bytes_of_hex(const std::string &hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

using testing::file_text;

// What host_bytes gives its child: a lone 0xff, a cut sequence, an overlong
// '/', then a proper "é".
const std::string line_not_utf8 = "host_args \xff \xe2\x82 \xc0\xaf \xc3\xa9";

// A command line holds any bytes: the report shows it as UTF-8 and keeps
// the exact bytes beside it in hexadecimal; the trace stays whole too.
TEST(Report, KeepsTheBytesOfACommandLineThatIsNotUtf8) {
  ScratchDir scratch;
  const auto report_path = scratch / "report.json", trace_path = scratch / "trace.jsonl";
  const CommandResult result =
      run_vorlan({"--report", report_path.string(), "--trace", trace_path.string(), bin("host_bytes")});
  // Asserted before the files are read, with the host's message shown, since a host that failed
  // may have written neither of them.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "argc 5\n[host_args]\n[\xff]\n[\xe2\x82]\n[\xc0\xaf]\n[\xc3\xa9]\nnull\nfp zero\nexec 2 wait 0\n");

  const auto report = nlohmann::json::parse(file_text(report_path));
  ASSERT_EQ(report.at("processes").size(), 2u);
  // Listed in the order they ended, so found by pid.
  auto process = [&](int pid) {
    for (const auto &p : report.at("processes"))
      if (p.at("pid") == pid) return p;
    // A null value stands for a pid that is not listed. It contains no key, so the assertion on
    // the child below fails with a readable dump.
    return nlohmann::json();
  };
  const auto root = process(1);
  EXPECT_EQ(root.at("command_line"), "host_bytes");
  // A command line that is proper UTF-8 gets no hexadecimal twin, which makes the key's presence a
  // sign that the shown text is not exact.
  EXPECT_FALSE(root.contains("command_line_hex"));
  const auto child = process(2);
  ASSERT_TRUE(child.contains("command_line_hex")) << child.dump();
  // The hexadecimal form must give back each original byte, including those the readable form
  // replaces.
  EXPECT_EQ(bytes_of_hex(child.at("command_line_hex")), line_not_utf8);
  const std::string shown = child.at("command_line");
  EXPECT_THAT(shown, ::testing::StartsWith("host_args \xef\xbf\xbd "));  // U+FFFD for the 0xff
  // The proper two-byte "é" at the end must survive although invalid sequences come before it.
  EXPECT_THAT(shown, ::testing::EndsWith(" \xc3\xa9"));

  std::ifstream trace(trace_path);
  std::vector<nlohmann::json> calls;
  // The parser throws on invalid UTF-8 or a broken line, so reading each line is itself the check
  // that the trace stayed whole.
  for (std::string line; std::getline(trace, line);) calls.push_back(nlohmann::json::parse(line));
  const auto exec =
      std::find_if(calls.begin(), calls.end(), [](const auto &call) { return call.at("service") == "exec"; });
  ASSERT_NE(exec, calls.end());
  EXPECT_EQ(exec->at("answer"), 2);
}

// The judge writes the same report, and a picture whose labels dot takes
// without complaint.
TEST(Report, OfTheJudgeKeepsTheBytesOfACommandLineThatIsNotUtf8) {
  ScratchDir scratch;
  const auto report_path = scratch / "report.json";
  // "--" keeps the odd name from being taken for an option; the byte 0xff is the name the judge
  // passes on to treespawner.
  const CommandResult result =
      run_command(build_command("treespawner-judge"), {"--report", report_path.string(), "--", "\xff", "1", "1"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const auto report = nlohmann::json::parse(file_text(report_path));
  const auto &child = report.at("processes").at(1);
  EXPECT_EQ(bytes_of_hex(child.at("command_line_hex")), "treespawner \xff 0 1");
  // The picture is written beside the report under the same stem, with .svg in place of .json.
  EXPECT_TRUE(std::filesystem::exists(scratch / "report.svg"));
}

TEST(Summary, IsTheLastLineOfStandardError) {
  CommandResult result = run_vorlan({"--summary", bin("host_family"), "spawn", "host_status", "0"});
  EXPECT_EQ(result.out, "exec 2 wait 0\n");
  ASSERT_FALSE(lines_of(result.err).empty());
  // The whole line must match. Only the elapsed time is left open, because it differs from run to
  // run.
  EXPECT_TRUE(std::regex_match(lines_of(result.err).back(),
                               std::regex(R"(vorlan: 2 processes; all exited 0; root exited 0; [0-9.]+ s)")))
      << result.err;

  // Now the child ends with 7. The root still exits 0, so its part of the line stays and just the
  // words "all exited 0" must go.
  result = run_vorlan({"--summary", bin("host_family"), "spawn", "host_status", "7"});
  ASSERT_FALSE(lines_of(result.err).empty());
  EXPECT_THAT(lines_of(result.err).back(), ::testing::StartsWith("vorlan: 2 processes; "));
  EXPECT_THAT(lines_of(result.err).back(), HasSubstr("; root exited 0; "));
  EXPECT_THAT(lines_of(result.err).back(), ::testing::Not(HasSubstr("all exited 0")));
}

struct OptionCase {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> program;  // build/bin/PROGRAM and its words
  std::string out;
  int exit_code;
};

class CommandOption : public ::testing::TestWithParam<OptionCase> {};

// The first word of the program becomes a path in the build, the rest are passed as they are. The
// effect of each option is seen in what the program prints and in the exit code.
TEST_P(CommandOption, ReachesTheHost) {
  std::vector<std::string> args = GetParam().options;
  args.push_back(bin(GetParam().program[0]));
  args.insert(args.end(), GetParam().program.begin() + 1, GetParam().program.end());
  const CommandResult result = run_vorlan(args);
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
}

// The root starts "host_status 7", waits for it and prints both answers: "exec 2 wait 7" when
// nothing interferes. A failed exec gives -1 twice, and a failed wait changes just the second
// number.
const std::vector<std::string> spawn_7{"host_family", "spawn", "host_status", "7"};

// The lists show that order does not matter ("2,1" still hits the first exec) and that a repeated
// option adds to the earlier one ("5" and then "1"). The pid rows count the caller, pid 1, not the
// child. With --dir elsewhere the root still runs, since it is given by path, but its child is not
// found.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandOption,
    ::testing::Values(
        OptionCase{"max_procs", {"--max-procs", "1"}, spawn_7, "exec -1 wait -1\n", 0},
        OptionCase{"threads", {"--threads", "2"}, spawn_7, "exec 2 wait 7\n", 0},
        OptionCase{"fail_exec", {"--fail-exec", "2,1"}, spawn_7, "exec -1 wait -1\n", 0},
        OptionCase{"fail_exec_repeated", {"--fail-exec", "5", "--fail-exec", "1"}, spawn_7, "exec -1 wait -1\n", 0},
        OptionCase{"fail_exec_pid", {"--fail-exec-pid", "1"}, spawn_7, "exec -1 wait -1\n", 0},
        OptionCase{"fail_wait", {"--fail-wait", "1"}, spawn_7, "exec 2 wait -1\n", 0},
        OptionCase{"fail_wait_pid", {"--fail-wait-pid", "3,1"}, spawn_7, "exec 2 wait -1\n", 0},
        OptionCase{"short_write", {"--short-write", "2"}, {"host_calls", "write"}, "hear", 0},
        OptionCase{"refuse_write", {"--refuse-write"}, {"host_calls", "write"}, "", 0},
        OptionCase{"return_from_exit", {"--return-from-exit"}, {"host_calls", "exit_raw"}, "exit came back 0\n", 0},
        OptionCase{"dir", {"--dir", HOST_FIXTURE_DIR}, spawn_7, "exec -1 wait -1\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The answer rows print an address that this test cannot know.
TEST(CommandOption, AnswerMakesABooleanTrue) {
  // The service can be given by name or by number. 256 is true although its low byte is zero.
  for (const char *answer : {"create=256", "4=256"}) {
    SCOPED_TRACE(answer);
    const CommandResult result = run_vorlan({"--answer", answer, bin("host_calls"), "create"});
    // Only the end of the line is compared: the last argument word and the converted answer.
    EXPECT_THAT(result.out, ::testing::EndsWith(" 0x00002233 result true\n"));
  }
}

TEST(CommandOption, ReturnFromHaltReachesTheAbortReport) {
  const CommandResult result = run_vorlan({"--return-from-halt", bin("host_calls"), "halt"});
  EXPECT_THAT(result.out, HasSubstr(" in halt(): executed an unreachable statement\n"));
  // The code comes from the root's abort, which ends it with status 1, not from the host.
  EXPECT_EQ(result.exit_code, 1);
}

// A number on the command line is taken whole and within its range, or
// refused naming the option: by vorlan with 125, and by treespawner-judge,
// for the options it takes, with its own 2 and the same words.
struct NumberCase {
  // The option's name without its dashes, which the tests add and the failure text prints.
  std::string option;
  std::string text;
};

struct TakenNumber {
  std::string option;
  std::string text;
  std::string out;  // the console of spawn_7
};

// gtest finds PrintTo by its argument's type and uses it to show a parameter; without it a failing
// row would be shown as raw bytes.
void PrintTo(const NumberCase &c, std::ostream *out) { *out << "--" << c.option << " '" << c.text << "'"; }
void PrintTo(const TakenNumber &c, std::ostream *out) { *out << "--" << c.option << " '" << c.text << "'"; }

// Holds for the options in the two number tables below; the judge has neither of these two and
// takes the others.
bool judge_takes(const std::string &option) {
  return option != "answer" && option != "short-write";
}

CommandResult judge(const std::vector<std::string> &args) {
  return run_command(build_command("treespawner-judge"), args);
}

class BadNumber : public ::testing::TestWithParam<NumberCase> {};

// The message must name the option and quote the text unchanged, even when it is empty or starts
// with a space. The program would end with 3, so 125 also shows that it did not run.
TEST_P(BadNumber, IsRefusedNamingTheOption) {
  const NumberCase &c = GetParam();
  const CommandResult result = run_vorlan({"--" + c.option, c.text, bin("host_status"), "3"});
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, ::testing::StartsWith("vorlan: --" + c.option + ": not "));
  EXPECT_THAT(result.err, ::testing::EndsWith(": '" + c.text + "'\n"));
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  if (!judge_takes(c.option)) return;
  const CommandResult judged = judge({"--" + c.option, c.text, "x", "1", "1"});
  EXPECT_EQ(judged.exit_code, 2);
  EXPECT_EQ(judged.out, "");
  // Drops vorlan's own prefix and puts the judge's in its place; everything after it must be the
  // same to the last character.
  EXPECT_EQ(judged.err, "treespawner-judge: " + result.err.substr(std::string("vorlan: ").size()));
}

// Many rows are numbers that a careless conversion would accept: 4294967297 is 1 when cut to 32
// bits, 17179869184G is 2^64 bytes and wraps to 0, -4294967295 wraps to 1. 2147483648 is one past
// the largest signed 32-bit value. 1e400 and 1e-400 leave the range of a double at either end.
// Others are valid only in part, as in 5abc, or have an empty item in a list, as in "1,,2".
INSTANTIATE_TEST_SUITE_P(
    Numbers, BadNumber,
    ::testing::Values(
        NumberCase{"max-procs", ""}, NumberCase{"max-procs", "0"}, NumberCase{"max-procs", "-1"},
        NumberCase{"max-procs", "2147483648"}, NumberCase{"max-procs", "4294967297"},
        NumberCase{"max-procs", "99999999999999999999"}, NumberCase{"max-procs", "5abc"},
        NumberCase{"max-procs", "+5"}, NumberCase{"max-procs", " 5"}, NumberCase{"max-procs", "0x10"},
        NumberCase{"max-procs", "1e3"},
        NumberCase{"timeout", ""}, NumberCase{"timeout", "0"}, NumberCase{"timeout", "-1"},
        NumberCase{"timeout", "5abc"}, NumberCase{"timeout", "inf"}, NumberCase{"timeout", "-inf"},
        NumberCase{"timeout", "nan"}, NumberCase{"timeout", "1e400"}, NumberCase{"timeout", "1e-400"},
        NumberCase{"timeout", "0x10"}, NumberCase{"timeout", " 1"}, NumberCase{"timeout", "1,5"},
        NumberCase{"threads", "-1"}, NumberCase{"threads", "1025"}, NumberCase{"threads", "4294967296"},
        NumberCase{"threads", "2.5"},
        NumberCase{"memory", "0"}, NumberCase{"memory", "0K"}, NumberCase{"memory", "5X"},
        NumberCase{"memory", "K"}, NumberCase{"memory", "1KB"}, NumberCase{"memory", "1g"},
        NumberCase{"memory", "-1"}, NumberCase{"memory", "1.5G"}, NumberCase{"memory", "1 G"},
        NumberCase{"memory", "17179869184G"}, NumberCase{"memory", "18446744073709551616"},
        NumberCase{"fail-exec", "0"}, NumberCase{"fail-exec", "1,,2"}, NumberCase{"fail-exec", ",1"},
        NumberCase{"fail-exec", "1,"}, NumberCase{"fail-exec", "-1"},
        NumberCase{"fail-exec", "18446744073709551616"}, NumberCase{"fail-exec", "first"},
        NumberCase{"fail-exec-pid", "0"}, NumberCase{"fail-exec-pid", "2147483648"},
        NumberCase{"fail-exec-pid", "1,x"},
        NumberCase{"fail-wait", "0"}, NumberCase{"fail-wait", "2,"},
        NumberCase{"fail-wait-pid", "0"}, NumberCase{"fail-wait-pid", "-3"},
        NumberCase{"answer", "create=--5"}, NumberCase{"answer", "create=-4294967295"},
        NumberCase{"answer", "create=4294967296"}, NumberCase{"answer", "create=-2147483649"},
        NumberCase{"answer", "create=0x100000000"}, NumberCase{"answer", "create=-0x1"},
        NumberCase{"answer", "create="}, NumberCase{"answer", "create=5abc"}, NumberCase{"answer", "20=1"},
        NumberCase{"answer", "-1=1"}, NumberCase{"answer", "nosuch=1"}, NumberCase{"answer", "create"},
        NumberCase{"short-write", "-1"}, NumberCase{"short-write", "4294967296"},
        NumberCase{"short-write", "x"}));

class GoodNumber : public ::testing::TestWithParam<TakenNumber> {};

// Exit code 0 alone would not show that the value was used, so the console is compared too; for
// the judge, a clean run is enough.
TEST_P(GoodNumber, IsTaken) {
  const TakenNumber &c = GetParam();
  std::vector<std::string> args{"--" + c.option, c.text, bin(spawn_7[0])};
  args.insert(args.end(), spawn_7.begin() + 1, spawn_7.end());
  const CommandResult result = run_vorlan(args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  if (!judge_takes(c.option)) return;
  const CommandResult judged = judge({"--" + c.option, c.text, "x", "2", "1"});
  EXPECT_EQ(judged.exit_code, 0) << judged.out << judged.err;
  EXPECT_EQ(judged.err, "");
}

// The three outcomes a row can expect. With --max-procs 1 the root takes the only place and exec
// fails. Failing exec number 18446744073709551615, the largest 64-bit value, is accepted but
// changes nothing, because this run makes only one.
const std::string exec_2 = "exec 2 wait 7\n", exec_fails = "exec -1 wait -1\n", wait_fails = "exec 2 wait -1\n";

// The timeouts too long for the clock to count are no deadline at all.
INSTANTIATE_TEST_SUITE_P(
    Numbers, GoodNumber,
    ::testing::Values(
        TakenNumber{"max-procs", "1", exec_fails}, TakenNumber{"max-procs", "2147483647", exec_2},
        TakenNumber{"max-procs", "02", exec_2},
        TakenNumber{"memory", "1G", exec_2},
        TakenNumber{"memory", "2048M", exec_2}, TakenNumber{"memory", "4194304K", exec_2},
        TakenNumber{"memory", "1073741824", exec_2},
        TakenNumber{"timeout", "60", exec_2}, TakenNumber{"timeout", "6e1", exec_2},
        TakenNumber{"timeout", "12.5", exec_2}, TakenNumber{"timeout", "1e20", exec_2},
        TakenNumber{"timeout", "1.7976931348623157e308", exec_2},
        TakenNumber{"threads", "0", exec_2}, TakenNumber{"threads", "1", exec_2},
        TakenNumber{"threads", "64", exec_2},
        TakenNumber{"fail-exec", "1", exec_fails}, TakenNumber{"fail-exec", "18446744073709551615", exec_2},
        TakenNumber{"fail-exec-pid", "1", exec_fails}, TakenNumber{"fail-exec-pid", "2147483647", exec_2},
        TakenNumber{"fail-wait", "1", wait_fails}, TakenNumber{"fail-wait", "18446744073709551615", exec_2},
        TakenNumber{"fail-wait-pid", "1", wait_fails}, TakenNumber{"fail-wait-pid", "2147483647", exec_2},
        TakenNumber{"answer", "create=0xffffffff", exec_2},
        TakenNumber{"short-write", "4294967295", exec_2}));

// The word reaches the program as written: the trace shows the answer.
TEST(CommandOption, AnswerWordIsTheOneWritten) {
  // Signed and unsigned spellings of the same 32 bits give the same word: 4294967295, 0xffffffff
  // and -1 all arrive as -1, and 2147483648 as the smallest signed value.
  const std::vector<std::pair<std::string, std::int32_t>> words{
      {"create=0", 0},
      {"create=-1", -1},
      {"create=4294967295", -1},
      {"create=0xffffffff", -1},
      {"create=-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"create=2147483648", std::numeric_limits<std::int32_t>::min()},
      {"4=0x7FFFFFFF", std::numeric_limits<std::int32_t>::max()}};
  for (const auto &[answer, word] : words) {
    SCOPED_TRACE(answer);
    ScratchDir scratch;
    const auto trace_path = scratch / "trace.jsonl";
    const CommandResult result =
        run_vorlan({"--answer", answer, "--trace", trace_path.string(), bin("host_calls"), "create"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::ifstream trace(trace_path);
    std::vector<std::int32_t> answers;
    for (std::string line; std::getline(trace, line);) {
      const auto call = nlohmann::json::parse(line);
      // The trace also holds the program's other calls, such as the write of its report, so only
      // create is collected.
      if (call.at("service") == "create") answers.push_back(call.at("answer").get<std::int32_t>());
    }
    // Comparing with a list of one also fails when create was called twice or not at all.
    EXPECT_EQ(answers, std::vector<std::int32_t>{word});
  }
}

// Through the library too: a timeout beyond what the clock can count from
// now, infinity included, is no deadline; one just within it is a deadline
// far away.  The program keeps the CPU busy a while, so that a deadline
// taken as past ends it.
TEST(Timeout, TooFarToCountIsNoDeadline) {
  // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds. 4e9 fits with room to spare and
  // 9.2e9 lies just below that end before the present time is added, while 1e20 and more cannot be
  // counted.
  for (double timeout : {4e9, 9.2e9, 1e20, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    Options options = testing::program("host_family", {"busy"});
    options.timeout = timeout;
    const RunResult result = run(options);
    EXPECT_EQ(result.error, "");
    // Checked apart from the exit code, so that a deadline wrongly taken as past is reported as
    // such.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.console, "busy done\n");
  }
}

// Own copies of the programs in a fresh directory. Processes are counted by the directory they run
// from, so this keeps those of other tests, running from the build, out of the count.
struct Copies {
  ScratchDir dir;
  Copies() {
    for (const char *name : {"host_family", "host_spin"}) dir.copy(bin(name), name);
  }
};

// From the command line the processes put small writes on standard output
// themselves; a buffer they cannot wholly read still puts nothing out.
TEST(StandardOutput, AWriteFromAPartlyUnreadableBufferPutsNothingOut) {
  for (const char *kind : {"write_null", "write_into_code", "write_out_of_code", "write_stack_tail"}) {
    SCOPED_TRACE(kind);
    const CommandResult result = run_vorlan({bin("host_family"), "spawn", "host_fault", kind});
    EXPECT_EQ(result.exit_code, 0);
    // The root's line alone: a single byte from the child's refused buffer would stand in front of
    // it. The child ends with -1, which the root reports from its wait.
    EXPECT_EQ(result.out, "exec 2 wait -1\n");
  }
}

// The console is the only file a running program has open, and only there:
// the root, and a child on a worker started later (whose file table holds
// every worker's doorbell), with each worker started at once or as needed.
TEST(StandardOutput, IsTheOnlyFileARunningProgramHasOpen) {
  struct Case {
    const char *name;
    std::string threads;  // --threads
    std::vector<std::string> program;  // in the copies' directory, and its words
    // How many processes must run from the copies' directory before the open files are looked at;
    // with a child the parent counts as well.
    std::size_t processes;
  };
  for (const Case &c : {Case{"root", "0", {"host_spin"}, 1}, Case{"child", "0", {"host_family", "spawn", "host_spin"}, 2},
                        Case{"child_of_sixteen", "16", {"host_family", "spawn", "host_spin"}, 2}}) {
    SCOPED_TRACE(c.name);
    Copies copies;
    // The timeout bounds the run, so the waitpid below comes back without a kill. The host's
    // output goes to /dev/null, which is what descriptor 1 must then point to.
    std::vector<std::string> args{"--timeout", "2", "--threads", c.threads, (copies.dir / c.program[0]).string()};
    args.insert(args.end(), c.program.begin() + 1, c.program.end());
    const pid_t host = testing::start_vorlan(args);
    const bool started = testing::wait_for_process_count(copies.dir.path(), c.processes, 10);
    std::vector<std::string> open_files;
    // When the processes did not appear in time the list is empty and nothing is read from /proc;
    // the failure is reported after the host is reaped.
    for (const pid_t pid : started ? testing::processes_running_from(copies.dir.path()) : std::vector<pid_t>{}) {
      // The waiting parent host_family is passed over. The kernel ends comm with a newline, hence
      // the one in the comparison.
      if (file_text("/proc/" + std::to_string(pid) + "/comm") != "host_spin\n") continue;
      for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open_files.push_back(entry.path().filename().string() + " " +
                             std::filesystem::read_symlink(entry.path()).string());
    }
    int status = 0;
    waitpid(host, &status, 0);
    // Asserted only after waitpid, because leaving the test earlier would leave the host unreaped.
    ASSERT_TRUE(started);
    // Exactly one entry, descriptor 1: an inherited doorbell, or standard input or error left
    // open, would show up as another.
    EXPECT_THAT(open_files, ::testing::ElementsAre("1 /dev/null"));
  }
}

TEST(Timeout, Exits124AndLeavesNoProcess) {
  Copies copies;
  const CommandResult result = run_vorlan({"--timeout", "1", (copies.dir / "host_spin").string(), "3"});
  // 124 is the host's code for a run cut off by its timeout, distinct from the 125 for one that
  // could not start.
  EXPECT_EQ(result.exit_code, 124);
  // Allows five seconds, because a killed process can stay visible for a moment after the host has
  // ended.
  EXPECT_TRUE(testing::wait_for_process_count(copies.dir.path(), 0, 5));
}

TEST(KilledHost, LeavesNoProcessBehind) {
  Copies copies;
  const pid_t host = testing::start_vorlan({(copies.dir / "host_family").string(), "spawn", "host_spin", "3"});
  // Waits until all five processes are up, so that the kill hits a complete tree and not one still
  // being built.
  const bool all_started = testing::wait_for_process_count(copies.dir.path(), 5, 30);
  // SIGKILL cannot be caught, so the host gets no chance to clean up; its processes have to go
  // without its help. It is sent even when the tree did not come up, and the assertion follows
  // after the reaping.
  kill(host, SIGKILL);
  int status = 0;
  waitpid(host, &status, 0);
  ASSERT_TRUE(all_started) << testing::processes_running_from(copies.dir.path()).size() << " processes seen";
  EXPECT_TRUE(testing::wait_for_process_count(copies.dir.path(), 0, 5))
      << testing::processes_running_from(copies.dir.path()).size() << " processes left";
}

// Linux maps no code from a file system mounted noexec: such an image is
// refused before it starts, not a fault once started.  The mount lives in
// a mount namespace of the script's own.
TEST(NoexecFileSystem, ItsImagesAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  ScratchDir scratch;
  const auto mount_point = scratch / "noexec";
  std::filesystem::create_directory(mount_point);
  const std::string vorlan = testing::vorlan_command().string();
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before the shell reads it. Private propagation keeps the tmpfs from showing outside the
  // namespace. "mounted" is printed only if both mount commands succeeded.
  std::ofstream(scratch / "script.sh")
      << "mount --make-rprivate / && mount -t tmpfs -o noexec vorlan-test '" << mount_point.string() << "' || exit\n"
      << "echo mounted\n"
      << "cp '" << bin("host_status") << "' '" << mount_point.string() << "/'\n"
      << "'" << vorlan << "' '" << mount_point.string() << "/host_status' 2>&1; echo \"root $?\"\n"
      << "'" << vorlan << "' --dir '" << mount_point.string() << "' '" << bin("host_family")
      << "' spawn host_status 3; echo \"child $?\"\n";
  // The deleter pclose also waits for the shell, on each way out of the test, including the skip
  // below.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(
      popen(("unshare -m sh '" + (scratch / "script.sh").string() + "' 2>&1").c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  // Without the marker the mount itself failed, as it can inside a container, and nothing was
  // learned about vorlan; so the test is skipped and not failed.
  if (output.find("mounted\n") == std::string::npos) GTEST_SKIP() << "cannot mount here: " << output;
  // "mounted noexec" is here the end of vorlan's own message, joined to the output by 2>&1; the
  // root image is refused with 125.
  EXPECT_THAT(output, HasSubstr("mounted noexec\nroot 125\n"));
  // Here the root comes from the build and runs; only its child lies on the noexec mount. The
  // refusal reaches the program as a failed exec, and the root still ends with 0.
  EXPECT_THAT(output, HasSubstr("exec -1 wait -1\nchild 0\n"));
}

}  // namespace
}  // namespace vorlan
