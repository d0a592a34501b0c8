// The life of a user process on its worker: chosen a worker and started,
// ended by the host or found dead, reaped, and recorded in the table.
#include "worker.h"

#include "fault_kinds.h"

#include <signal.h>
#include <sys/wait.h>

namespace vorlan {

void Worker::end(UserProcess &p, ProcessTable::Ending ending) {
  if (p.ending) return;
  p.ending = std::move(ending);
  kill(p.linux_pid, SIGKILL);
  dying_.push_back(p.linux_pid);
  record_end(p);
}

void Worker::record_end(UserProcess &p) {
  if (p.pending) trace(*p.pending, std::nullopt, 0, false);
  linux_pids_.erase(p.pid);
  record_in_table(p.pid, *p.ending);
}

// Its place is free before its parent hears of it, which may exec at once.
void Worker::record_in_table(int pid, const ProcessTable::Ending &ending) {
  auto wakeup = run_.table.finish(pid, ending, run_.now());
  if (run_.release_process()) ring_everyone();
  // A run that is stopping ends the waiting parent too; it hears nothing.
  if (wakeup && !run_.stopping()) answer(wakeup->pid, wakeup->owner, wakeup->status);
}

// A child whose exec was answered, but that Linux could not start (or the
// run stopped first): it has ended before running.
void Worker::not_started(int pid, const std::string &why) {
  const RunState::Stop stop = run_.stop_reason();
  if (stop != RunState::Stop::none)
    record_in_table(pid, {stop == RunState::Stop::timeout ? Ending::timeout : Ending::halt, -1, "", 0});
  else
    record_in_table(pid, fault_ending("could not start: " + why, 0));
}

void Worker::reap_dying(int options) {
  std::erase_if(dying_, [this, options](pid_t linux_pid) {
    int status;
    if (waitpid(linux_pid, &status, options | __WALL) != linux_pid) return false;
    reaped(linux_pid, status);
    return true;
  });
}

// Every child of this thread that has ended, whoever ended it.
void Worker::reap_any() {
  int status;
  for (pid_t linux_pid; (linux_pid = waitpid(-1, &status, WNOHANG | __WALL | __WNOTHREAD)) > 0;) {
    std::erase(dying_, linux_pid);
    reaped(linux_pid, status);
  }
}

// Linux has reaped it: a process that ended on its own is recorded now.
void Worker::reaped(pid_t linux_pid, int status) {
  auto found = processes_.find(linux_pid);
  if (found == processes_.end()) return;
  UserProcess &p = found->second;
  load_--;
  std::string unstarted;  // why it died before its exec, if it did
  if (p.launch_slot >= 0) unstarted = launcher_.finished(p.launch_slot, true);
  if (!p.ending) {
    if (!unstarted.empty())
      p.ending = fault_ending("could not start: " + unstarted, 0);
    else
      p.ending = death_ending(status);
    record_end(p);
  }
  processes_.erase(found);
}

// An exec's child: it is entered in the table, and so has its pid, at once;
// it goes to the least busy worker, this one when none is less busy (here
// its wait and its parent's wakeup need no mail).  Answers the pid, or -1
// when --max-procs are alive.
std::int32_t Worker::start_child(std::unique_ptr<SpawnRequest> request) {
  if (!run_.reserve_process()) return -1;
  Worker *target = this;
  for (const auto &worker : team_)
    if (worker->load() < target->load()) target = worker.get();
  target->add_load(1);
  request->pid = run_.table.add(request->parent, request->command_line, target->index_, run_.now());
  const std::int32_t pid = request->pid;
  if (target == this) {
    spawn(std::move(request));
  } else {
    request->program = UniqueFd();  // open in this thread's table only
    target->post_spawn(std::move(request));
  }
  return pid;
}

// Starts the process REQUEST asks for.  The load was counted, and the
// process reserved, by whoever chose this worker.
void Worker::spawn(std::unique_ptr<SpawnRequest> request) {
  const bool root = request->pid == 0;
  LaunchResult launched;
  if (run_.stopping())
    launched.error = "the run is stopping";
  else if (!open_here(*request, root, launched.error))
    launched.linux_pid = -1;
  else
    launched = launcher_.launch(request->program.get(), request->load_plan, request->words, run_.direct_console_fd);
  if (launched.linux_pid < 0) {
    load_--;
    if (!root) {
      not_started(request->pid, launched.error);
      return;
    }
    run_.set_root_error(launched.error);
    if (run_.release_process()) ring_everyone();
    return;
  }
  if (root) request->pid = run_.table.add(0, std::move(request->command_line), index_, run_.now());
  UserProcess &p = processes_.try_emplace(launched.linux_pid, launched.linux_pid).first->second;
  p.launch_slot = launched.slot;
  p.pid = request->pid;
  linux_pids_[p.pid] = launched.linux_pid;
}

// Opens REQUEST's image in this thread's table, unless it is open here
// already; says why not, when it cannot (the file changed since its check).
bool Worker::open_here(SpawnRequest &request, bool root, std::string &error) {
  if (request.program.get() >= 0) return true;
  ProgramDirectory::Opened opened =
      root ? ProgramDirectory::open_path(request.root_path) : run_.programs.open(request.words[0]);
  if (!opened.error.empty()) {
    error = opened.error;
    return false;
  }
  request.program = std::move(opened.fd);
  request.load_plan = std::move(opened.load_plan);
  return true;
}


}  // namespace vorlan
