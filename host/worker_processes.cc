// The life of a user process on its worker: chosen a worker and started,
// ended by the host or found dead, reaped, and recorded in the table.
#include "worker.h"

#include "fault_kinds.h"
#include "gdb/debugger.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace vorlan {
namespace {

// The blocked calls of a worker beyond which a worker that shares a CPU
// starts.
constexpr int crowded_calls = 256;

}  // namespace

// How every process ends once the run is stopping: halt, timeout or the
// signal that interrupted it.
ProcessTable::Ending Worker::stop_ending() const {
  switch (run_.stop_reason()) {
    case RunState::Stop::timeout:
      return {Ending::timeout, -1, "", 0};
    case RunState::Stop::interrupted:
      return {Ending::interrupted, -1, signal_text(run_.stop_signal()), 0};
    case RunState::Stop::halt:
    case RunState::Stop::none:
      break;
  }
  return {Ending::halt, -1, "", 0};
}

void Worker::end(UserProcess &p, ProcessTable::Ending ending) {
  if (p.ending) return;
  p.ending = std::move(ending);
  kill(p.linux_pid, SIGKILL);
  record_end(p);
}

void Worker::record_end(UserProcess &p) {
  if (p.pending) {
    trace(*p.pending, std::nullopt, 0, false);
    blocked_calls_--;
  }
  linux_pids_.erase(p.pid);
  record_in_table(p.pid, *p.ending);
}

// Its place is free before its parent hears of it, which may exec at once.
void Worker::record_in_table(int pid, const ProcessTable::Ending &ending) {
  run_.memory.release(run_.table.take_memory(pid));
  auto wakeup = run_.table.finish(pid, ending, run_.now());
  if (run_.debugger) run_.debugger->ended(pid, ending);
  if (run_.release_process()) ring_everyone();
  // A run that is stopping ends the waiting parent too; it hears nothing.
  if (wakeup && !run_.stopping()) answer(wakeup->pid, wakeup->owner, wakeup->status);
}

// A child whose exec was answered, but that Linux could not start (or the
// run stopped first): it has ended before running.
void Worker::not_started(int pid, const std::string &why) {
  if (run_.stopping())
    record_in_table(pid, stop_ending());
  else
    record_in_table(pid, fault_ending("could not start: " + why, 0));
}

// Its pidfd says it has died: Linux reaps it now.  One that is no longer
// there to reap (ECHILD) is gone all the same.
void Worker::reap(pid_t linux_pid) {
  auto found = processes_.find(linux_pid);
  if (found == processes_.end()) return;
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(found->second.pidfd.get()), &info, WEXITED | WNOHANG | __WALL) != 0) {
    if (errno != ECHILD) return;
  } else if (info.si_pid == 0) {
    return;  // not dead after all
  } else if (info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED) {
    // A debugged process's stop, which this thread's wait may take: its
    // debugger's, as a wait status.
    if (run_.debugger) run_.debugger->stopped(linux_pid, info.si_status << 8 | 0x7f);
    return;
  }
  reaped(found->second, info);
  processes_.erase(found);
}

// Linux has reaped it: a process that ended on its own is recorded now.
void Worker::reaped(UserProcess &p, const siginfo_t &death) {
  load_--;
  std::string unstarted;  // why it died before its exec, if it did
  if (p.launch_slot >= 0) unstarted = launcher_.finished(p.launch_slot, true);
  if (p.ending) return;
  if (!unstarted.empty())
    p.ending = fault_ending("could not start: " + unstarted, 0);
  else if (death.si_code == CLD_EXITED && run_.direct_exits)
    p.ending = {Ending::exit, death.si_status, "", 0};  // only the loader's exit gate ends a process so
  else
    p.ending = death_ending(death);
  record_end(p);
}

// An exec's child.  Far from the machine's limits it is entered in the
// table, and so has its pid, at once, and goes to the least busy worker
// (this one when none is less busy: then its wait and its parent's wakeup
// need no mail).  Near them it is started here, and its pid answered only
// once it has exec'd.  Answers the pid, or -1 when --max-procs are alive or
// Linux would not start it.
std::int32_t Worker::start_child(std::unique_ptr<SpawnRequest> request) {
  // The memory it was charged (by exec) goes back with any refusal.
  const std::uint64_t memory = request->memory;
  if (!run_.reserve_process()) {
    run_.memory.release(memory);
    return -1;
  }
  if (!run_.options.answer_exec_after_start && run_.headroom.ample()) return start_answered_early(std::move(request));
  add_load(1);
  const std::int32_t pid = spawn(std::move(request), true);
  if (pid < 0) {
    run_.memory.release(memory);
    if (run_.release_process()) ring_everyone();
  }
  return pid;
}

std::int32_t Worker::start_answered_early(std::unique_ptr<SpawnRequest> request) {
  Worker *target = this;
  for (const auto &worker : team_)
    if (worker->serving() && worker->load() < target->load()) target = worker.get();
  // None idle: a worker not started yet takes the child, and its CPU, and
  // starts it once the run's thread has started the worker (a thread started
  // here would inherit this one's filter and file table).  One that would
  // share its CPU pays only where the least busy worker has so many calls
  // blocked that Linux's scans of its listener's queue (at each poll,
  // receive and answer, past every message received and not yet answered)
  // cost more than a worker's start.
  if (target->load() > 0)
    if (Worker *fresh = claim_idle_worker(target->blocked_calls() >= crowded_calls)) target = fresh;
  target->add_load(1);
  request->pid =
      run_.table.add(request->parent, std::move(request->command_line), target->index_, run_.now(), request->memory);
  const std::int32_t pid = request->pid;
  if (target == this) {
    spawn(std::move(request), false);
  } else {
    request->program.reset();  // open in this thread's table only
    request->rewritten.reset();
    target->post_spawn(std::move(request));
  }
  return pid;
}

