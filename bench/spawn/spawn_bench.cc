// spawn-bench: the same spawn trees grown under the host and natively by
// Linux, side by side in one run, and one kernel call under the host against
// a native system call.  The figures that matter are the ratios.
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
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double seconds = 0;
  long peak_kib = 0;  // ru_maxrss of the process started
};

// The build directory: this program lives in its bench/ folder.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Runs ARGV with its output thrown away and times it until it and every
// process it left behind have ended; this process is their subreaper, so
// orphans of a tree that does not wait come back here to be reaped.
Sample run_once(const std::vector<std::string> &argv) {
  std::vector<char *> words;
  for (const std::string &word : argv) words.push_back(const_cast<char *>(word.c_str()));
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " did not end with status 0");
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Programs {
  std::string vorlan, treespawner, bench_write, spawntree_native, write_native, bench_churn;
};

Programs programs() {
  const fs::path build = build_dir();
  return {(build / "vorlan").string(), (build / "bin" / "treespawner").string(),
          (build / "bin" / "bench-write").string(), (build / "bench" / "spawntree-native").string(),
          (build / "bench" / "write-native").string(), (build / "bin" / "bench-churn").string()};
}

std::size_t tree_size(int depth) { return depth == 0 ? 1 : 1 + depth * tree_size(depth - 1); }

struct TreeRow {
  double host = 0, native = 0;
  long host_peak_kib = 0;
};

// Host and native runs alternate, so that a slow moment of the machine
// falls on both sides alike.
TreeRow time_tree(const Programs &p, int depth, const char *waitp, int runs) {
  const std::string d = std::to_string(depth);
  std::vector<double> host, native;
  TreeRow row;
  for (int i = 0; i < runs; ++i) {
    const Sample h = run_once({p.vorlan, "--timeout", "250", "--", p.treespawner, "x", d, waitp});
    host.push_back(h.seconds);
    row.host_peak_kib = std::max(row.host_peak_kib, h.peak_kib);
    native.push_back(run_once({p.spawntree_native, "x", d, waitp}).seconds);
  }
  row.host = median(host);
  row.native = median(native);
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

int usable_cpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// Depth 7 takes seven times as long as depth 6: fewer runs keep the whole
// benchmark within a few minutes on a small machine.
int deep_runs(int runs) { return std::max(1, runs / 2 + 1); }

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
    long peak_kib = 0;
    std::printf("spawn trees on %d CPUs: median seconds of %d runs each (depth 7: %d), "
                "output to /dev/null\n",
                usable_cpus(), runs, deep_runs(runs));
    std::printf("  %-5s %-5s %9s %9s %9s %11s\n", "depth", "waitp", "processes", "host", "native",
                "host/native");
    for (int depth : {5, 6, 7}) {
      for (const char *waitp : {"1", "0"}) {
        const TreeRow row = time_tree(p, depth, waitp, depth == 7 ? deep_runs(runs) : runs);
        if (depth == 7) peak_kib = std::max(peak_kib, row.host_peak_kib);
        std::printf("  %-5d %-5s %9zu %9.3f %9.3f %11.1f\n", depth, waitp, tree_size(depth), row.host,
                    row.native, row.host / row.native);
        std::fflush(stdout);
      }
    }
    const double host_call = per_call({p.vorlan, "--", p.bench_write}, 50000, runs);
    const double native_call = per_call({p.write_native}, 500000, runs);
    std::printf("one-byte write, one kernel call: host %.2f us, native %.2f us, host/native %.1f\n",
                host_call * 1e6, native_call * 1e6, host_call / native_call);
    std::printf("host peak memory at depth 7 (ru_maxrss): %.1f MiB\n", peak_kib / 1024.0);
    host_memory(p, std::min(runs, 2));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "spawn-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
