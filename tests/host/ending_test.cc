// How runs and processes end where it is hard: a halt while a parent waits,
// a death while the worker is busy, an ignored SIGCHLD, worker threads that
// Linux will not start, the workers a burst of children is given, process
// limits reached by several trees at once, and the signals that interrupt a
// run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "harness.h"
#include "leftovers.h"
#include "scratch_dir.h"

namespace vorlan {
namespace {

using testing::program;
using testing::ScratchDir;

std::string bin(const std::string &name) { return testing::bin_dir() + "/" + name; }
std::string build(const std::string &name) { return std::string(VORLAN_BUILD_DIR) + "/" + name; }

using testing::file_text;

// A directory the test's fresh users may read, with copies of PROGRAMS, so
// that whatever outlives a run is found by its path.
struct Programs {
  ScratchDir dir;
  explicit Programs(std::initializer_list<const char *> programs) {
    chmod(dir.path().c_str(), 0777);
    for (const char *name : programs) dir.copy(bin(name), name);
  }
  std::string operator/(const std::string &name) const { return (dir / name).string(); }
};

// A child's halt stops the run before its end is recorded: the waiting
// parent is never answered (it would print "exec 2 wait -1").
TEST(HaltWhileAParentWaits, AnswersNoWaitAndServesNoCallAfterIt) {
  for (int i = 0; i < 50 && !HasFailure(); i++) {
    SCOPED_TRACE("run " + std::to_string(i));
    const RunResult result = run(program("host_family", {"spawn", "host_calls", "halt"}));
    ASSERT_EQ(result.error, "");
    EXPECT_TRUE(result.halted);
    EXPECT_EQ(result.console.find("wait"), std::string::npos) << result.console;
    for (const TraceRecord &call : result.trace) {
      if (std::string(service_name(call.service)) == "wait") {
        EXPECT_FALSE(call.answered);
      }
    }
    for (const ProcessRecord &process : result.processes) EXPECT_EQ(process.ending, Ending::halt);
  }
}

// One worker serves both children; the busy one's calls keep it from ever
// waiting idle, and the other dies of a Linux call meanwhile.
TEST(DeathOnItsOwn, IsRecordedAtOnceWhileASiblingKeepsTheWorkerBusy) {
  Options options = program("host_family", {"death_while_busy"});
  options.threads = 1;
  options.keep_trace = false;  // the busy child's calls never stop
  options.timeout = 20;
  const RunResult result = run(options);
  ASSERT_EQ(result.error, "");
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.console, "exec 3 wait -1\n");
  ASSERT_EQ(result.processes.size(), 3u);
  EXPECT_EQ(result.processes[2].ending, Ending::fault);
  EXPECT_EQ(result.processes[2].fault, "linux system call");
}

// An ignored SIGCHLD survives execve, and would let Linux reap the
// children unseen.
TEST(ChildSignalIgnored, TheCommandRunsItsTreeToItsEnd) {
  const int code = testing::run_in_child(
      [] {
        signal(SIGCHLD, SIG_IGN);
        freopen("/dev/null", "w", stdout);
        return testing::exec_command({build("vorlan"), "--timeout", "30", bin("treespawner"), "x", "3", "1"});
      },
      60);
  EXPECT_EQ(code, 0);
}

TEST(ChildSignalIgnored, TheLibrarySeesHowEachChildEndedAndPutsTheDispositionBack) {
  const int code = testing::run_in_child(
      [] {
        signal(SIGCHLD, SIG_IGN);
        Options options = program("host_family", {"spawn", "host_fault", "linux", "int80", "getpid"});
        options.timeout = 20;
        const RunResult result = run(options);
        struct sigaction after {};
        sigaction(SIGCHLD, nullptr, &after);
        if (!result.error.empty() || result.timed_out || result.console != "exec 2 wait -1\n") return 1;
        if (result.processes.size() != 2 || result.processes[1].fault != "linux system call") return 2;
        return after.sa_handler == SIG_IGN ? 0 : 3;
      },
      60);
  EXPECT_EQ(code, 0);
}

// A process forked after a run of the library runs its own: it opens its
// programs through its own file table, not the one of the thread it was
// forked from (whose was its parent's, and closed to a fresh user).
TEST(RunAfterFork, OpensTheProgramsInTheChildsOwnTable) {
  ASSERT_EQ(run(program("host_status", {"3"})).exit_code, 3);
  for (const bool fresh_user : {false, true}) {
    SCOPED_TRACE(fresh_user ? "as a fresh user" : "as the same user");
    const int code = testing::run_in_child(
        [&] {
          if (fresh_user && !testing::become_fresh_user()) return 90;
          const RunResult result = run(program("host_status", {"7"}));
          std::fprintf(stderr, "error: %s\n", result.error.c_str());
          return result.error.empty() && result.exit_code == 7 ? 0 : 1;
        },
        60);
    EXPECT_EQ(code, 0);
  }
}

// RLIMIT_NPROC counts threads too: with room for three, most of the
// sixteen workers cannot start.
constexpr rlim_t room_for_three = 4;  // the child itself, then three threads

int with_process_limit(rlim_t limit) {
  if (!testing::become_fresh_user()) return 90;
  const rlimit nproc{limit, limit};
  return setrlimit(RLIMIT_NPROC, &nproc) == 0 ? 0 : 91;
}

// Sixteen asked for and room for three; or a default run, whose first
// worker's thread starts before the root is checked, and no room for it.
TEST(WorkerThreadsLinuxWillNotStart, AreAnErrorOfTheLibrary) {
  constexpr rlim_t room_for_none = 1;  // the child itself
  for (const auto &[room, threads] : {std::pair{room_for_three, 16u}, std::pair{room_for_none, 0u}}) {
    SCOPED_TRACE(threads);
    const int code = testing::run_in_child(
        [room = room, threads = threads] {
          if (const int failed = with_process_limit(room)) return failed;
          Options options = program("host_status", {"0"});
          options.threads = threads;
          const RunResult result = run(options);
          std::fprintf(stderr, "error: %s\n", result.error.c_str());
          return result.exit_code == 125 && result.error.find("worker thread") != std::string::npos ? 0 : 1;
        },
        60);
    EXPECT_EQ(code, 0);
  }
}

TEST(WorkerThreadsLinuxWillNotStart, EndTheCommandWith125AndTheReason) {
  Programs programs{"host_status"};
  const std::string err = programs / "err";
  const int code = testing::run_in_child(
      [&] {
        if (const int failed = with_process_limit(room_for_three)) return failed;
        // LeakSanitizer's check at the command's exit needs a thread the
        // limit may still refuse while the workers' threads are on their way out.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const pid_t pid = testing::start_command({build("vorlan"), "--threads", "16", programs / "host_status"}, "", err);
        return testing::wait_for_exit(pid, 30);
      },
      60);
  EXPECT_EQ(code, 125) << file_text(err);
  EXPECT_NE(file_text(err).find("worker thread"), std::string::npos) << file_text(err);
}

// The console's relay is a thread too: with room for the first worker only,
// Linux will not start it, and the run ends with the reason, not the host.
// (Should the worker end first, its root refused, the relay has its room:
// that run ends with the root's reason, and another is tried.)
TEST(RelayThreadLinuxWillNotStart, IsAnErrorOfTheLibrary) {
  constexpr rlim_t room_for_one = 2;  // the child itself, then its first worker
  const int code = testing::run_in_child(
      [] {
        int ends[2];
        if (pipe(ends) != 0) return 92;
        if (const int failed = with_process_limit(room_for_one)) return failed;
        Options options = program("host_status", {"0"});
        options.keep_trace = false;  // processes then write the pipe themselves, through the relay
        options.console_fd = ends[1];
        for (int attempt = 0; attempt < 5; attempt++) {
          const RunResult result = run(options);
          std::fprintf(stderr, "error: %s\n", result.error.c_str());
          if (result.exit_code != 125 || result.error.empty()) return 1;
          if (result.error.find("relay thread") != std::string::npos) return 0;
        }
        return 2;
      },
      60);
  EXPECT_EQ(code, 0);
}

// Answered only once each child has exec'd, a chain and a tree give what
// the early answer gives.
TEST(ExecAnsweredAfterStart, GivesTheSamePidsAndStatuses) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"chain", "4"}, std::vector<std::string>{"sequential", "5"}}) {
    SCOPED_TRACE(args[0]);
    Options early = program("host_family", args), late = early;
    late.answer_exec_after_start = true;
    const RunResult expected = run(early), seen = run(late);
    ASSERT_EQ(seen.error, "");
    EXPECT_EQ(seen.console, expected.console);
    ASSERT_EQ(seen.processes.size(), expected.processes.size());
    for (std::size_t i = 0; i < seen.processes.size(); i++) {
      EXPECT_EQ(seen.processes[i].parent, expected.processes[i].parent);
      EXPECT_EQ(seen.processes[i].ending, Ending::exit);
    }
  }
}

