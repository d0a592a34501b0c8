#include "run.h"

#include "deadline.h"
#include "gdb/debugger.h"
#include "launcher.h"
#include "loader_image.h"
#include "own_descriptors.h"
#include "run_signals.h"
#include "run_state.h"
#include "sandbox.h"
#include "worker.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorlan {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto progress_interval = std::chrono::milliseconds(250);
// Even on few CPUs a big tree runs faster with more worker threads: while
// one waits for the kernel another serves.
constexpr unsigned min_threads = 16;

struct RootProgram {
  std::filesystem::path path;
  std::string name;
  std::filesystem::path dir;  // where its children are found
};

// The root is a path, or a plain name looked up in --dir (or here).
RootProgram locate_root(const Options &options) {
  RootProgram root;
  const std::string given = options.program.string();
  if (given.find('/') != std::string::npos) {
    root.path = options.program;
    root.name = options.program.filename().string();
    std::filesystem::path parent = options.program.parent_path();
    root.dir = options.dir.value_or(parent.empty() ? std::filesystem::path("/") : parent);
  } else {
    root.dir = options.dir.value_or(".");
    root.path = root.dir / options.program;
    root.name = given;
  }
  return root;
}

std::vector<int> available_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

std::string join(const std::vector<std::string> &words) {
  std::string line;
  for (const auto &word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// Why a process needing NEEDED bytes cannot run within LIMIT.
std::string too_big(std::uint64_t needed, std::uint64_t limit) {
  return "its process needs " + std::to_string(needed) + " bytes (" + mib(needed) + ": its image, a " +
         std::to_string(stack_allowance / 1024) + " KiB stack and the loader), more than the memory limit of " +
         std::to_string(limit) + " bytes (" + mib(limit) + ")";
}

int exit_code(const RunResult &result) {
  if (result.interrupted_by != 0) return 128 + result.interrupted_by;
  if (result.halted) return 0;
  if (result.timed_out) return 124;
  return static_cast<std::uint8_t>(result.root.status);
}

// How many workers the run's thread starts on its own, one after another,
// when the first beyond those running is claimed; the others start as a
// tree, each new one starting up to two more before its own set-up.  Depth 3
// on 15 CPUs took 2-4 % less time than with one.
constexpr std::size_t claimed_soon = 3;

// Starts the workers beyond the TRIED first, side by side: a tree that has
// grown once grows on.  Those with a CPU each start together; those that
// share one, once one of them is claimed.  Each child that claimed one of
// them waits in its mail meanwhile.  A worker Linux will not start refuses
// its children (they end before running); no more are claimed, and the run
// goes on with the others.  Returns the count of workers tried.
std::size_t start_the_others(RunState &state, std::vector<std::unique_ptr<Worker>> &team, std::size_t tried) {
  const std::size_t end = tried < state.workers_with_a_cpu() ? state.workers_with_a_cpu() : team.size();
  // The first claimed has a child waiting already, and the next claims
  // come soon after (a parent starts its children one after another): those
  // start none of the others, and so are up the sooner.
  const std::size_t bare_end = std::min(end, tried + claimed_soon);
  for (std::size_t i = tried; i < bare_end; i++) team[i]->start();
  std::vector<Worker *> others;
  for (std::size_t i = bare_end; i < end; i++) others.push_back(team[i].get());
  Worker::start_all(others);
  for (std::size_t i = tried; i < end; i++) {
    const std::string error = team[i]->started();
    if (error.empty()) continue;
    state.close_claims(static_cast<unsigned>(team.size()));
    team[i]->refuse_mail(error);
  }
  return end;
}

// Every worker joined, and the team gone.  This thread's copies of the
// doorbells close together while the workers end: by now every worker that
// rings does so from a table of its own (one whose set-up failed rings
// nobody), and this thread opens nothing until they are joined.
void end_team(std::vector<std::unique_ptr<Worker>> &team) {
  std::vector<int> doorbells;
  for (auto &worker : team) doorbells.push_back(worker->doorbell());
  close_all(std::move(doorbells));
  for (auto &worker : team) {
    worker->join();
    worker->forget_doorbell();
  }
  team.clear();
}

// Waits for the run to end, reporting progress, enforcing the timeout and
// the interrupting signals, and starting the workers beyond the TRIED first
// once one of them is claimed.
void supervise(RunState &state, const Options &options, std::vector<std::unique_ptr<Worker>> &team,
               std::size_t tried, Clock::time_point started, const SignalCatcher &signals) {
  const auto deadline = deadline_of(options.timeout, started);
  auto stop = [&](RunState::Stop why, int signal) {
    state.stop(why, signal);
    for (const auto &worker : team) worker->ring();
  };
  auto next_progress = Clock::now() + progress_interval;
  for (;;) {
    auto next = std::min(next_progress, state.stopping() ? Clock::time_point::max() : deadline);
    if (signals.catching() && !state.stopping()) next = std::min(next, Clock::now() + SignalCatcher::poll_interval);
    if (state.wait_until_over(next, tried < team.size())) return;
    if (tried < team.size() && state.take_workers_wanted(static_cast<unsigned>(tried)))
      tried = start_the_others(state, team, tried);
    if (!state.stopping()) {
      if (const int signal = signals.caught(); signal != 0)
        stop(RunState::Stop::interrupted, signal);
      else if (Clock::now() >= deadline)
        stop(RunState::Stop::timeout, 0);
    }
    if (Clock::now() >= next_progress) {
      next_progress = Clock::now() + progress_interval;
      if (options.on_progress) options.on_progress({state.table.started(), state.live(), state.now()});
    }
  }
}

// What the processes wrote and the host still holds goes out; a reader that
// does not read holds the host only until an interrupting signal, which
// then gives up the rest.
void finish_console(RunState &state, const SignalCatcher &signals) {
  if (!signals.catching()) {
    state.console.finish();
    return;
  }
  while (!state.console.finish_within(SignalCatcher::poll_interval))
    if (const int signal = signals.caught(); signal != 0) state.stop(RunState::Stop::interrupted, signal);
}

}  // namespace

const char *ending_name(Ending ending) {
  switch (ending) {
    case Ending::exit:
      return "exit";
    case Ending::fault:
      return "fault";
    case Ending::halt:
      return "halt";
    case Ending::timeout:
      return "timeout";
    case Ending::interrupted:
      return "interrupted";
    case Ending::not_started:
      break;
  }
  return "not started";
}

RunResult run(const Options &options) {
  const auto started = Clock::now();
  RunResult result;
  // The count of live processes is an int: beyond its range every exec
  // would be refused.
  if (options.max_procs == 0 || options.max_procs > static_cast<unsigned>(INT_MAX)) {
    result.error = "--max-procs must be 1 to 2147483647";
    return result;
  }
  if (options.timeout && !(*options.timeout > 0)) {
    result.error = "--timeout must be a positive number of seconds";
    return result;
  }
  const RootProgram root = locate_root(options);
  const std::vector<int> cpus = available_cpus();
  const unsigned count = options.threads != 0 ? options.threads : std::max<unsigned>(min_threads, cpus.size());
  const TeamStacks stacks(count);
  try {
    sandbox();
  } catch (const std::exception &e) {
    result.error = e.what();
    return result;
  }
  // Before any descriptor of the host's own is made (each goes high), and
  // before another thread shares this one's table.
  Launcher::prepare_host_files();
  make_room_for_own();
  // The first worker's thread, which sheds and enters the sandbox while
  // this one checks the root and builds the run's state.
  EarlyThread early(stacks, cpus.empty() ? -1 : cpus[0], count);
  // Opened and checked once, here, for a clear error; the first worker
  // starts it from its copy of this thread's file table.
  ImageVerdict root_verdict;
  ProgramDirectory::Opened checked_root = ProgramDirectory::open_path(root.path, &root_verdict);
  if (!checked_root.error.empty()) {
    result.error = root.path.string() + ": " + checked_root.error;
    return result;
  }

  std::unique_ptr<gdb::Debugger> debugger;
  if (options.gdb_port) {
    debugger = gdb::Debugger::listen(*options.gdb_port, options.gdb_pid, result.error);
    if (!debugger) return result;
  }
  std::unique_ptr<RunState> state;
  try {
    loader_fd();
    Launcher::prepare_host_memory();
    state = std::make_unique<RunState>(options, root.dir);
    state->debugger = debugger.get();
    // Its children that run the same file, unchanged, need no check of it.
    state->programs.remember(*checked_root.fd, root_verdict);
  } catch (const std::exception &e) {
    result.error = e.what();
    return result;
  }
  const std::uint64_t root_memory = state->memory.charge(checked_root.image_bytes);
  if (!state->memory.reserve(root_memory)) {
    result.error = root.path.string() + ": " + too_big(root_memory, state->memory.limit());
    return result;
  }

  const ChildSignalDefault child_signal;
  // Taken from here on: a signal during the start still ends the run whole.
  const SignalCatcher signals(options.catch_signals);
  std::vector<std::unique_ptr<Worker>> team;
  for (unsigned i = 0; i < count; i++)
    team.push_back(std::make_unique<Worker>(*state, team, stacks, static_cast<int>(i),
                                            cpus.empty() ? -1 : cpus[i % cpus.size()]));
  // A count given starts whole; by default one worker starts, and more as
  // the tree needs them (each start and end costs some 0.25 ms of CPU time).
  const unsigned first = options.threads != 0 ? count : 1;
  state->set_workers_claimed(first, cpus.empty() ? count : std::min<unsigned>(count, static_cast<unsigned>(cpus.size())));
  // The root waits in the first worker's mail, which it reads as soon as it
  // is up.  Its image is open in that worker's copy of this thread's file
  // table (until then the mail's descriptor is this thread's), and in every
  // other worker's, which keep it as their image of its name.
  state->reserve_process();
  team[0]->add_load(1);
  std::vector<int> to_close;
  team[0]->make_doorbell(to_close);
  close_all(std::exchange(to_close, {}));
  const bool doorbells_made_early = team[0]->start_on(early);
  // Before the first worker takes its own file table: the root's copy with
  // its calls rewritten, its mail, and the others' doorbells (unless the
  // early thread has made them).
  if (options.rewrite_call_sites)
    checked_root.rewritten = ProgramDirectory::rewritten_copy_of(checked_root, root_verdict, root.path);
  state->root_image = {root.name, checked_root.fd->get(),
                       checked_root.rewritten ? checked_root.rewritten->get() : -1, checked_root.load_plan,
                       checked_root.image_bytes};
  auto request = std::make_unique<SpawnRequest>();
  request->program = std::move(checked_root.fd);
  request->rewritten = std::move(checked_root.rewritten);
  request->load_plan = std::move(checked_root.load_plan);
  request->words.push_back(root.name);
  request->words.insert(request->words.end(), options.args.begin(), options.args.end());
  request->command_line = join(request->words);
  request->memory = root_memory;
  team[0]->post_spawn(std::move(request));
  if (!doorbells_made_early)
    for (unsigned i = 1; i < count; i++) team[i]->make_doorbell(to_close);
  close_all(std::move(to_close));
  state->table_filled();
  const std::string relay_refused = state->console.start_relay();
  // While the first worker starts, this thread would only wait: the
  // machine's limits are read now rather than at the root's first exec,
  // which would wait for them.
  state->headroom.ample();
  std::string refused = team[0]->started();
  // Then this thread gives up what the workers it starts later would drop
  // (a failure leaves each to drop it itself): not while the first worker
  // drops its own, as two threads dropping at once both went slower, and
  // mostly before the root's first child claims a worker.
  if (options.shed_calling_thread && team.size() > 1) Sandbox::shed_capabilities();
  // Before another worker copies this thread's table.
  if (const int left = team[0]->left_behind(); left >= 0) close(left);
  const bool root_taken = refused.empty();
  if (root_taken) refused = relay_refused;
  // This thread's descriptors of the root's image, once the mail has them
  // in the first worker's table; they close when the run ends, by when any
  // worker that starts has copied them.
  UniqueFd root_image, root_copy;
  if (root_taken) {
    root_image = UniqueFd(state->root_image.fd);
    root_copy = UniqueFd(state->root_image.rewritten);
    // The others side by side, since each takes a while to be scheduled.
    std::vector<Worker *> others;
    for (unsigned i = 1; i < first; i++) others.push_back(team[i].get());
    Worker::start_all(others);
    for (unsigned i = 1; i < first; i++) {
      std::string error = team[i]->started();
      if (refused.empty()) refused = error;
    }
  }
  if (!refused.empty()) {
    // Nothing may run on with a worker missing (its mail would go unheard)
    // nor without the relay (nobody would empty the packet pipe).  The
    // root's mail, untaken, closes its descriptor in this thread.
    if (root_taken)
      state->stop(RunState::Stop::halt);
    else
      state->abandon();
    // Every one is joined before any is destroyed: the last to end a
    // process rings all the others.
    for (auto &worker : team) worker->ring();
    end_team(team);
    result.error = refused;
    return result;
  }

  supervise(*state, options, team, first, started, signals);
  for (auto &worker : team) worker->ring();
  end_team(team);
  finish_console(*state, signals);

  if (options.keep_records) result.processes = state->table.records();
  result.root = state->table.root();
  result.counts = state->table.counts();
  result.most_records = state->table.most_held();
  result.peak_memory = state->memory.peak();
  result.trace = state->trace.take();
  result.console = state->console.captured();
  result.console_error = state->console.error();
  result.halted = state->stop_reason() == RunState::Stop::halt;
  result.timed_out = state->stop_reason() == RunState::Stop::timeout;
  if (state->stop_reason() == RunState::Stop::interrupted) result.interrupted_by = state->stop_signal();
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (result.counts.started == 0) {
    result.error = "cannot start " + root.path.string() + ": " + state->root_error();
    return result;
  }
  result.exit_code = exit_code(result);
  return result;
}

}  // namespace vorlan
