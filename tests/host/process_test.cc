// exec and wait: pids, statuses, refusals, the process limit, children that
// outlive their parent, the shared console, halt and the timeout, the
// caller's thread, which a run leaves asleep, and what a running process
// shows of itself in /proc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "harness.h"
#include "leftovers.h"
#include "loader/layout.h"
#include "program_directory.h"
#include "scratch_dir.h"

namespace vorlan {
namespace {

using testing::program;
using testing::root;
using testing::ScratchDir;
// The host's own, which the fixture of that name below hides.
using Programs = ProgramDirectory;

static std::string bin(const std::string &name) { return testing::bin_dir() + "/" + name; }

class WaitStatus : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(WaitStatus, AnswersTheChildsWholeStatus) {
  const std::string status = std::to_string(GetParam());
  const RunResult result = run(program("host_family", {"spawn", "host_status", status}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, "exec 2 wait " + status + "\n");
  ASSERT_EQ(result.processes.size(), 2u);
  const ProcessRecord &child = result.processes[1];
  EXPECT_EQ(child.pid, 2);
  EXPECT_EQ(child.parent, 1);
  EXPECT_EQ(child.command_line, "host_status " + status);
  EXPECT_EQ(child.ending, Ending::exit);
  EXPECT_EQ(child.status, GetParam());
  EXPECT_EQ(root(result).parent, 0);
  EXPECT_EQ(root(result).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WaitStatus, ::testing::Values(0, 1, -1, 255, 256, INT32_MIN, INT32_MAX));

struct FamilyCase {
  const char *name;
  std::vector<std::string> args;  // host_family's
  Faults faults;
  std::string console;
  std::size_t processes;
};

class Family : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Family, ExecAndWaitAnswer) {
  const FamilyCase &row = GetParam();
  Options options = program("host_family", row.args);
  options.faults = row.faults;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, row.console);
  EXPECT_EQ(result.processes.size(), row.processes);
  for (std::size_t i = 0; i < result.processes.size(); i++) {
    SCOPED_TRACE("pid " + std::to_string(i + 1));
    EXPECT_EQ(result.processes[i].pid, static_cast<int>(i + 1));
    EXPECT_EQ(result.processes[i].ending, Ending::exit);
  }
  EXPECT_EQ(result.exit_code, 0);
}

static Faults failing(std::set<std::uint64_t> exec_calls, std::set<int> exec_pids,
                      std::set<std::uint64_t> wait_calls = {}, std::set<int> wait_pids = {}) {
  Faults faults;
  faults.fail_exec_calls = std::move(exec_calls);
  faults.fail_exec_pids = std::move(exec_pids);
  faults.fail_wait_calls = std::move(wait_calls);
  faults.fail_wait_pids = std::move(wait_pids);
  return faults;
}

const std::vector<std::string> spawn_7{"spawn", "host_status", "7"};
const std::vector<std::string> spawn_spawn_7{"spawn", "host_family", "spawn", "host_status", "7"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Family,
    ::testing::Values(
        FamilyCase{"twice", {"twice"}, {}, "exec 2 wait 3 then -1\n", 2},
        // The child starts pid 3; 1, 0, -5, 99 and 3 are not the root's children.
        FamilyCase{"others", {"others"}, {}, "exec 3 wait 0\nothers -1 -1 -1 -1 -1 child 0\n", 3},
        FamilyCase{"late", {"late"}, {}, "exec 2 wait 5\n", 2},
        FamilyCase{"grandchild", spawn_spawn_7, {}, "exec 3 wait 7\nexec 2 wait 0\n", 3},
        FamilyCase{"failed_exec_by_order", spawn_7, failing({1}, {}), "exec -1 wait -1\n", 1},
        FamilyCase{"failed_exec_by_pid", spawn_7, failing({}, {1}), "exec -1 wait -1\n", 1},
        FamilyCase{"second_exec_fails", spawn_spawn_7, failing({2}, {}), "exec -1 wait -1\nexec 2 wait 0\n", 2},
        FamilyCase{"childs_exec_fails", spawn_spawn_7, failing({}, {2}), "exec -1 wait -1\nexec 2 wait 0\n", 2},
        FamilyCase{"other_pid_fails", spawn_7, failing({}, {2}), "exec 2 wait 7\n", 2},
        FamilyCase{"failed_wait_by_order", spawn_7, failing({}, {}, {1}), "exec 2 wait -1\n", 2},
        FamilyCase{"failed_wait_by_pid", spawn_7, failing({}, {}, {}, {1}), "exec 2 wait -1\n", 2}),
    [](const auto &info) { return std::string(info.param.name); });

struct LimitCase {
  const char *name;
  unsigned max_procs;
  std::vector<std::string> args;
  std::string console;
  std::size_t processes;
};

class ProcessLimit : public ::testing::TestWithParam<LimitCase> {};

// Ancestors wait, so each link of a chain stays alive until the end.
TEST_P(ProcessLimit, RefusesExecBeyondIt) {
  Options options = program("host_family", GetParam().args);
  options.max_procs = GetParam().max_procs;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, GetParam().console);
  EXPECT_EQ(result.processes.size(), GetParam().processes);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ProcessLimit,
    ::testing::Values(LimitCase{"root_alone", 1, {"spawn", "host_status", "0"}, "exec -1 wait -1\n", 1},
                      LimitCase{"chain", 3, {"chain", "4"},
                                "chain 2 exec -1 wait -1\nchain 3 exec 3 wait 0\nchain 4 exec 2 wait 0\n", 3},
                      // Ended processes leave room for new ones.
                      LimitCase{"one_after_another", 2, {"sequential", "3"},
                                "exec 2 wait 0\nexec 3 wait 0\nexec 4 wait 0\n", 4}),
    [](const auto &info) { return std::string(info.param.name); });

// A limit the live count cannot reach (it counts in an int) or none at all
// is refused before anything runs, not taken as "refuse every exec".
TEST(ProcessLimit, OutsideItsRangeIsRefused) {
  for (unsigned max_procs : {0u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(max_procs);
    Options options = program("host_family", {"spawn", "host_status", "0"});
    options.max_procs = max_procs;
    const RunResult result = run(options);
    EXPECT_EQ(result.error, "--max-procs must be 1 to 2147483647");
    EXPECT_EQ(result.exit_code, 125);
    EXPECT_TRUE(result.processes.empty());
  }
}

TEST(Orphan, RunsToItsEndAfterItsParent) {
  const RunResult result = run(program("host_family", {"orphan"}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, "busy done\n");
  ASSERT_EQ(result.processes.size(), 2u);
  EXPECT_EQ(root(result).ending, Ending::exit);
  EXPECT_EQ(result.processes[1].ending, Ending::exit);
  EXPECT_EQ(result.processes[1].status, 0);
  EXPECT_GT(result.processes[1].end, root(result).end);
  EXPECT_EQ(result.exit_code, 0);
}

// The caller's thread sleeps while a run goes on: children's ends, which
// Linux signals to the host, must not wake it one by one.
TEST(Run, LeavesTheCallersThreadAsleepWhileChildrenEnd) {
  constexpr int children = 500;
  auto sleeps = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  const long before = sleeps();
  const RunResult result = run(program("host_family", {"sequential", std::to_string(children)}));
  const long woken = sleeps() - before;
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.processes.size(), 1u + children);
  // A few waits for the workers to start and end, and one for the run.
  EXPECT_LT(woken, children / 4);
}

struct WritersCase {
  unsigned threads;
  int writers, lines, length;
};

class SharedConsole : public ::testing::TestWithParam<WritersCase> {};

// Every write reaches the console whole and in its writer's order.
TEST_P(SharedConsole, KeepsEachWriteInOnePiece) {
  const WritersCase &row = GetParam();
  Options options = program("host_family", {"writers", std::to_string(row.writers), std::to_string(row.lines),
                                            std::to_string(row.length)});
  options.threads = row.threads;
  options.keep_trace = false;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  const std::string last = "writers failed 0\n";
  ASSERT_GE(result.console.size(), last.size());
  EXPECT_EQ(result.console.substr(result.console.size() - last.size()), last);

  std::map<int, int> next_line;
  std::istringstream console(result.console.substr(0, result.console.size() - last.size()));
  std::string line;
  int seen = 0;
  while (std::getline(console, line) && !::testing::Test::HasFailure()) {
    std::istringstream words(line);
    std::string w;
    int writer = -1, number = -1;
    words >> w >> writer >> number;
    std::string expected = "w " + std::to_string(writer) + " " + std::to_string(number) + " ";
    expected.resize(static_cast<std::size_t>(row.length - 1), static_cast<char>('a' + writer % 26));
    EXPECT_EQ(line, expected);
    EXPECT_EQ(number, next_line[writer]++) << "writer " << writer;
    seen++;
  }
  EXPECT_EQ(seen, row.writers * row.lines);
  ASSERT_EQ(result.processes.size(), static_cast<std::size_t>(row.writers + 1));
  for (std::size_t i = 0; i < result.processes.size(); i++) EXPECT_EQ(result.processes[i].pid, static_cast<int>(i + 1));
}

INSTANTIATE_TEST_SUITE_P(Writers, SharedConsole,
                         ::testing::Values(WritersCase{0, 8, 100, 100}, WritersCase{1, 8, 50, 100},
                                           WritersCase{3, 4, 20, 3000}));

// Scratch copies of the programs, so that leftovers are found by their path.
struct ProgramCopies {
  ScratchDir dir;
  ProgramCopies() {
    for (const char *name : {"host_calls", "host_family", "host_spin", "host_status"}) dir.copy(bin(name), name);
  }
};

class Halt : public ::testing::TestWithParam<std::vector<std::string>> {};

// The root halting with spinning children, and a child halting while the
// root waits for it.
TEST_P(Halt, EndsEveryProcessAndTheRun) {
  ProgramCopies copies;
  Options options = program("host_family", GetParam());
  options.program = copies.dir / "host_family";
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(result.processes.size(), 2u);
  for (const auto &process : result.processes) {
    SCOPED_TRACE("pid " + std::to_string(process.pid));
    EXPECT_EQ(process.ending, Ending::halt);
    EXPECT_EQ(process.status, -1);
  }
  EXPECT_TRUE(testing::wait_for_process_count(copies.dir.path(), 0, 5));
}

INSTANTIATE_TEST_SUITE_P(Trees, Halt,
                         ::testing::Values(std::vector<std::string>{"halt", "3"},
                                           std::vector<std::string>{"spawn", "host_calls", "halt"}),
                         [](const auto &info) { return info.param[0]; });

class Timeout : public ::testing::TestWithParam<std::vector<std::string>> {};

// Spinning processes, and a root blocked in wait for one.
TEST_P(Timeout, EndsEveryProcessAndLeavesNoneBehind) {
  ProgramCopies copies;
  Options options = program(GetParam()[0], {GetParam().begin() + 1, GetParam().end()});
  options.program = copies.dir / GetParam()[0];
  options.timeout = 1;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, 124);
  EXPECT_GE(result.processes.size(), 2u);
  for (const auto &process : result.processes) {
    SCOPED_TRACE("pid " + std::to_string(process.pid));
    EXPECT_EQ(process.ending, Ending::timeout);
    EXPECT_EQ(process.status, -1);
  }
  EXPECT_TRUE(testing::wait_for_process_count(copies.dir.path(), 0, 5));
}

INSTANTIATE_TEST_SUITE_P(Trees, Timeout,
                         ::testing::Values(std::vector<std::string>{"host_spin", "3"},
                                           std::vector<std::string>{"host_family", "spawn", "host_spin", "0"}),
                         [](const auto &info) { return info.param[0]; });

// Images and files that must not start, by name in the program directory.
const std::vector<std::string> refused_names = {
    "subdir", "script", "elf64", "interp", "dynamic", "text", "empty", "truncated", "machine", "shared",
    "misaligned", "overlapping", "at_zero", "phentsize", "xnum", "fifo", "fifo_link", "device_link", "subdir_link"};

// A program directory holding a good program and everything that must not
// start; a copy of host_status also lies one level up, for "../".
class ProgramDirectory : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::filesystem::path dir = scratch / "programs";