// Room for the test's child, one worker thread and the root: the root's
// exec is refused by Linux, and says so.
// Each live process takes a descriptor of its worker's: a tree that would
// outgrow the host's open-file limit is judged GOOD, every exec beyond it
// answered -1 and no pid given to a process that could not start.
TEST(OpenFileLimitReached, LeavesTheTreeJudgedGood) {
  const int code = testing::run_in_child(
      [] {
        const rlimit files{200, 200};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 90;
        return testing::exec_command({build("treespawner-judge"), "--threads", "1", "--", "x", "5", "0"});
      },
      60);
  EXPECT_EQ(code, 0);
}

TEST(ProcessLimitReached, MakesExecAnswerMinusOneAndLeavesNoRecord) {
  const int code = testing::run_in_child(
      [] {
        if (const int failed = with_process_limit(3)) return failed;
        Options options = program("host_family", {"spawn", "host_status", "0"});
        options.threads = 1;
        const RunResult result = run(options);
        std::fprintf(stderr, "error: %s, console: %s, processes: %zu\n", result.error.c_str(),
                     result.console.c_str(), result.processes.size());
        if (!result.error.empty() || result.console != "exec -1 wait -1\n" || result.processes.size() != 1) return 1;
        for (const TraceRecord &call : result.trace)
          if (std::string(service_name(call.service)) == "exec" && call.answer != -1) return 2;
        return 0;
      },
      60);
  EXPECT_EQ(code, 0);
}

