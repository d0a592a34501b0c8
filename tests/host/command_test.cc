// The command line: exit status, standard output and error, the report, the
// trace and the summary, the test facilities' options, and a host killed
// while its processes run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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
using testing::CommandResult;
using testing::run_vorlan;
using testing::ScratchDir;

static std::string bin(const std::string &name) { return testing::bin_dir() + "/" + name; }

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
  EXPECT_EQ(result.out, "argc 2\n[host_args]\n[a]\nnull\nfp zero\nexec 2 wait 0\n");
  EXPECT_EQ(result.err, "");
}

// Words after the program are its own, however much they look like options.
TEST(StandardOutput, WordsAfterTheProgramAreItsArguments) {
  for (const std::vector<std::string> &prefix : {std::vector<std::string>{}, std::vector<std::string>{"--"}}) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {bin("host_family"), "spawn", "host_args", "--summary", "--max-procs"});
    const CommandResult result = run_vorlan(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "argc 3\n[host_args]\n[--summary]\n[--max-procs]\nnull\nfp zero\nexec 2 wait 0\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(StandardOutput, KeepsEachWriteWholeOnAPipe) {
  const CommandResult result = run_vorlan({bin("host_family"), "writers", "6", "30", "3000"});
  EXPECT_EQ(result.exit_code, 0);
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 6u * 30 + 1);
  EXPECT_EQ(lines.back(), "writers failed 0");
  for (std::size_t i = 0; i + 1 < lines.size(); i++) {
    std::istringstream words(lines[i]);
    std::string w;
    int writer = -1, number = -1;
    words >> w >> writer >> number;
    std::string expected = "w " + std::to_string(writer) + " " + std::to_string(number) + " ";
    expected.resize(2999, static_cast<char>('a' + writer % 26));
    ASSERT_EQ(lines[i], expected) << "line " << i;
  }
}

class CannotRun : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CannotRun, Exits125WithAOneLineReason) {
  const CommandResult result = run_vorlan(GetParam());
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  EXPECT_THAT(result.err, ::testing::EndsWith("\n"));
}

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

TEST(Help, ListsEveryOption) {
  const CommandResult result = run_vorlan({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char *option : {"--dir", "--max-procs", "--timeout", "--report", "--trace", "--summary",
                             "--threads", "--help", "--fail-exec", "--fail-exec-pid", "--fail-wait",
                             "--fail-wait-pid", "--answer", "--short-write", "--refuse-write",
                             "--return-from-halt", "--return-from-exit"})
    EXPECT_THAT(result.out + result.err, HasSubstr(option));
}

TEST(Report, ShowsEveryProcess) {
  ScratchDir scratch;
  const auto path = scratch / "report.json";
  const CommandResult result =
      run_vorlan({"--report", path.string(), bin("host_family"), "spawn", "host_status", "7"});
  ASSERT_EQ(result.exit_code, 0);
  std::ifstream in(path);
  const auto report = nlohmann::json::parse(in);
  const auto &processes = report.at("processes");
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0].at("pid"), 1);
  EXPECT_EQ(processes[0].at("parent"), 0);
  EXPECT_EQ(processes[0].at("status"), 0);
  EXPECT_EQ(processes[1].at("pid"), 2);
  EXPECT_EQ(processes[1].at("parent"), 1);
  EXPECT_EQ(processes[1].at("command_line"), "host_status 7");
  EXPECT_EQ(processes[1].at("status"), 7);
  EXPECT_LE(processes[1].at("start").get<double>(), processes[1].at("end").get<double>());
}

TEST(Report, ShowsHowAFaultEnded) {
  ScratchDir scratch;
  const auto path = scratch / "report.json";
  run_vorlan({"--report", path.string(), bin("host_fault"), "invalid"});
  std::ifstream in(path);
  const auto report = nlohmann::json::parse(in);
  ASSERT_EQ(report.at("processes").size(), 1u);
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
  std::multiset<std::pair<int, std::string>> calls;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    const auto call = nlohmann::json::parse(line);
    const std::string service = call.at("service");
    calls.insert({call.at("pid").get<int>(), service});
    if (service == "write") {
      EXPECT_EQ(call.at("number"), 9);
      EXPECT_EQ(call.at("args").size(), 3u);
      EXPECT_EQ(call.at("bytes"), 14);
      EXPECT_EQ(call.at("answer"), 14);
    } else if (service == "exit" && call.at("pid") == 2) {
      EXPECT_EQ(call.at("number"), 1);
      EXPECT_EQ(call.at("args"), nlohmann::json::array({7}));
    }
  }
  const std::multiset<std::pair<int, std::string>> expected{{1, "exec"}, {1, "wait"}, {1, "write"},
                                                            {1, "exit"}, {2, "exit"}};
  EXPECT_EQ(calls, expected);
}