  void SetUp() override {
    scratch.copy(bin("host_status"), "host_status");
    for (const char *name : {"host_family", "host_status"}) scratch.copy(bin(name), std::string("programs/") + name);
    scratch.copy(HOST_SOURCE_DIR "/fixture_script.sh", "programs/script");
    for (const char *name : {"elf64", "interp", "dynamic"})
      scratch.copy(std::string(HOST_FIXTURE_DIR "/") + name, std::string("programs/") + name);
    std::ofstream(dir / "text") << "not an image\n";
    std::ofstream(dir / "empty");
    std::filesystem::create_directory(dir / "subdir");
    write_altered_copy("truncated", [](std::string &image) { image.resize(200); });
    write_altered_copy("machine", [](std::string &image) { image[18] = 62; });  // EM_X86_64
    write_altered_copy("shared", [](std::string &image) { image[16] = 3; });    // ET_DYN
    // The first segment's file offset no longer matches its address within a
    // page, so Linux cannot map it: it would fail only after the old image is
    // gone.
    write_altered_copy("misaligned", [](std::string &image) {
      const auto phoff = static_cast<unsigned char>(image[28]) | static_cast<unsigned char>(image[29]) << 8;
      image[phoff + 4] = static_cast<char>(image[phoff + 4] + 16);
    });
    // The writable segment moved onto the code's first page.
    write_altered_copy("overlapping", [](std::string &image) {
      const auto phoff = static_cast<unsigned char>(image[28]) | static_cast<unsigned char>(image[29]) << 8;
      image.replace(phoff + 32 + 8, 4, image, phoff + 8, 4);
    });
    // The code at address 0, below what Linux lets a process map.
    write_altered_copy("at_zero", [](std::string &image) {
      const auto phoff = static_cast<unsigned char>(image[28]) | static_cast<unsigned char>(image[29]) << 8;
      image.replace(phoff + 8, 8, 8, '\0');
    });
    // Program header entries said to be 40 bytes long, not 32: a reader that
    // takes them as 32 finds the original headers.
    write_altered_copy("phentsize", [](std::string &image) { image[42] = 40; });
    // The count of program headers kept in the first section header (PN_XNUM),
    // which libelf follows and Linux does not.
    write_altered_copy("xnum", [](std::string &image) {
      const auto word = [&](std::size_t at) {
        return static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8 |
               static_cast<unsigned char>(image[at + 2]) << 16 | static_cast<unsigned>(static_cast<unsigned char>(image[at + 3])) << 24;
      };
      const unsigned shoff = word(32);
      image.replace(shoff + 28, 2, image, 44, 2);  // sh_info: the real count
      image.replace(shoff + 30, 2, 2, '\0');
      image.replace(44, 2, 2, '\xff');
    });
    // Files that are not regular, whose open could block or have effects,
    // and symlinks to them and to good images.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0700), 0);
    std::filesystem::create_symlink("fifo", dir / "fifo_link");
    std::filesystem::create_symlink("/dev/zero", dir / "device_link");
    std::filesystem::create_symlink("subdir", dir / "subdir_link");
    std::filesystem::create_symlink("host_status", dir / "status_link");
    std::filesystem::create_symlink("../host_status", dir / "outside_link");
    for (const auto &entry : std::filesystem::directory_iterator(dir))
      if (!entry.is_symlink())
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
  }