// Whether one of PID's threads has a child (the host's root) within SECONDS.
bool wait_for_a_child(pid_t pid, double seconds) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms++) {
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error))
      if (!file_text(task.path() / "children").empty()) return true;
    usleep(1000);
  }
  return false;
}

// Three trees at once under one process limit far below what they would
// take: each exec that Linux cannot serve answers -1 before anything is
// recorded, and the judge calls each run good.  Each judge starts with a
// little more room, for its workers and its root (a host that cannot start
// them has no tree to judge), and takes the common limit once its root runs.
TEST(ProcessLimitReached, BySeveralTreesAtOnceLeavesEachJudgedGood) {
  Programs programs{"treespawner"};
  constexpr int trees = 3;
  constexpr rlim_t common = 300, to_start = 400;
  const int code = testing::run_in_child(
      [&] {
        if (const int failed = with_process_limit(to_start)) return failed;
        // LeakSanitizer's check at a judge's exit needs a thread the limit refuses.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const rlimit limit{common, common};
        pid_t judges[trees];
        for (int i = 0; i < trees; i++) {
          // No --report: its picture needs a process of Graphviz, which the limit refuses.
          judges[i] = testing::start_command(
              {build("treespawner-judge"), "--program", programs / "treespawner", "--", "x", "7", "1"},
              programs / ("out" + std::to_string(i)), "");
          if (!wait_for_a_child(judges[i], 30) || prlimit(judges[i], RLIMIT_NPROC, &limit, nullptr) != 0) return 91;
        }
        int bad = 0;
        for (pid_t judge : judges)
          if (testing::wait_for_exit(judge, 240) != 0) bad++;
        return bad;
      },
      300);
  EXPECT_EQ(code, 0);
  for (int i = 0; i < trees; i++) {
    const std::string out = file_text(programs / ("out" + std::to_string(i)));
    EXPECT_NE(out.find("GOOD"), std::string::npos) << out.substr(out.size() - std::min<std::size_t>(out.size(), 3000));
  }
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));
}

// The CPUs Linux lets PID run on, as /proc lists them.
std::string cpu_pin(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Cpus_allowed_list:")) return line;
  return "";
}

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t cpus;
  std::vector<int> all;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return {};
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &cpus)) all.push_back(cpu);
  return all;
}

// CPUS as taskset -c takes them.
std::string cpu_list(const std::vector<int> &cpus) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

// The first COUNT of the CPUs this process may run on, as taskset -c takes
// them, or "" when it has fewer.
std::string first_cpus(int count) {
  const std::vector<int> all = allowed_cpus();
  if (all.size() < static_cast<std::size_t>(count)) return "";
  return cpu_list({all.begin(), all.begin() + count});
}

// The host's threads but its own: the workers that have started.
std::size_t workers_started(pid_t host) {
  std::size_t threads = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/task")) {
    (void)entry;
    threads++;
  }
  return threads - 1;
}

