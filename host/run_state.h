// What every worker thread of one run shares.
#pragma once

#include "console.h"
#include "elf_image.h"
#include "launcher.h"
#include "loader/layout.h"
#include "loader_image.h"
#include "memory_budget.h"
#include "process_headroom.h"
#include "process_table.h"
#include "program_directory.h"
#include "run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorlan {
namespace gdb {
class Debugger;
}

class RunState {
  static bool may_exit_directly(const Options &options) {
    return !options.keep_trace && !options.faults.return_from_exit &&
           !options.faults.fixed_answers.contains(VORLAN_EXIT_SERVICE) && !options.gdb_port;
  }

 public:
  RunState(const Options &options, const std::filesystem::path &program_dir)
      : options(options),
        trace(options),
        console(options, trace),
        direct_console_fd(console.direct_fd()),
        direct_exits(may_exit_directly(options)),
        table(options.keep_records, options.on_process_record),
        programs(program_dir, options.rewrite_call_sites),
        memory(options.memory_limit, stack_allowance + loaded_bytes(loader_fd())) {}

  const Options &options;
  TraceLog trace;
  Console console;
  const int direct_console_fd;  // fd 1 of every process, or -1: see Console::direct_fd
  // Whether a process's exit with a small status ends it without a message
  // (the host then reads the status from its death): not when the exit is
  // to be traced, bent by a test facility or seen by a debugger.
  const bool direct_exits;
  ProcessTable table;
  ProgramDirectory programs;
  // What the live processes hold: taken by an exec, given back as each ends.
  MemoryBudget memory;
  ProcessHeadroom headroom;
  const Launcher::HostValues launch_host = Launcher::HostValues::read();
  gdb::Debugger *debugger = nullptr;  // with --gdb

  // The root's image and its copy with rewritten call sites (or -1), open
  // in the run's thread's table for the whole run: every worker's table is a
  // copy of that one, and keeps them as its image of the root's name.
  struct RootImage {
    std::string name;
    int fd = -1, rewritten = -1;
    std::string load_plan;
    std::uint64_t image_bytes = 0;
  };
  RootImage root_image;

  std::atomic<std::uint64_t> exec_calls{0};  // counts for the test facilities
  std::atomic<std::uint64_t> wait_calls{0};

  double now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  // A slot for one more process; false when --max-procs are alive already.
  bool reserve_process() {
    if (stopping()) return false;
    if (live_.fetch_add(1) + 1 > static_cast<int>(options.max_procs)) {
      release_process();
      return false;
    }
    return true;
  }
  // A process has ended (or did not start): the run is over with the last.
  // True when this was the last one.
  bool release_process() {
    if (live_.fetch_sub(1) != 1) return false;
    std::lock_guard lock(mutex_);
    over_ = true;
    changed_.notify_all();
    return true;
  }
  int live() const { return live_.load(); }

  // The run ends before any process was started.
  void abandon() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    over_ = true;
    changed_.notify_all();
  }

  // Halt, timeout or SIGNAL: every process is to be ended now.  The first
  // reason stays.
  enum class Stop { none, halt, timeout, interrupted };
  void stop(Stop why, int signal = 0) {
    std::lock_guard lock(mutex_);
    if (stop_ == Stop::none) {
      stop_ = why;
      stop_signal_ = signal;
    }
    stopping_ = true;
    console.stop();
    changed_.notify_all();
  }
  bool stopping() const { return stopping_.load(); }
  Stop stop_reason() const {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  int stop_signal() const {
    std::lock_guard lock(mutex_);
    return stop_signal_;
  }
  // Why the root could not start, when it could not.
  void set_root_error(std::string error) {
    std::lock_guard lock(mutex_);
    root_error_ = std::move(error);
  }
  std::string root_error() const {
    std::lock_guard lock(mutex_);
    return root_error_;
  }
  bool over() const {
    std::lock_guard lock(mutex_);
    return over_;
  }
  // Waits until the run is over, or until DEADLINE, or (when HEEDING_WORKERS)
  // until a worker has been claimed; true when over.
  template <class Deadline>
  bool wait_until_over(const Deadline &deadline, bool heeding_workers = false) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return over_ || (heeding_workers && workers_wanted_.load()); });
    return over_;
  }
  // A worker that finds no serving worker idle claims the next of the
  // TEAM_SIZE workers not yet claimed for its child (serving or not), or
  // gets -1; the first COUNT (those started first) are never claimed.  The
  // first ONE_PER_CPU have a CPU each; one beyond them shares its CPU, and is
  // claimed only for a child whose least busy worker is CROWDED.
  void set_workers_claimed(unsigned count, unsigned one_per_cpu) {
    workers_claimed_.store(count);
    workers_with_a_cpu_ = one_per_cpu;
  }
  int claim_worker(unsigned team_size, bool crowded) {
    unsigned claimed = workers_claimed_.load();
    do {
      if (claimed >= team_size || (claimed >= workers_with_a_cpu_ && !crowded)) return -1;
    } while (!workers_claimed_.compare_exchange_weak(claimed, claimed + 1));
    want_workers();
    return static_cast<int>(claimed);
  }
  unsigned workers_with_a_cpu() const { return workers_with_a_cpu_; }
  // The run's thread's file table holds what every worker copies: the
  // root's image and the team's doorbells (but for those an early thread
  // makes, which it does before it waits).  A worker takes its own copy of
  // the table only then.
  void table_filled() {
    table_filled_.store(true);
    table_filled_.notify_all();
  }
  void await_table() const { table_filled_.wait(false); }
  // No more claims (a worker could not start).
  void close_claims(unsigned team_size) { workers_claimed_.store(team_size); }
  // A claim came since the last take, and one of a worker at FIRST or
  // beyond: a claim of one already started wants none started.
  bool take_workers_wanted(unsigned first) {
    return workers_wanted_.exchange(false) && workers_claimed_.load() > first;
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<int> live_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> workers_wanted_{false};
  std::atomic<unsigned> workers_claimed_{0};
  std::atomic<bool> table_filled_{false};
  unsigned workers_with_a_cpu_ = 0;  // set before any worker starts
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  Stop stop_ = Stop::none;
  int stop_signal_ = 0;
  std::string root_error_;

  // Only the first claim since the last take wakes the run's thread.
  void want_workers() {
    if (workers_wanted_.exchange(true)) return;
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
};

}  // namespace vorlan