  template <typename Alter>
  void write_altered_copy(const std::string &name, Alter alter) {
    std::ifstream in(bin("host_status"), std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    alter(image);
    std::ofstream(dir / name, std::ios::binary) << image;
  }

  void expect_nothing_ran() {
    EXPECT_FALSE(std::filesystem::exists(dir / "script.ran"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elf64.ran"));
  }
};

TEST_F(ProgramDirectory, ExecStartsOnlyValidImagesNamedPlainly) {
  std::vector<std::string> refused = {"../host_status", (dir / "host_status").string(), "/bin/sh", "missing", ".",
                                      ".."};
  refused.insert(refused.end(), refused_names.begin(), refused_names.end());
  Options options = program("host_family", {"spawn", "host_status", "4"});
  options.program = dir / "host_family";
  RunResult result = run(options);
  EXPECT_EQ(result.console, "exec 2 wait 4\n");
  for (const auto &name : refused) {
    SCOPED_TRACE(name);
    options.args = {"spawn", name};
    result = run(options);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.console, "exec -1 wait -1\n");
    EXPECT_EQ(result.processes.size(), 1u);
    EXPECT_EQ(result.exit_code, 0);
  }
  expect_nothing_ran();
}

TEST_F(ProgramDirectory, RootMustBeAValidImage) {
  std::vector<std::string> refused = {"missing"};
  refused.insert(refused.end(), refused_names.begin(), refused_names.end());
  for (const auto &name : refused) {
    SCOPED_TRACE(name);
    Options options = program("host_status");
    options.program = dir / name;
    const RunResult result = run(options);
    EXPECT_EQ(result.exit_code, 125);
    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.console, "");
    for (const auto &process : result.processes) EXPECT_EQ(process.ending, Ending::not_started);
  }
  expect_nothing_ran();
}

// Symlinks to regular files run what they lead to, as a child and as the root.
TEST_F(ProgramDirectory, SymlinksToImagesRun) {
  Options options = program("host_family");
  options.program = dir / "host_family";
  for (const char *link : {"status_link", "outside_link"}) {
    SCOPED_TRACE(link);
    options.args = {"spawn", link, "4"};
    EXPECT_EQ(run(options).console, "exec 2 wait 4\n");
  }
  Options root = program("host_status", {"5"});
  root.program = dir / "status_link";
  EXPECT_EQ(run(root).exit_code, 5);
}

// The host finds out what a name is without opening it: opening a FIFO
// blocks or wakes its writer, and opening a device can act on it.
TEST_F(ProgramDirectory, OpensNoFifo) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (dir / "fifo").c_str(), IN_OPEN), 0);
  Options options = program("host_family");
  options.program = dir / "host_family";
  for (const char *name : {"fifo", "fifo_link"}) {
    SCOPED_TRACE(name);
    options.args = {"spawn", name};
    EXPECT_EQ(run(options).console, "exec -1 wait -1\n");
    Options root = program("host_status");
    root.program = dir / name;
    EXPECT_EQ(run(root).exit_code, 125);
  }
  inotify_event event;
  EXPECT_EQ(read(watch, &event, sizeof event), -1) << "the FIFO was opened";
  close(watch);
}

