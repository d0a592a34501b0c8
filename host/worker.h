// A tracer thread: it starts its share of the user processes, is their
// tracer, and serves their kernel calls.  Only the thread that started a
// process may make ptrace requests on it, so everything another thread wants
// done to one of them arrives here as a message.
#pragma once

#include "launcher.h"
#include "run_state.h"
#include "services.h"
#include "tracee.h"

#include <sys/user.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vorlan {

class Worker {
 public:
  Worker(RunState &run, std::vector<std::unique_ptr<Worker>> &team, int index, int cpu);
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Starts the thread; started() then waits until it can take messages.
  // PGID 0 makes this worker's doorbell the leader of the run's process
  // group; started() gives the group, for the others to join, or why the
  // thread could not start (then it has ended).
  struct Started {
    pid_t pgid;
    std::string error;
  };
  void start(pid_t pgid);
  Started started();
  void join();

  // From any thread.  REQUESTER is the worker of the caller, -1 for the root.
  void post_spawn(int requester, std::unique_ptr<SpawnRequest> request);
  void post_answer(int pid, std::int32_t word);
  void ring() const;  // wakes the thread to look at its messages and the run

  int load() const { return load_.load(); }
  void add_load(int delta) { load_ += delta; }

 private:
  struct Message {
    int requester = -1;                     // spawn
    std::unique_ptr<SpawnRequest> request;  // spawn, when set
    int pid = 0;                            // answer
    std::int32_t word = 0;
  };
  struct Traced {
    explicit Traced(pid_t linux_pid) : tracee(linux_pid) {}
    int pid = 0;  // 0 until its program has started
    Tracee tracee;
    // While its program is being started: who asked, and what for.
    int launch_slot = -1;
    int requester = -1;
    int parent = 0;
    std::string command_line;
    std::vector<std::string> words;  // the command line, until started
    // A call whose answer comes later (exec, wait).
    std::optional<Call> pending;
    user_regs_struct pending_regs{};
    // How it ends, decided when it was killed, recorded when it is reaped.
    std::optional<ProcessTable::Ending> ending;
  };

  void loop();
  bool start_doorbell(pid_t pgid);
  void post(Message message);
  bool mailbox_has_mail();
  void drain_messages();
  void end_everything();

  void on_stop(Traced &t, int signal);
  void on_death(pid_t linux_pid, int status);
  void exec_done(Traced &t, int signal);
  void launch_failed(Traced &t);
  void start_process(Traced &t, user_regs_struct &regs);
  bool serve_call(Traced &t);
  void fault(Traced &t, int signal);
  void end(Traced &t, ProcessTable::Ending ending);

  void dispatch_spawn(std::unique_ptr<SpawnRequest> request);
  void spawn(int requester, std::unique_ptr<SpawnRequest> request);
  void answer(int pid, int worker, std::int32_t word);
  void answer_here(int pid, std::int32_t word);
  void finish_call(Traced &t, user_regs_struct &regs, const Call &call, std::optional<std::int32_t> word,
                   std::uint32_t bytes, std::optional<std::uint64_t> order = std::nullopt);
  void trace(const Call &call, std::optional<std::int32_t> word, std::uint32_t bytes, bool answered,
             std::optional<std::uint64_t> order = std::nullopt);
  void ring_everyone() const;

  RunState &run_;
  std::vector<std::unique_ptr<Worker>> &team_;
  const int index_;
  const int cpu_;
  pid_t pgid_ = 0;
  pid_t doorbell_ = -1;
  std::promise<Started> ready_;
  std::thread thread_;
  Launcher launcher_;
  std::atomic<int> load_{0};

  std::atomic<bool> asleep_{false};
  std::mutex mailbox_mutex_;
  std::deque<Message> mailbox_;

  std::unordered_map<pid_t, Traced> traced_;  // by Linux pid
  std::unordered_map<int, pid_t> linux_pids_;  // by Vorlan pid
};

}  // namespace vorlan