// The workers start as the tree needs them, yet the children of a burst
// made while only the first one serves each have a worker, and so a CPU, of
// their own (as when every worker starts with the run).
TEST(WorkersStartedAsNeeded, GiveEachChildOfABurstACpuOfItsOwn) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (CPU_COUNT(&cpus) < 4) GTEST_SKIP() << "fewer than 4 CPUs";
  Programs programs{"host_spin"};
  const pid_t host = testing::start_command({build("vorlan"), "--timeout", "60", "--", programs / "host_spin", "3"});
  ASSERT_TRUE(testing::wait_for_process_count(programs.dir.path(), 4, 30));
  std::set<std::string> pins;
  for (pid_t pid : testing::processes_running_from(programs.dir.path())) pins.insert(cpu_pin(pid));
  kill(host, SIGTERM);
  testing::wait_for_exit(host, 30);
  EXPECT_EQ(pins.size(), 4u);
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));
}

// The last COUNT of the CPUs this process may run on, or none when it has fewer.
std::vector<int> last_cpus(int count) {
  const std::vector<int> all = allowed_cpus();
  if (all.size() < static_cast<std::size_t>(count)) return {};
  return {all.end() - count, all.end()};
}

// A process that holds CPU with a real-time priority until it is killed,
// so that a worker pinned there cannot start meanwhile; -1 when Linux will
// not give it the priority.
pid_t hold_cpu(int cpu) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Never outlives the test, nor holds its CPU long whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(20);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const sched_param priority{1};
    const char held = sched_setaffinity(0, sizeof one, &one) == 0 && sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
    (void)!write(ready[1], &held, 1);
    if (!held) _exit(1);
    for (;;) asm volatile("" ::: "memory");
  }
  close(ready[1]);
  char held = 0;
  if (pid < 0 || read(ready[0], &held, 1) != 1 || !held) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

// A claim comes to the workers in the team's order; one that is up and has
// taken a child as the least busy is passed over.  Four CPUs; the fourth
// worker's is held while the root starts its children, the second after a
// pause, when the third worker is up and idle: the third child then claims
// past that worker, and waits for the fourth rather than share the third's CPU.
TEST(WorkersStartedAsNeeded, PassOverAWorkerThatTookAChildMeanwhile) {
  const std::vector<int> four = last_cpus(4);
  if (four.empty()) GTEST_SKIP() << "fewer than 4 CPUs";
  const std::string list = cpu_list(four);
  const pid_t holder = hold_cpu(four[3]);
  if (holder < 0) GTEST_SKIP() << "no real-time priority here";
  Programs programs{"host_spin"};
  const pid_t host = testing::start_command({"/usr/bin/taskset", "-c", list, build("vorlan"), "--timeout", "60", "--",
                                             programs / "host_spin", "3", "100"});
  // The root and its first two children (all three, when the third shares
  // a CPU); then time for the third's claim.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::processes_running_from(programs.dir.path()).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  const bool all = testing::wait_for_process_count(programs.dir.path(), 4, 30);
  std::set<std::string> pins;
  for (pid_t pid : testing::processes_running_from(programs.dir.path())) pins.insert(cpu_pin(pid));
  kill(host, SIGTERM);
  testing::wait_for_exit(host, 30);
  ASSERT_TRUE(all);
  EXPECT_EQ(pins.size(), 4u);
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));
}

// On eight CPUs, a burst of seven children starts the eight workers that
// have a CPU each, and none of the eight that would share one: a claim of a
// worker already started, or starting, wants no more.
TEST(WorkersStartedAsNeeded, StartNoneThatShareACpuForABurst) {
  const std::string eight = first_cpus(8);
  if (eight.empty()) GTEST_SKIP() << "fewer than 8 CPUs";
  Programs programs{"host_spin"};
  const pid_t host = testing::start_command(
      {"/usr/bin/taskset", "-c", eight, build("vorlan"), "--timeout", "60", "--", programs / "host_spin", "7"});
  ASSERT_TRUE(testing::wait_for_process_count(programs.dir.path(), 8, 30));
  // Time for the run's thread to start any it would start for these claims.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t workers = workers_started(host);
  kill(host, SIGTERM);
  testing::wait_for_exit(host, 30);
  EXPECT_LE(workers, 8u);  // fewer when the machine's processes are near its limits: then none is claimed
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));
}

struct TowerCase {
  const char *name;
  int depth;
  std::size_t workers;
};

class WorkersSharingACpu : public ::testing::TestWithParam<TowerCase> {};

// On two CPUs a team of sixteen has two workers with a CPU each: they alone
// serve a small tree, and the others start once one of them holds many
// blocked calls (each process waiting for its child, the last spinning).
TEST_P(WorkersSharingACpu, StartOnlyOnceAWorkerIsCrowded) {
  const TowerCase &row = GetParam();
  const std::string two = first_cpus(2);
  if (two.empty()) GTEST_SKIP() << "fewer than 2 CPUs";
  Programs programs{"host_family"};
  const pid_t host = testing::start_command({"/usr/bin/taskset", "-c", two, build("vorlan"), "--timeout", "60", "--",
                                             programs / "host_family", "tower", std::to_string(row.depth)});
  ASSERT_TRUE(testing::wait_for_process_count(programs.dir.path(), static_cast<std::size_t>(row.depth) + 1, 30));
  const std::size_t workers = workers_started(host);
  kill(host, SIGTERM);
  testing::wait_for_exit(host, 30);
  EXPECT_EQ(workers, row.workers);
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));
}