// A program changed between two execs of its name: the second runs what the
// name names then, or is refused as a first exec of it would be.  One worker
// serves both, which keeps the image open from the first.
TEST_F(ProgramDirectory, SecondExecRunsWhatTheNameNamesThen) {
  const std::filesystem::path next = dir / "next";
  const auto image_of = [](const std::string &name) {
    std::ifstream in(bin(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string ran_args = "argc 2\n[next]\n[4]\nnull\nfp zero\nexec 3 wait 0\n";
  const std::string refused = "exec -1 wait -1\n";
  const struct {
    const char *what;
    std::function<void()> change;
    std::string second;
  } cases[] = {
      {"unchanged", [] {}, "exec 3 wait 4\n"},
      {"renamed over",
       [&] {
         std::filesystem::copy_file(bin("host_args"), dir / "next.new");
         std::filesystem::rename(dir / "next.new", next);
       },
       ran_args},
      {"rewritten in place", [&] { std::ofstream(next, std::ios::binary | std::ios::trunc) << image_of("host_args"); },
       ran_args},
      {"a symlink to another image",
       [&] {
         std::filesystem::remove(next);
         std::filesystem::create_symlink("host_status.args", next);
       },
       ran_args},
      {"cut short in place", [&] { std::filesystem::resize_file(next, 200); }, refused},
      // Root reads it all the same.
      {"made unreadable", [&] { std::filesystem::permissions(next, std::filesystem::perms::none); },
       geteuid() == 0 ? "exec 3 wait 4\n" : refused},
      {"removed", [&] { std::filesystem::remove(next); }, refused},
      {"a FIFO now",
       [&] {
         std::filesystem::remove(next);
         ASSERT_EQ(mkfifo(next.c_str(), 0700), 0);
       },
       refused},
      {"a directory now",
       [&] {
         std::filesystem::remove(next);
         std::filesystem::create_directory(next);
       },
       refused},
  };
  scratch.copy(bin("host_args"), "programs/host_status.args");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(next);
    scratch.copy(bin("host_status"), "programs/next");
    Options options = program("host_family", {"again", "next", "4"});
    options.program = dir / "host_family";
    options.threads = 1;
    options.on_process_record = [&](const ProcessRecord &record) {
      if (record.pid == 2) c.change();
    };
    const RunResult result = run(options);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.console, "exec 2 wait 4\n" + c.second);
  }
  expect_nothing_ran();
}

// A child's exec sent to another worker brings the key of the file that its
// exec found there: a thread hands out the image it keeps for that key
// without a look, and for any other key looks at the name again.
TEST_F(ProgramDirectory, KeptImageGoesOutUnlookedOnlyForTheFileTheExecFound) {
  Programs programs(dir, false);
  const auto first = programs.open("host_status");
  ASSERT_TRUE(first.fd) << first.error;
  scratch.copy(bin("host_args"), "programs/host_status.new");
  std::filesystem::rename(dir / "host_status.new", dir / "host_status");
  EXPECT_EQ(programs.open("host_status", &first.key).fd, first.fd);
  struct stat now {};
  ASSERT_EQ(stat((dir / "host_status").c_str(), &now), 0);
  const auto found_now = Programs::file_key(now);
  const auto second = programs.open("host_status", &found_now);
  ASSERT_TRUE(second.fd) << second.error;
  EXPECT_NE(second.fd, first.fd);
  EXPECT_EQ(second.key, found_now);
  EXPECT_EQ(programs.open("host_status").fd, second.fd);
}

// Children come from the root's directory unless Options::dir names another.
TEST_F(ProgramDirectory, DirOptionNamesWhereChildrenAreFound) {
  ScratchDir alone;
  Options options = program("host_family", {"spawn", "host_args", "x"});
  options.program = alone.copy(bin("host_family"), "host_family");
  EXPECT_EQ(run(options).console, "exec -1 wait -1\n");
  options.dir = testing::bin_dir();
  EXPECT_EQ(run(options).console, "argc 2\n[host_args]\n[x]\nnull\nfp zero\nexec 2 wait 0\n");
  options.dir = dir;
  EXPECT_EQ(run(options).console, "exec -1 wait -1\n");
}

// The root's image, which its workers keep, runs again by its name only
// while the name names that very file: not when the children come from
// another directory that has a program of the same name (the exec served by
// the root's worker, or by the second one, which takes the root's child when
// it is up in time), nor once the file is replaced.
TEST_F(ProgramDirectory, RootsOwnNameRunsWhatTheNameNames) {
  ScratchDir alone;
  scratch.copy(bin("host_family"), "programs/middle");
  const std::string args_of = "argc 3\n[host_family]\n[spawn]\n[x]\nnull\nfp zero\n";
  const struct {
    const char *what;
    unsigned threads;
    std::vector<std::string> args;
    std::string console;
  } elsewhere[] = {
      {"by the root", 1, {"spawn", "host_family", "spawn", "x"}, args_of + "exec 2 wait 0\n"},
      {"by its child, on either worker", 2, {"spawn", "middle", "spawn", "host_family", "spawn", "x"},
       args_of + "exec 3 wait 0\nexec 2 wait 0\n"},
  };
  std::filesystem::remove(dir / "host_family");
  scratch.copy(bin("host_args"), "programs/host_family");
  const std::filesystem::path root = alone.copy(bin("host_family"), "host_family");
  for (const auto &c : elsewhere) {
    SCOPED_TRACE(c.what);
    Options options = program("host_family", c.args);
    options.program = root;
    options.dir = dir;
    options.threads = c.threads;
    const RunResult result = run(options);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.console, c.console);
  }

  // In its own directory: the second exec comes once the file has been
  // replaced by another program.
  std::filesystem::remove(dir / "host_family");
  scratch.copy(bin("host_family"), "programs/host_family");
  Options options = program("host_family", {"again", "host_family", "spawn", "x"});
  options.program = dir / "host_family";
  options.threads = 1;
  options.on_process_record = [&](const ProcessRecord &record) {
    if (record.pid != 2) return;
    std::filesystem::copy_file(bin("host_args"), dir / "host_family.new");
    std::filesystem::rename(dir / "host_family.new", dir / "host_family");
  };
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, "exec -1 wait -1\nexec 2 wait 0\n" + args_of + "exec 3 wait 0\n");
}

