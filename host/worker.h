// A worker thread: it starts its share of the user processes, receives their
// messages (each process's faults and kernel calls, through the loader's
// trap handler) and serves them.  A process's messages come to the thread
// that started it, so everything another thread wants done to one of them
// arrives here as mail.
//
// Each worker has a file table of its own, copied from the host's when it
// starts; a new process shares it at its clone and keeps only the low
// descriptors, below the worker's pidfds.  No descriptor crosses to another
// worker.
#pragma once

#include "launcher.h"
#include "messages.h"
#include "notice.h"
#include "process_memory.h"
#include "program_directory.h"
#include "run_state.h"
#include "sandbox.h"
#include "services.h"
#include "team_stacks.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vorlan {

class Worker;

// A thread for the first worker, started before that worker, and the run's
// state it serves, exist: while the run's thread checks the root and builds
// that state, it sheds its capabilities and enters the sandbox, the slowest
// part of a worker's own set-up, and makes the rest of the team's doorbells
// (Worker::start_on hands it its worker).  One never handed a worker ends
// when this is destroyed.
class EarlyThread {
 public:
  // On STACKS' first stack, pinned to CPU (-1: not pinned), for the first
  // of a team of TEAM_SIZE.  When Linux will not start it, the worker starts
  // a thread of its own.
  EarlyThread(const TeamStacks &stacks, int cpu, std::size_t team_size);
  ~EarlyThread();
  EarlyThread(const EarlyThread &) = delete;
  EarlyThread &operator=(const EarlyThread &) = delete;

 private:
  friend class Worker;
  struct Start {  // what the thread begins with
    std::future<Worker *> worker;
    std::size_t team_size;
  };
  pthread_t thread_{};
  bool waiting_ = false;  // started, and not handed a worker yet
  std::promise<Worker *> worker_;
};

class Worker {
 public:
  // STACKS outlives the worker's thread.
  Worker(RunState &run, std::vector<std::unique_ptr<Worker>> &team, const TeamStacks &stacks, int index, int cpu);
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Starts the thread; started() then waits until it can take mail, and says
  // why it could not ("" when it can; otherwise the thread has ended).  The
  // thread first starts the workers ALSO (see start_all), each of which
  // started() waits for in the same way.
  void start(std::vector<Worker *> also = {});
  // The same on EARLY's thread, which has entered the sandbox in the run's
  // thread's table (where its listener stays until left_behind() closes),
  // and has made the doorbells of the rest of the team, which it gives them
  // before it waits for the table.  False when the early thread did not
  // become the worker's (there is none: the worker started its own; or the
  // worker has no doorbell and cannot serve): the others' doorbells are then
  // the caller's to make.  The worker's own doorbell is made first, by the
  // caller.
  bool start_on(EarlyThread &early);
  // Starts WORKERS, each started by another new worker where it can be.
  static void start_all(std::span<Worker *const> workers);
  std::string started();
  void join();
  // Once started() has answered: the number of the early thread's listener
  // that the run's thread's table still holds (the worker took a copy with
  // its own table), for that thread to close; -1 when there is none.
  int left_behind() const { return left_behind_; }

  // From any thread.
  void post_spawn(std::unique_ptr<SpawnRequest> request);
  void post_answer(int pid, std::int32_t word);
  void ring() const;  // wakes the thread to look at its mail and the run
  // By the run's thread, before any worker takes a file table of its own
  // (see RunState::table_filled); before its start for the first worker.
  // The doorbell is made low and copied up: the low one goes into TO_CLOSE,
  // for the caller to close with the others' (see close_all).
  void make_doorbell(std::vector<int> &to_close);
  // The doorbell's number (-1 when it has none), for the run's thread to
  // close its own copy with the others' (see close_all) once every worker
  // has a table of its own; once joined, the worker forgets it.
  int doorbell() const { return doorbell_.get(); }
  void forget_doorbell() { doorbell_.release(); }
  // Its thread is up; one claimed but not started yet keeps its mail.
  bool serving() const { return serving_.load(); }
  // Its thread could not start (WHY): every child sent to it, before or
  // after, has ended before running.  From any thread.
  void refuse_mail(const std::string &why);

  int load() const { return load_.load(); }
  void add_load(int delta) { load_ += delta; }
  // Its processes' calls that wait for an answer (waits for a child).
  int blocked_calls() const { return blocked_calls_.load(); }

 private:
  struct Mail {
    std::unique_ptr<SpawnRequest> request;  // spawn, when set
    int pid = 0;                            // answer
    std::int32_t word = 0;
  };
  struct UserProcess {
    explicit UserProcess(pid_t linux_pid) : linux_pid(linux_pid), memory(linux_pid) {}
    pid_t linux_pid;
    int pid = 0;
    ProcessMemory memory;
    int launch_slot = -1;  // until it has sent its first message
    // A wait whose answer comes when the child ends: its message stays open.
    std::optional<Call> pending;
    std::uint64_t pending_message = 0;
    // How it ended: set, and recorded in the table, when the host ended it;
    // Linux then still has to reap it, when its pidfd says it has died.
    std::optional<ProcessTable::Ending> ending;
    UniqueFd pidfd;  // in the epoll set: readable once it has died
    bool announces_ready = false;  // its loader says when it enters the program, for the debugger
  };