INSTANTIATE_TEST_SUITE_P(Towers, WorkersSharingACpu,
                         ::testing::Values(TowerCase{"small", 20, 2}, TowerCase{"crowded", 700, 16}),
                         [](const auto &info) { return std::string(info.param.name); });

struct InterruptCase {
  const char *name;
  int signal;
  int times;  // a second ^C while the run ends
};

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, EndsEveryProcessWritesTheReportAndTraceWholeAndExits128PlusTheSignal) {
  const InterruptCase &row = GetParam();
  Programs programs{"host_spin"};
  constexpr int spinners = 20;
  const std::string report = programs / "report.json", trace = programs / "trace", err = programs / "err";
  const pid_t host = testing::start_command({build("vorlan"), "--report", report, "--trace", trace, "--summary",
                                             "--", programs / "host_spin", std::to_string(spinners)},
                                            "", err);
  ASSERT_TRUE(testing::wait_for_process_count(programs.dir.path(), spinners + 1, 30));
  for (int i = 0; i < row.times; i++) kill(host, row.signal);
  EXPECT_EQ(testing::wait_for_exit(host, 30), 128 + row.signal);
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));

  const std::string name = std::string("SIG") + sigabbrev_np(row.signal);
  const auto json = nlohmann::json::parse(file_text(report));
  ASSERT_EQ(json["processes"].size(), spinners + 1u);
  for (const auto &process : json["processes"]) {
    EXPECT_EQ(process["ending"]["kind"], "interrupted");
    EXPECT_EQ(process["ending"]["signal"], name);
  }
  EXPECT_EQ(json["totals"]["interrupted_by"], name);
  EXPECT_EQ(json["totals"]["exit_code"], 128 + row.signal);
  std::istringstream lines(file_text(trace));
  int calls = 0;
  for (std::string line; std::getline(lines, line); calls++)
    EXPECT_EQ(nlohmann::json::parse(line)["service"], "exec");
  EXPECT_EQ(calls, spinners);
  const std::string summary = "vorlan: " + std::to_string(spinners + 1) + " processes; " +
                              std::to_string(spinners + 1) + " interrupted; root interrupted (" + name + ")";
  EXPECT_NE(file_text(err).find(summary), std::string::npos) << file_text(err);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         ::testing::Values(InterruptCase{"sigint", SIGINT, 1}, InterruptCase{"sigterm", SIGTERM, 1},
                                           InterruptCase{"sighup", SIGHUP, 1},
                                           InterruptCase{"sigint_twice", SIGINT, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every process has ended, but what they wrote still waits for a reader
// that does not read: a signal ends the host then too.
TEST(Interrupt, EndsTheHostWhileWhatProcessesWroteWaitsForAReader) {
  Programs programs{"host_console"};
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[0], F_SETPIPE_SZ, 4096);  // 100-byte lines fill it at once
  const pid_t host = testing::start_command(
      {build("vorlan"), "--", programs / "host_console", "small", "0", "200"}, "/proc/self/fd/" + std::to_string(ends[1]));
  close(ends[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 10));
  kill(host, SIGINT);
  EXPECT_EQ(testing::wait_for_exit(host, 10), 128 + SIGINT);
  close(ends[0]);
}

TEST(InterruptedJudge, SaysTheRunWasInterruptedAndPassesTheEndingOn) {
  Programs programs{"treespawner"};
  const std::string err = programs / "err";
  const pid_t judge = testing::start_command(
      {build("treespawner-judge"), "--program", programs / "treespawner", "--", "x", "8", "1"}, "", err);
  bool growing = false;
  for (int i = 0; i < 3000 && !growing; i++) {
    growing = testing::processes_running_from(programs.dir.path()).size() >= 10;
    if (!growing) usleep(10000);
  }
  ASSERT_TRUE(growing);
  kill(judge, SIGINT);
  EXPECT_EQ(testing::wait_for_exit(judge, 60), 130);
  EXPECT_NE(file_text(err).find("the run was interrupted by SIGINT"), std::string::npos) << file_text(err);
  EXPECT_TRUE(testing::wait_for_process_count(programs.dir.path(), 0, 5));
}

}  // namespace
}  // namespace vorlan