// A root and its child caught while they run: the child spins until the
// test kills it (or the run's timeout), its parent waits for it.  Its name
// is longer than the 15 bytes Linux keeps of a process's name.
class RunningProcess : public ::testing::Test {
 protected:
  static constexpr const char *child_name = "spin_with_a_long_name";
  ScratchDir scratch;
  std::filesystem::path root_path = scratch / "host_family";
  std::filesystem::path root_proc, child_proc;
  std::vector<std::filesystem::path> procs;  // every process of the run
  std::thread runner;

  // The run: its command line, how many processes it grows to, its threads.
  virtual std::vector<std::string> args() const { return {"spawn", child_name, "0"}; }
  virtual std::size_t process_count() const { return 2; }
  virtual unsigned threads() const { return 0; }

  void SetUp() override {
    scratch.copy(bin("host_family"), "host_family");
    scratch.copy(bin("host_spin"), child_name);
    Options options = program("host_family", args());
    options.program = root_path;
    options.timeout = 60;
    options.threads = threads();
    runner = std::thread([options] { run(options); });
    ASSERT_TRUE(testing::wait_for_process_count(scratch.path(), process_count(), 20));
    for (pid_t pid : testing::processes_running_from(scratch.path())) {
      const std::filesystem::path proc = "/proc/" + std::to_string(pid);
      procs.push_back(proc);
      (testing::file_text(proc / "cmdline").starts_with(child_name) ? child_proc : root_proc) = proc;
    }
  }
  void TearDown() override {
    if (!child_proc.empty()) kill(std::stoi(child_proc.filename().string()), SIGKILL);
    if (runner.joinable()) runner.join();
  }