// Claims come in the team's order, but the first starts every worker that
// has a CPU: a later one may come to a worker that is up already and has
// taken a child meanwhile, as the least busy.  It passes over those (two
// children of a burst shared a CPU, with CPUs idle).
Worker *Worker::claim_idle_worker(bool crowded) {
  for (int fresh; (fresh = run_.claim_worker(static_cast<unsigned>(team_.size()), crowded)) >= 0;)
    if (Worker *worker = team_[static_cast<std::size_t>(fresh)].get(); worker->load() == 0) return worker;
  return nullptr;
}

// Starts the process REQUEST asks for.  The load was counted, and the
// process reserved, by whoever chose this worker.  A child that has its pid
// already (answered early) and cannot start is recorded as such; any other
// (the root, or one to answer only once it has exec'd, AFTER_EXEC) enters
// the table only when it has started, and then answers its pid; otherwise
// -1, and the caller gives its reservation back.
std::int32_t Worker::spawn(std::unique_ptr<SpawnRequest> request, bool after_exec) {
  const bool root = request->pid == 0 && !after_exec;
  // The root is pid 1; a child answered after its exec learns its pid only then.
  const bool debugged = run_.debugger && run_.debugger->awaits(root ? 1 : request->pid);
  LaunchResult launched;
  if (run_.stopping())
    launched.error = "the run is stopping";
  else if (open_here(*request, launched.error)) {
    if (root) keep_root_image(*request);
    launched = launch_watched(*request, after_exec, debugged);
  }
  if (launched.linux_pid < 0) {
    load_--;
    if (after_exec) return -1;
    if (!root) {
      not_started(request->pid, launched.error);
      return -1;
    }
    run_.set_root_error(launched.error);
    if (run_.release_process()) ring_everyone();
    return -1;
  }
  if (request->pid == 0)
    request->pid = run_.table.add(request->parent, std::move(request->command_line), index_, run_.now(), request->memory);
  UserProcess &p = processes_.try_emplace(launched.linux_pid, launched.linux_pid).first->second;
  p.launch_slot = launched.slot;
  p.pid = request->pid;
  p.pidfd = std::move(launched.pidfd);
  p.announces_ready = debugged;
  linux_pids_[p.pid] = launched.linux_pid;
  return request->pid;
}

// Launches REQUEST with its death in the epoll set; one whose death could
// not be watched is killed and reaped at once, and has not started.
LaunchResult Worker::launch_watched(SpawnRequest &request, bool after_exec, bool debugged) {
  // A debugger sees the code as the file has it.
  SharedFd image = request.rewritten && !debugged ? std::move(request.rewritten) : std::move(request.program);
  LaunchResult launched = launcher_.launch(std::move(image), request.load_plan, request.words,
                                           run_.direct_console_fd, after_exec, debugged, run_.direct_exits);
  if (launched.linux_pid < 0 || watch_death(launched.pidfd.get(), launched.linux_pid)) return launched;
  launched.error = std::string("epoll: ") + std::strerror(errno);
  kill(launched.linux_pid, SIGKILL);
  siginfo_t info{};
  waitid(P_PIDFD, static_cast<id_t>(launched.pidfd.get()), &info, WEXITED | __WALL);
  if (launched.slot >= 0) launcher_.finished(launched.slot, true);
  launched.linux_pid = -1;
  return launched;
}

// The root's image, open in this thread's table already, is kept as this
// thread's image of its name: the root's first exec of itself then takes
// one look at the name instead of opening and checking the file again.
void Worker::keep_root_image(const SpawnRequest &request) {
  ProgramDirectory::Opened opened;
  opened.fd = request.program;
  opened.rewritten = request.rewritten;
  opened.load_plan = request.load_plan;
  opened.image_bytes = run_.root_image.image_bytes;
  run_.programs.keep(request.words[0], opened);
}

// Any other worker finds the root's image in its copy of the run's thread's
// table, and keeps it likewise: a tree of one program is then opened and
// checked once, not once per worker.
void Worker::adopt_root_image() {
  const RunState::RootImage &root = run_.root_image;
  if (root.fd < 0) return;
  ProgramDirectory::Opened opened;
  // This table's own copies of the descriptors, closed with it.
  opened.fd = std::make_shared<const UniqueFd>(root.fd);
  if (root.rewritten >= 0) opened.rewritten = std::make_shared<const UniqueFd>(root.rewritten);
  opened.load_plan = root.load_plan;
  opened.image_bytes = root.image_bytes;
  run_.programs.keep(root.name, opened);
}

// Opens REQUEST's image in this thread's table, unless it is open here
// already (as the root's is); says why not, when it cannot (the file changed
// since its check).
bool Worker::open_here(SpawnRequest &request, std::string &error) {
  if (request.program) return true;
  const ProgramDirectory::FileKey *looked = request.program_key ? &*request.program_key : nullptr;
  ProgramDirectory::Opened opened = run_.programs.open(request.words[0], looked);
  if (!opened.error.empty()) {
    error = opened.error;
    return false;
  }
  request.program = std::move(opened.fd);
  request.rewritten = std::move(opened.rewritten);
  request.load_plan = std::move(opened.load_plan);
  return true;
}

}  // namespace vorlan
