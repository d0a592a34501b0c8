// spawn-bench: the same spawn trees grown under the host and natively by
// Linux (fork + execve and vfork + execve, and the vfork tree under the
// least a host can be: spawn-floor), side by side in one run, on this
// machine's CPUs and on two of them; a run of one process; one kernel call
// under the host against a native system call.  The figures that matter are
// the ratios.
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system of every process of the run
  long peak_kib = 0;       // ru_maxrss of the process started
  long page_faults = 0;    // of the process started and the children it waited for
};

// The build directory: this program lives in its bench/ folder.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; }

// User + system time of every process that has ended and been reaped below
// this one: orphans come back here (a subreaper) and count too.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// Runs ARGV with its output thrown away and times it until it and every
// process it left behind have ended; this process is their subreaper, so
// orphans of a tree that does not wait come back here to be reaped.  With
// TO_PIPE its standard output is a pipe, read once it has ended (a few
// lines fit in the pipe).
Sample run_once(const std::vector<std::string> &argv, bool to_pipe = false) {
  std::vector<char *> words;
  for (const std::string &word : argv) words.push_back(const_cast<char *>(word.c_str()));
  words.push_back(nullptr);
  int out[2] = {-1, -1};
  if (to_pipe && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (to_pipe)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const double cpu_before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (to_pipe) close(out[1]);
  if (failed) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (to_pipe) {
    char text[4096];
    while (read(out[0], text, sizeof text) > 0) {
    }
    close(out[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " did not end with status 0");
  return {std::chrono::duration<double>(end - start).count(), children_cpu_seconds() - cpu_before,
          usage.ru_maxrss, usage.ru_minflt + usage.ru_majflt};
}

// The middle value; with an even count, the mean of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Programs {
  std::string vorlan, treespawner, bench_write, fork_tree, vfork_tree, write_native, bench_churn, trap_native,
      spawn_floor;
};

Programs programs() {
  const fs::path build = build_dir();
  return {(build / "vorlan").string(),
          (build / "bin" / "treespawner").string(),
          (build / "bin" / "bench-write").string(),
          (build / "bench" / "spawntree-native").string(),
          (build / "bench" / "spawntree-native-vfork").string(),
          (build / "bench" / "write-native").string(),
          (build / "bin" / "bench-churn").string(),
          (build / "bench" / "trap-native").string(),
          (build / "bench" / "spawn-floor").string()};
}

std::size_t tree_size(int depth) { return depth == 0 ? 1 : 1 + depth * tree_size(depth - 1); }

// The ways of growing one tree, in the order each round runs them: the host,
// natively, and natively under spawn-floor.
enum Way { host, fork_native, vfork_native, floor_native, ways };

std::vector<std::string> tree_command(const Programs &p, Way way, int depth, const char *waitp) {
  const std::string d = std::to_string(depth);
  switch (way) {
    case host:
      return {p.vorlan, "--timeout", "250", "--", p.treespawner, "x", d, waitp};
    case fork_native:
      return {p.fork_tree, "x", d, waitp};
    case floor_native:
      return {p.spawn_floor, p.vfork_tree, "x", d, waitp};
    default:
      return {p.vfork_tree, "x", d, waitp};
  }
}

struct TreeRow {
  double seconds[ways] = {};
  double cpu_seconds[ways] = {};  // of the whole tree
  long host_peak_kib = 0;
};

// The ways alternate, so that a slow moment of the machine falls on
// all of them alike.
TreeRow time_tree(const Programs &p, int depth, const char *waitp, int runs) {
  std::vector<double> seconds[ways], cpu[ways];
  TreeRow row;
  for (int i = 0; i < runs; ++i) {
    for (int way = 0; way < ways; ++way) {
      const Sample s = run_once(tree_command(p, static_cast<Way>(way), depth, waitp));
      seconds[way].push_back(s.seconds);
      cpu[way].push_back(s.cpu_seconds);
      if (way == host) row.host_peak_kib = std::max(row.host_peak_kib, s.peak_kib);
    }
  }
  for (int way = 0; way < ways; ++way) {
    row.seconds[way] = median(seconds[way]);
    row.cpu_seconds[way] = median(cpu[way]);
  }
  return row;
}

// Seconds per call: the median time with COUNT calls less that with none.
double per_call(const std::vector<std::string> &command, unsigned count, int runs) {
  std::vector<double> none, many;
  for (int i = 0; i < runs; ++i) {
    auto with = [&](unsigned n) {
      std::vector<std::string> argv = command;
      argv.push_back(std::to_string(n));
      return run_once(argv).seconds;
    };
    none.push_back(with(0));
    many.push_back(with(count));
  }
  return (median(many) - median(none)) / count;
}

// The host's peak memory, KiB, for bench-churn with WORDS (the best of RUNS:
// the least the machine added).
long host_peak_kib(const Programs &p, const std::vector<std::string> &options, const std::vector<std::string> &words,
                   int runs) {
  std::vector<std::string> argv{p.vorlan};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.push_back(p.bench_churn);
  argv.insert(argv.end(), words.begin(), words.end());
  long best = 0;
  for (int i = 0; i < runs; ++i) {
    const long kib = run_once(argv).peak_kib;
    best = i == 0 ? kib : std::min(best, kib);
  }
  return best;
}

// What the host holds per process started (many children, two alive at a
// time) and per process alive (a long chain), every command line 4000
// bytes long; without and with a report, which is written as processes end.
void host_memory(const Programs &p, int runs) {
  constexpr int started = 20000, alive = 1000;
  const std::string line = "4000";
  std::printf("host memory (ru_maxrss, best of %d), command lines of %s bytes:\n", runs, line.c_str());
  std::printf("  %-14s %12s %12s\n", "", "per started", "per alive");
  for (const bool report : {false, true}) {
    const std::vector<std::string> options =
        report ? std::vector<std::string>{"--report", "/dev/null"} : std::vector<std::string>{};
    const long churn_one = host_peak_kib(p, options, {"churn", "1", "2", line}, runs);
    const long churn_many = host_peak_kib(p, options, {"churn", std::to_string(started), "2", line}, runs);
    const long chain_one = host_peak_kib(p, options, {"chain", "1", line}, runs);
    const long chain_many = host_peak_kib(p, options, {"chain", std::to_string(alive), line}, runs);
    std::printf("  %-14s %9.2f KiB %9.2f KiB\n", report ? "with --report" : "no report",
                static_cast<double>(churn_many - churn_one) / started,
                static_cast<double>(chain_many - chain_one) / alive);
    std::fflush(stdout);
  }
}

// The most processes alive at once in the run that REPORT describes (the
// host's JSON report: each process's start and end).
std::size_t live_at_peak(const fs::path &report) {
  std::ifstream in(report);
  const nlohmann::json json = nlohmann::json::parse(in);
  std::vector<std::pair<double, int>> changes;  // (time, +1 start / -1 end)
  for (const auto &process : json.at("processes")) {
    changes.emplace_back(process.at("start").get<double>(), 1);
    changes.emplace_back(process.at("end").get<double>(), -1);
  }
  // At one instant, ends before starts: a process counts from its start to
  // its end.
  std::sort(changes.begin(), changes.end());
  long live = 0, peak = 0;
  for (const auto &[time, change] : changes) {
    live += change;
    peak = std::max(peak, live);
  }
  return static_cast<std::size_t>(peak);
}

// live_at_peak in a child of this process: parsing a large report grows a
// process by many MiB, and every process this one starts reports this
// one's peak memory as its own floor (it shares the memory until its exec).
std::size_t live_at_peak_apart(const fs::path &report) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    close(pipe_fds[0]);
    std::size_t peak = 0;
    try {
      peak = live_at_peak(report);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "spawn-bench: %s: %s\n", report.c_str(), error.what());
      _exit(1);
    }
    _exit(write(pipe_fds[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::size_t peak = 0;
  const bool read_whole = read(pipe_fds[0], &peak, sizeof peak) == sizeof peak;
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("cannot read the report " + report.string());
  return peak;
}

// A host run of the tree with its report kept, untimed (the report costs).
std::size_t host_live_at_peak(const Programs &p, int depth, const char *waitp) {
  const fs::path report =
      fs::temp_directory_path() / ("spawn-bench-" + std::to_string(getpid()) + ".json");
  std::vector<std::string> command = tree_command(p, host, depth, waitp);
  command.insert(command.begin() + 1, {"--report", report.string()});
  run_once(command);
  const std::size_t peak = live_at_peak_apart(report);
  fs::remove(report);
  return peak;
}

cpu_set_t current_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
    throw std::runtime_error("sched_getaffinity: " + std::string(std::strerror(errno)));
  return cpus;
}

// The first two CPUs of ALL, or none when there are fewer.
std::optional<cpu_set_t> two_of(const cpu_set_t &all) {
  if (CPU_COUNT(&all) < 2) return std::nullopt;
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  return two;
}

// Every process started from now on runs on CPUS.
void run_on(const cpu_set_t &cpus) {
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
    throw std::runtime_error("sched_setaffinity: " + std::string(std::strerror(errno)));
}

// Depth 7 takes seven times as long as depth 6: fewer runs keep the whole
// benchmark within a few minutes on a small machine.
int deep_runs(int runs) { return std::max(1, runs / 2 + 1); }

double per_process_us(double seconds, int depth) { return seconds / tree_size(depth) * 1e6; }

// The tree table on the CPUs this process runs on; the host's peak memory
// at depth 7 comes back in PEAK_KIB.
void tree_table(const Programs &p, int runs, long &peak_kib) {
  const cpu_set_t on = current_cpus();
  const int cpus = CPU_COUNT(&on);
  std::printf("\nspawn trees on %d CPUs, each timed to the end of its whole tree: median seconds "
              "of %d runs (depth 7: %d), output to /dev/null\n",
              cpus, runs, deep_runs(runs));
  std::printf("  %-5s %-5s %9s %8s %8s %8s %8s %9s %10s %11s   %s\n", "depth", "waitp", "processes", "host",
              "fork", "vfork", "floor", "host/fork", "host/vfork", "floor/vfork",
              "CPU us per process: host  fork vfork");
  for (int depth : {3, 5, 6, 7}) {
    for (const char *waitp : {"1", "0"}) {
      const TreeRow row = time_tree(p, depth, waitp, depth == 7 ? deep_runs(runs) : runs);
      if (depth == 7) peak_kib = std::max(peak_kib, row.host_peak_kib);
      const double *s = row.seconds, *cpu = row.cpu_seconds;
      std::printf("  %-5d %-5s %9zu %8.4f %8.4f %8.4f %8.4f %9.2f %10.2f %11.2f   %25.0f %5.0f %5.0f\n", depth,
                  waitp, tree_size(depth), s[host], s[fork_native], s[vfork_native], s[floor_native],
                  s[host] / s[fork_native], s[host] / s[vfork_native], s[floor_native] / s[vfork_native],
                  per_process_us(cpu[host], depth), per_process_us(cpu[fork_native], depth),
                  per_process_us(cpu[vfork_native], depth));
      std::fflush(stdout);
    }
  }
}

// A tree of one process, the host against the fork-built native program:
// what a run costs whatever it does; and the native program under
// spawn-floor, the least of that cost that any host pays.  Returns the
// host's peak memory.
long one_process(const Programs &p, int runs) {
  std::vector<double> hosted, native, floored, piped, hosted_cpu, hosted_faults, native_faults;
  long peak_kib = 0;
  for (int i = 0; i < 2 * runs; ++i) {
    const Sample h = run_once(tree_command(p, host, 0, "1"));
    hosted.push_back(h.seconds);
    hosted_cpu.push_back(h.cpu_seconds);
    hosted_faults.push_back(static_cast<double>(h.page_faults));
    peak_kib = std::max(peak_kib, h.peak_kib);
    const Sample n = run_once(tree_command(p, fork_native, 0, "1"));
    native.push_back(n.seconds);
    native_faults.push_back(static_cast<double>(n.page_faults));
    floored.push_back(run_once(tree_command(p, floor_native, 0, "1")).seconds);
    piped.push_back(run_once(tree_command(p, host, 0, "1"), true).seconds);
  }
  const double h = median(hosted), n = median(native), f = median(floored);
  std::printf("  a run of one process (treespawner x 0 1): host %.2f ms (CPU %.2f ms), native %.2f ms; "
              "the host's fixed cost (start, worker threads, end) %.2f ms; host with output to a pipe %.2f ms; "
              "page faults: host %.0f, native %.0f\n",
              h * 1e3, median(hosted_cpu) * 1e3, n * 1e3, (h - n) * 1e3, median(piped) * 1e3, median(hosted_faults),
              median(native_faults));
  std::printf("  the least a host costs: the native run under spawn-floor %.2f ms, %.2f ms over the native run; "
              "the host's fixed cost beyond that %.2f ms\n",
              f * 1e3, (f - n) * 1e3, (h - f) * 1e3);
  return peak_kib;
}

// What the run of one process, the depth-7 trees and an untimed depth-7
// run with a report (for the processes alive at its peak) tell of memory.
void memory(const Programs &p, long one_kib, long deep_kib) {
  const std::size_t waiting = host_live_at_peak(p, 7, "1");
  const std::size_t not_waiting = host_live_at_peak(p, 7, "0");
  std::printf("  processes alive at the peak under the host, from its --report (untimed run): "
              "depth 7 waitp 1: %zu, waitp 0: %zu\n",
              waiting, not_waiting);
  std::printf("  host peak memory (ru_maxrss): %.1f MiB at depth 7, %.1f MiB for one process: "
              "%.1f KiB more per process alive at the peak (waitp 1)\n",
              deep_kib / 1024.0, one_kib / 1024.0,
              static_cast<double>(deep_kib - one_kib) /
                  static_cast<double>(std::max<std::size_t>(waiting, 1)));
}

// One 1-byte write: as the command line runs it (the process writes the
// console itself, its call site rewritten into a call of the loader's), the
// same with the call kept a trap (--trap-calls), through the worker
// (--short-write 4096, which leaves a 1-byte write whole but sends every
// write to the worker), and native; then what bounds the trap: the same trap
// caught natively by a signal handler, alone and with the handler's write;
// and a short printf line, rewritten and trapped.
void write_call(const Programs &p, int runs) {
  const double direct = per_call({p.vorlan, "--", p.bench_write}, 50000, runs);
  const double trapped = per_call({p.vorlan, "--trap-calls", "--", p.bench_write}, 50000, runs);
  const double worker =
      per_call({p.vorlan, "--short-write", "4096", "--", p.bench_write}, 20000, runs);
  const double native = per_call({p.write_native}, 500000, runs);
  std::printf("  one-byte write, one kernel call: native %.2f us; host %.2f us (%.1fx) written by "
              "the process itself, %.2f us (%.1fx) with its call kept a trap (--trap-calls), %.2f us (%.1fx) "
              "through the worker (--short-write 4096)\n",
              native * 1e6, direct * 1e6, direct / native, trapped * 1e6, trapped / native, worker * 1e6,
              worker / native);
  const double trap = per_call({p.trap_native}, 200000, runs);
  const double trap_write = per_call({p.trap_native, "write"}, 200000, runs);
  std::printf("  the trap's floor, natively: int $0x30 caught by a signal handler %.2f us; with the handler's "
              "write %.2f us, which the host's trapped write takes %.2fx of\n",
              trap * 1e6, trap_write * 1e6, trapped / trap_write);
  const double line = per_call({p.vorlan, "--", p.bench_write, "printf"}, 50000, runs);
  const double trapped_line = per_call({p.vorlan, "--trap-calls", "--", p.bench_write, "printf"}, 50000, runs);
  std::printf("  a short printf line (\"line I of N\", one write): host %.2f us, %.2f us with its call kept a trap "
              "(%.2fx)\n",
              line * 1e6, trapped_line * 1e6, line / trapped_line);
}

int runs_from(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) return std::max(1, std::atoi(argv[i + 1]));
  return 5;
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = runs_from(argc, argv);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("spawn-bench: PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  try {
    const Programs p = programs();
    const cpu_set_t all = current_cpus();
    long peak_kib = 0;
    tree_table(p, runs, peak_kib);
    memory(p, one_process(p, runs), peak_kib);
    write_call(p, runs);

    if (const std::optional<cpu_set_t> two = two_of(all)) {
      run_on(*two);
      long two_peak_kib = 0;
      tree_table(p, runs, two_peak_kib);
      memory(p, one_process(p, runs), two_peak_kib);
      run_on(all);
    } else {
      std::printf("\nfewer than two CPUs: no 2-CPU table\n");
    }
    host_memory(p, std::min(runs, 2));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "spawn-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