 public:
  // The value of FIELD in /proc/PID/status, e.g. "CapEff".
  static std::string status_field(const std::filesystem::path &proc, const std::string &field) {
    std::istringstream status(testing::file_text(proc / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(field + ":\t")) return line.substr(field.size() + 2);
    return "(none)";
  }
};

TEST_F(RunningProcess, ShowsItsProgramsNameAndCommandLine) {
  ASSERT_FALSE(root_proc.empty());
  ASSERT_FALSE(child_proc.empty());
  using namespace std::string_literals;
  const std::string child_words = child_name + "\0"s + "0\0"s;
  EXPECT_EQ(testing::file_text(root_proc / "comm"), "host_family\n");
  EXPECT_THAT(testing::file_text(root_proc / "cmdline"), ::testing::EndsWith("host_family\0spawn\0"s + child_words));
  EXPECT_EQ(testing::file_text(child_proc / "comm"), std::string(child_name, 15) + "\n");
  EXPECT_EQ(testing::file_text(child_proc / "cmdline"), child_words);
}

// Bit BIT of a hex set (of capabilities, of signals less one) as
// /proc/PID/status shows it.
static bool holds(const std::string &set, int bit) { return (std::stoull(set, nullptr, 16) >> bit & 1) != 0; }

// Whoever runs the host (the tests run as root here); a host that cannot
// drop the bounding set (no CAP_SETPCAP) has no capability to hand on.
TEST_F(RunningProcess, HoldsNoCapabilityAndCanGainNone) {
  const bool host_can_drop_bounding_set = holds(status_field("/proc/self", "CapEff"), CAP_SETPCAP);
  for (const auto &proc : {root_proc, child_proc}) {
    SCOPED_TRACE(proc.string());
    ASSERT_FALSE(proc.empty());
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(status_field(proc, set), "0000000000000000") << set;
    if (host_can_drop_bounding_set) {
      EXPECT_EQ(status_field(proc, "CapBnd"), "0000000000000000");
    }
  }
}

// A root host that cannot drop its bounding set (no CAP_SETPCAP), whose
// processes' exec would be given that set: each drops what it holds before
// its exec, and so holds nothing after it either.
TEST(RootWithoutSetpcap, HandsOnNoCapability) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's exec is given the bounding set";
  ScratchDir scratch;
  scratch.copy(bin("host_family"), "host_family");
  scratch.copy(bin("host_spin"), "host_spin");
  const int code = testing::run_in_child(
      [&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
        if (syscall(SYS_capget, &header, sets) != 0) return 90;
        sets[0].effective &= ~(1u << CAP_SETPCAP);
        sets[0].permitted &= ~(1u << CAP_SETPCAP);
        if (syscall(SYS_capset, &header, sets) != 0) return 91;
        Options options = program("host_family", {"spawn", "host_spin", "0"});
        options.program = scratch / "host_family";
        options.timeout = 60;
        std::thread runner([options] { run(options); });
        int failed = testing::wait_for_process_count(scratch.path(), 2, 20) ? 0 : 1;
        const auto pids = testing::processes_running_from(scratch.path());
        for (pid_t pid : pids) {
          const std::filesystem::path proc = "/proc/" + std::to_string(pid);
          for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            if (RunningProcess::status_field(proc, set) != "0000000000000000") failed = 2;
          if (RunningProcess::status_field(proc, "CapBnd") == "0000000000000000") failed = 3;
        }
        // Only once both are read: the root ends with its child.
        for (pid_t pid : pids)
          if (testing::file_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with("host_spin")) kill(pid, SIGKILL);
        runner.join();
        return failed;
      },
      60);
  EXPECT_EQ(code, 0);
}