TEST(Summary, IsTheLastLineOfStandardError) {
  CommandResult result = run_vorlan({"--summary", bin("host_family"), "spawn", "host_status", "0"});
  EXPECT_EQ(result.out, "exec 2 wait 0\n");
  ASSERT_FALSE(lines_of(result.err).empty());
  EXPECT_TRUE(std::regex_match(lines_of(result.err).back(),
                               std::regex(R"(vorlan: 2 processes; all exited 0; root exited 0; [0-9.]+ s)")))
      << result.err;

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

TEST_P(CommandOption, ReachesTheHost) {
  std::vector<std::string> args = GetParam().options;
  args.push_back(bin(GetParam().program[0]));
  args.insert(args.end(), GetParam().program.begin() + 1, GetParam().program.end());
  const CommandResult result = run_vorlan(args);
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
}

const std::vector<std::string> spawn_7{"host_family", "spawn", "host_status", "7"};

INSTANTIATE_TEST_SUITE_P(
    Options, CommandOption,
    ::testing::Values(
        OptionCase{"max_procs", {"--max-procs", "1"}, spawn_7, "exec -1 wait -1\n", 0},
        OptionCase{"threads", {"--threads", "2"}, spawn_7, "exec 2 wait 7\n", 0},
        OptionCase{"fail_exec", {"--fail-exec", "2,1"}, spawn_7, "exec -1 wait -1\n", 0},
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
  for (const char *answer : {"create=256", "4=256"}) {
    SCOPED_TRACE(answer);
    const CommandResult result = run_vorlan({"--answer", answer, bin("host_calls"), "create"});
    EXPECT_THAT(result.out, ::testing::EndsWith(" 0x00002233 result true\n"));
  }
}

TEST(CommandOption, ReturnFromHaltReachesTheAbortReport) {
  const CommandResult result = run_vorlan({"--return-from-halt", bin("host_calls"), "halt"});
  EXPECT_THAT(result.out, HasSubstr(" in halt(): executed an unreachable statement\n"));
  EXPECT_EQ(result.exit_code, 1);
}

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
    EXPECT_EQ(result.out, "exec 2 wait -1\n");
  }
}

// The console is the only file a running program has open, and only there.
TEST(StandardOutput, IsTheOnlyFileARunningProgramHasOpen) {
  Copies copies;
  const pid_t host = testing::start_vorlan({"--timeout", "2", (copies.dir / "host_spin").string()});
  const bool started = testing::wait_for_process_count(copies.dir.path(), 1, 10);
  std::vector<std::string> open_files;
  if (started) {
    const pid_t pid = testing::processes_running_from(copies.dir.path()).at(0);
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      open_files.push_back(entry.path().filename().string() + " " +
                           std::filesystem::read_symlink(entry.path()).string());
  }
  int status = 0;
  waitpid(host, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_THAT(open_files, ::testing::ElementsAre("1 /dev/null"));
}

TEST(Timeout, Exits124AndLeavesNoProcess) {
  Copies copies;
  const CommandResult result = run_vorlan({"--timeout", "1", (copies.dir / "host_spin").string(), "3"});
  EXPECT_EQ(result.exit_code, 124);
  EXPECT_TRUE(testing::wait_for_process_count(copies.dir.path(), 0, 5));
}

TEST(KilledHost, LeavesNoProcessBehind) {
  Copies copies;
  const pid_t host = testing::start_vorlan({(copies.dir / "host_family").string(), "spawn", "host_spin", "3"});
  const bool all_started = testing::wait_for_process_count(copies.dir.path(), 5, 30);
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
  std::ofstream(scratch / "script.sh")
      << "mount --make-rprivate / && mount -t tmpfs -o noexec vorlan-test '" << mount_point.string() << "' || exit\n"
      << "echo mounted\n"
      << "cp '" << bin("host_status") << "' '" << mount_point.string() << "/'\n"
      << "'" << vorlan << "' '" << mount_point.string() << "/host_status' 2>&1; echo \"root $?\"\n"
      << "'" << vorlan << "' --dir '" << mount_point.string() << "' '" << bin("host_family")
      << "' spawn host_status 3; echo \"child $?\"\n";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(
      popen(("unshare -m sh '" + (scratch / "script.sh").string() + "' 2>&1").c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  if (output.find("mounted\n") == std::string::npos) GTEST_SKIP() << "cannot mount here: " << output;
  EXPECT_THAT(output, HasSubstr("mounted noexec\nroot 125\n"));
  EXPECT_THAT(output, HasSubstr("exec -1 wait -1\nchild 0\n"));
}

}  // namespace
}  // namespace vorlan