  // What a new thread begins with: its worker, the workers it starts, and
  // the word that thread_ has been set.
  struct Launch {
    Worker *worker;
    std::vector<Worker *> also;
    std::future<void> placed;
    Sandbox::Shed shed;  // what its starter had shed, and so has it
  };

  friend class EarlyThread;  // runs early_thread_main

  // A doorbell made before its worker was given it (see make_doorbell).
  struct Doorbell {
    UniqueFd fd;
    int error = 0;  // why there is none
  };
  static Doorbell new_doorbell(std::vector<int> &to_close);
  void take_doorbell(Doorbell doorbell);

  // What a thread did of its set-up before it was given its worker (see
  // EarlyThread): entered the sandbox, or learnt why it cannot; neither
  // when it shed nothing or has not tried.
  struct Sandboxed {
    std::unique_ptr<MessageQueue> messages;
    std::string error;
  };

  // The thread's start and end (worker_thread.cc).
  static void *thread_main(void *launch);
  static void *early_thread_main(void *start);
  std::string launch_thread(std::vector<Worker *> &also);
  void run_thread(const std::vector<Worker *> &also, Sandboxed early = {});
  std::string no_doorbell() const;

  // Its mailbox and its event loop (worker.cc).
  void loop();
  std::string set_up(Sandboxed early);
  void tear_down();
  void post(Mail mail);
  void refuse(const Mail &mail, const std::string &why);
  bool mailbox_has_mail();
  void drain_mailbox();
  void end_everything();
  void wait_for_events();
  void ring_everyone() const;

  // A process's life: start, end, reaping (worker_processes.cc).
  std::int32_t start_child(std::unique_ptr<SpawnRequest> request);
  std::int32_t start_answered_early(std::unique_ptr<SpawnRequest> request);
  Worker *claim_idle_worker(bool crowded);
  std::int32_t spawn(std::unique_ptr<SpawnRequest> request, bool after_exec);
  LaunchResult launch_watched(SpawnRequest &request, bool after_exec, bool debugged);
  bool watch_death(int pidfd, pid_t linux_pid);
  bool open_here(SpawnRequest &request, std::string &error);
  void keep_root_image(const SpawnRequest &request);
  void adopt_root_image();
  ProcessTable::Ending stop_ending() const;
  void end(UserProcess &p, ProcessTable::Ending ending);
  void record_end(UserProcess &p);
  void record_in_table(int pid, const ProcessTable::Ending &ending);
  void not_started(int pid, const std::string &why);
  void reap(pid_t linux_pid);
  void reaped(UserProcess &p, const siginfo_t &death);

  // Its messages by kind, answers and the trace (worker_dispatch.cc).
  void on_message(const Message &message);
  void serve_call(UserProcess &p, std::uint64_t message, const CallNotice &call);
  void console_failed(const UserProcess &p, std::uint64_t message, const ConsoleFailedNotice &report);
  void ready(UserProcess &p, std::uint64_t message, const ReadyNotice &ready);
  void fault(UserProcess &p, const TrapNotice &trap);
  std::uint32_t context_word(const UserProcess &p, std::uint32_t context, std::uint32_t offset) const;
  void answer(int pid, int worker, std::int32_t word);
  void answer_here(int pid, std::int32_t word);
  void answer_message(std::uint64_t message, std::uint32_t word);
  void finish_call(UserProcess &p, std::uint64_t message, const Call &call, std::int32_t word, std::uint32_t bytes,
                   std::optional<std::uint64_t> order = std::nullopt, bool answers = true);
  void trace(const Call &call, std::optional<std::int32_t> word, std::uint32_t bytes, bool answered,
             std::optional<std::uint64_t> order = std::nullopt);

  RunState &run_;
  std::vector<std::unique_ptr<Worker>> &team_;
  const int index_;
  const int cpu_;
  std::promise<std::string> ready_;
  const TeamStacks &stacks_;
  pthread_t thread_{};
  bool joinable_ = false;
  Launcher launcher_;
  std::atomic<int> load_{0};
  std::atomic<int> blocked_calls_{0};

  // Made before any worker takes its own table, so in every worker's table
  // too (an eventfd: see make_doorbell).
  UniqueFd doorbell_;
  int doorbell_errno_ = 0;  // why it could not be made, when it is -1

  // In the thread's own file table: closed by the thread itself.
  std::unique_ptr<MessageQueue> messages_;
  int left_behind_ = -1;  // see left_behind()
  UniqueFd events_;  // epoll: messages and the doorbell
  std::atomic<bool> serving_{false};
  std::atomic<bool> launched_{false};  // its thread runs, or is about to

  std::atomic<bool> asleep_{false};
  std::mutex mailbox_mutex_;
  std::deque<Mail> mailbox_;
  std::string refused_;  // why its thread could not start, if it could not

  std::unordered_map<pid_t, UserProcess> processes_;  // by Linux pid
  std::unordered_map<int, pid_t> linux_pids_;         // by Vorlan pid
};

}  // namespace vorlan