// The soft limit of RESOURCE ("Max core file size") in /proc/PID/limits.
static std::string soft_limit(const std::filesystem::path &proc, const std::string &resource) {
  std::istringstream limits(testing::file_text(proc / "limits"));
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with(resource + " ")) {
      std::istringstream words(line.substr(resource.size()));
      std::string soft;
      words >> soft;
      return soft;
    }
  return "(none)";
}

// Only the loader's handler takes signals: every other one is blocked (but
// those Linux never blocks, glibc's own and SIGCHLD, which a user process
// is never sent), and no fault leaves a core behind.
static void expect_signals_and_core_of_a_user_process(const std::filesystem::path &proc) {
  SCOPED_TRACE(proc.string());
  ASSERT_FALSE(proc.empty());
  const std::set<int> faults = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV};
  sigset_t blockable;
  sigfillset(&blockable);
  const std::string blocked = RunningProcess::status_field(proc, "SigBlk");
  const std::string caught = RunningProcess::status_field(proc, "SigCgt");
  for (int signal = 1; signal <= 64; signal++) {
    SCOPED_TRACE(signal);
    const bool open = faults.contains(signal) || signal == SIGCHLD || signal == SIGKILL || signal == SIGSTOP ||
                      sigismember(&blockable, signal) == 0;
    EXPECT_EQ(holds(blocked, signal - 1), !open);
    EXPECT_EQ(holds(caught, signal - 1), faults.contains(signal));
  }
  EXPECT_EQ(soft_limit(proc, "Max core file size"), "0");
}

TEST_F(RunningProcess, BlocksAllButTheFaultSignalsAndDumpsNoCore) {
  for (const auto &proc : {root_proc, child_proc}) expect_signals_and_core_of_a_user_process(proc);
}

// A host whose own faults would dump a core: its processes' would not.
class RunningProcessOfAHostWithCores : public RunningProcess {
 protected:
  rlimit before{};
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
    if (before.rlim_max == 0) GTEST_SKIP() << "the hard core limit is 0";
    const rlimit cores{before.rlim_max, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &cores), 0);
    RunningProcess::SetUp();
  }
  void TearDown() override {
    RunningProcess::TearDown();
    setrlimit(RLIMIT_CORE, &before);
  }
};

TEST_F(RunningProcessOfAHostWithCores, BlocksAllButTheFaultSignalsAndDumpsNoCore) {
  for (const auto &proc : {root_proc, child_proc}) expect_signals_and_core_of_a_user_process(proc);
}

// A grandchild on a worker that another worker started: with four workers
// started whole, the root is on the first, its child on the second (the
// least busy), and the grandchild on the third, which the second started,
// so that it inherited the second's credentials.
class RunningGrandchild : public RunningProcess {
 protected:
  std::vector<std::string> args() const override { return {"spawn", "host_family", "spawn", child_name, "0"}; }
  std::size_t process_count() const override { return 3; }
  unsigned threads() const override { return 4; }
};

// Every worker thread (each under the filter: "Seccomp: 2") hands on no
// capability, and every other thread of the host keeps what the caller's
// thread holds: the run sheds nothing of its caller's.
TEST_F(RunningGrandchild, HoldsNoCapabilityOnAnyWorkerAndTheCallerKeepsItsOwn) {
  const std::filesystem::path self = "/proc/self";
  const bool host_can_drop_bounding_set = holds(status_field(self, "CapEff"), CAP_SETPCAP);
  ASSERT_EQ(procs.size(), 3u);
  for (const auto &proc : procs) {
    SCOPED_TRACE(proc.string());
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(status_field(proc, set), "0000000000000000") << set;
    if (host_can_drop_bounding_set) {
      EXPECT_EQ(status_field(proc, "CapBnd"), "0000000000000000");
    }
  }
  int workers = 0;
  for (const auto &task : std::filesystem::directory_iterator(self / "task")) {
    SCOPED_TRACE(task.path().string());
    if (status_field(task.path(), "Seccomp") == "2") {
      workers++;
      for (const char *set : {"CapInh", "CapAmb"}) EXPECT_EQ(status_field(task.path(), set), "0000000000000000") << set;
      if (host_can_drop_bounding_set) {
        EXPECT_EQ(status_field(task.path(), "CapBnd"), "0000000000000000");
      }
    } else {
      for (const char *set : {"CapBnd", "CapInh", "CapPrm", "CapEff"})
        EXPECT_EQ(status_field(task.path(), set), status_field(self, set)) << set;
    }
  }
  EXPECT_EQ(workers, 4);
}

// A caller that lets the run shed its thread (as the commands do) gives up,
// while the first worker starts, what that thread could hand on, and keeps
// what it holds; the process's other threads, and a caller that does not
// ask (above), keep all of it.
TEST(CallingThread, ShedsWhatItCouldHandOnWhenAskedAndKeepsWhatItHolds) {
  const auto own = [](const char *set) { return RunningProcess::status_field("/proc/thread-self", set); };
  std::string before_effective, after_bounding, after_effective;
  const bool host_can_drop_bounding_set = holds(own("CapEff"), CAP_SETPCAP);
  const std::string bounding_here = own("CapBnd");
  std::thread caller([&] {
    before_effective = own("CapEff");
    Options options = program("host_family", {"spawn", "host_args", "x"});
    options.shed_calling_thread = true;
    const RunResult result = run(options);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.root.status, 0);
    after_bounding = own("CapBnd");
    after_effective = own("CapEff");
  });
  caller.join();
  EXPECT_EQ(after_effective, before_effective);
  if (host_can_drop_bounding_set) {
    EXPECT_EQ(after_bounding, "0000000000000000");
  }
  EXPECT_EQ(own("CapBnd"), bounding_here);
}

// The caller's open descriptors: each number and what it names.
static std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> open;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    open[std::stoi(entry.path().filename().string())] = error ? "?" : target.string();
  }
  return open;
}

static std::size_t threads_of_this_process() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A joined thread may still be listed for a moment while Linux ends it; one
// left running stays.
static bool threads_come_back_to(std::size_t count) {
  for (int i = 0; i < 2000; i++) {
    if (threads_of_this_process() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A run leaves the caller's file table as it found it: what the caller holds
// stays open, and none of the host's own (the team's doorbells among them,
// whether or not their workers started; the first worker's listener, made
// while it shared the table) is left behind, nor any thread, even when the
// root is refused after the first worker's thread has started.  What the
// host keeps once per process or thread (the loader's image, the thread's
// descriptor directory) comes with the first run.
TEST(CallersFileTable, IsAsARunFoundIt) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::size_t threads = threads_of_this_process();
  ASSERT_EQ(run(program("host_args", {"x"})).error, "");
  struct Case {
    Options options;
    std::string error;
  };
  Options not_a_program = program("host_args", {"x"});
  not_a_program.program = "/dev/null";
  const std::vector<Case> runs = {{program("host_args", {"x"}), ""},
                                  {program("host_family", {"spawn", "host_args", "x"}), ""},
                                  {not_a_program, "/dev/null: not a regular file"}};
  for (const Case &c : runs) {
    SCOPED_TRACE(c.options.program.string());
    // The directory's own descriptor is open while it is listed.
    const std::map<int, std::string> before = open_descriptors();
    const RunResult result = run(c.options);
    EXPECT_EQ(result.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result.root.status, 0);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(threads_come_back_to(threads)) << threads_of_this_process() << " threads, not " << threads;
  }
  close(ends[0]);
  close(ends[1]);
}

// The loadable segments of the i386 image at PATH: [first page, end page) and
// their flags as /proc/PID/maps spells them.
struct MappedSegment {
  std::uint64_t start, end;
  std::string perms;
};

static std::vector<MappedSegment> loadable_segments(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  Elf32_Ehdr header{};
  in.read(reinterpret_cast<char *>(&header), sizeof header);
  std::vector<MappedSegment> segments;
  for (int i = 0; i < header.e_phnum; i++) {
    Elf32_Phdr phdr{};
    in.seekg(header.e_phoff + i * header.e_phentsize);
    in.read(reinterpret_cast<char *>(&phdr), sizeof phdr);
    if (phdr.p_type != PT_LOAD || phdr.p_memsz == 0) continue;
    std::string perms = (phdr.p_flags & PF_R) ? "r" : "-";
    perms += (phdr.p_flags & PF_W) ? "w" : "-";
    perms += (phdr.p_flags & PF_X) ? "x" : "-";
    segments.push_back({phdr.p_vaddr & ~0xfffull, (phdr.p_vaddr + phdr.p_memsz + 0xfff) & ~0xfffull, perms});
  }
  return segments;
}

// Inside the image's segments each page has exactly its segment's flags;
// outside them only the loader's code and the vDSO may run.
TEST_F(RunningProcess, RunsNothingItsImageDoesNotAskFor) {
  ASSERT_FALSE(child_proc.empty());
  constexpr unsigned read_implies_exec = 0x0400000;
  EXPECT_EQ(std::stoul(testing::file_text(child_proc / "personality"), nullptr, 16) & read_implies_exec, 0u);
  const auto segments = loadable_segments(scratch / child_name);
  ASSERT_FALSE(segments.empty());
  char loader_code[32];
  std::snprintf(loader_code, sizeof loader_code, "%x-%x", VORLAN_LOADER_CODE, VORLAN_LOADER_CODE_END);
  std::istringstream maps(testing::file_text(child_proc / "maps"));
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line); lines++) {
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::string range, perms, offset, device, inode, path;
    words >> range >> perms >> offset >> device >> inode >> path;
    const std::uint64_t start = std::stoull(range, nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    bool in_image = false;
    for (const MappedSegment &segment : segments) {
      if (start >= segment.end || end <= segment.start) continue;
      in_image = true;
      EXPECT_TRUE(start >= segment.start && end <= segment.end);
      EXPECT_EQ(perms.substr(0, 3), segment.perms);
    }
    if (!in_image && perms[2] == 'x') {
      EXPECT_TRUE(range == loader_code || path == "[vdso]");
    }
  }
  EXPECT_GT(lines, segments.size());
}

}  // namespace
}  // namespace vorlan
