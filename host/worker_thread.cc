// A worker thread's start and end, and the thread that the first worker
// may be given ready-made.
#include "worker.h"

#include "own_descriptors.h"
#include "sandbox.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstring>

namespace vorlan {
namespace {

// Pinned from its start, so that it never runs elsewhere to be moved: Linux
// places a thread not yet running on its CPU at no cost.
void pin(pthread_attr_t &attributes, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_attr_setaffinity_np(&attributes, sizeof set, &set);
}

}  // namespace

std::string Worker::no_doorbell() const { return std::string("worker: eventfd: ") + std::strerror(doorbell_errno_); }

// A thread Linux will not start (threads-max, RLIMIT_NPROC, memory) is said
// by started(), like any other reason the worker cannot serve; the workers
// it was to start are then started from here.
void Worker::start(std::vector<Worker *> also) {
  const std::string error = launch_thread(also);
  if (error.empty()) return;
  ready_.set_value(error);
  start_all(also);
}

// Starts the thread, which takes ALSO; says why not ("" when it started,
// ALSO left as it was otherwise).
std::string Worker::launch_thread(std::vector<Worker *> &also) {
  if (doorbell_.get() < 0) return no_doorbell();
  std::string stack_error;
  void *stack = stacks_.bottom(static_cast<std::size_t>(index_), stack_error);
  if (stack == nullptr) return "worker: stack: " + stack_error;
  // The thread waits until thread_ is set: the run's thread may join it as
  // soon as it has said it is ready.
  std::promise<void> placed;
  auto launch = std::make_unique<Launch>(Launch{this, std::move(also), placed.get_future(), Sandbox::has_shed()});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, TeamStacks::size);
  pin(attributes, cpu_);
  launched_.store(true);
  const int error = pthread_create(&thread_, &attributes, &Worker::thread_main, launch.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    launched_.store(false);
    also = std::move(launch->also);
    return std::string("cannot start a worker thread: ") + std::strerror(error);
  }
  launch.release();
  joinable_ = true;
  placed.set_value();
  return "";
}

void *Worker::thread_main(void *argument) {
  const std::unique_ptr<Launch> launch(static_cast<Launch *>(argument));
  launch->placed.wait();
  if (launch->shed.done) Sandbox::inherited_shed(launch->shed);
  launch->worker->run_thread(launch->also);
  return nullptr;
}

// Each of the first two starts half of the rest, and so on: a team of n
// starts in some 2 log2(n) thread starts one after another, not n.
void Worker::start_all(std::span<Worker *const> workers) {
  if (workers.empty()) return;
  const std::size_t half = (workers.size() + 1) / 2;  // workers[0] and its share
  workers[0]->start({workers.begin() + 1, workers.begin() + static_cast<std::ptrdiff_t>(half)});
  if (half < workers.size())
    workers[half]->start({workers.begin() + static_cast<std::ptrdiff_t>(half) + 1, workers.end()});
}

void Worker::run_thread(const std::vector<Worker *> &also, Sandboxed early) {
  // Signals to the host go to the caller's thread.  SIGCHLD stays open:
  // Linux then drops the one each child's end sends this thread, as nothing
  // catches it, where a blocked one would wake another thread of the host
  // each time.  The child's pidfd says it.  The children take this mask
  // over as it is (a user process never has children of its own).
  Launcher::block_signals_but_faults();
  // Shed first, so that the workers it starts inherit credentials with
  // nothing to drop (each drop makes new ones).  It still shares the host's
  // file table, and has no filter unless it entered the sandbox EARLY.
  const std::string shed = Sandbox::shed_capabilities();
  start_all(also);
  run_.await_table();
  const std::string error = shed.empty() ? set_up(std::move(early)) : "sandbox: " + shed;
  ready_.set_value(error);
  if (error.empty()) loop();
  tear_down();
}

std::string Worker::started() { return ready_.get_future().get(); }

void Worker::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

// The early thread becomes this worker's; one that did not start leaves
// the worker to start its own thread, as any other.  Without a doorbell
// the worker cannot serve, and the early thread ends with the run.
bool Worker::start_on(EarlyThread &early) {
  if (!early.waiting_) {
    start();
    return false;
  }
  if (doorbell_.get() < 0) {
    ready_.set_value(no_doorbell());
    return false;
  }
  early.waiting_ = false;
  thread_ = early.thread_;
  joinable_ = true;
  launched_.store(true);
  early.worker_.set_value(this);
  return true;
}

// Sheds, enters the sandbox and makes the rest of the team's doorbells in
// the file table it shares with the run's thread (which meanwhile checks
// the root, builds the run's state and posts the root's mail), then waits to
// be told whose thread it is.  Never told, it ends, and its queue's and the
// doorbells' descriptors close in that shared table.
void *Worker::early_thread_main(void *argument) {
  const std::unique_ptr<EarlyThread::Start> start(static_cast<EarlyThread::Start *>(argument));
  Sandboxed early;
  // A failure is left for the worker's own set-up to meet, and say.
  if (Sandbox::shed_capabilities().empty()) {
    const Sandbox::Entered entered = sandbox().enter();
    if (entered.listener < 0)
      early.error = entered.error;
    else
      early.messages = std::make_unique<MessageQueue>(clear_of_children(entered.listener));
  }
  std::vector<Doorbell> doorbells;
  std::vector<int> to_close;
  for (std::size_t i = 1; i < start->team_size; i++) doorbells.push_back(new_doorbell(to_close));
  close_all(std::move(to_close));
  Worker *worker = start->worker.get();
  if (worker == nullptr) return nullptr;
  for (std::size_t i = 1; i < start->team_size; i++) worker->team_[i]->take_doorbell(std::move(doorbells[i - 1]));
  worker->run_thread({}, std::move(early));
  return nullptr;
}

EarlyThread::EarlyThread(const TeamStacks &stacks, int cpu, std::size_t team_size) {
  std::string stack_error;
  void *stack = stacks.bottom(0, stack_error);
  if (stack == nullptr) return;  // the worker's own start says why
  auto start = std::make_unique<Start>(Start{worker_.get_future(), team_size});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, TeamStacks::size);
  pin(attributes, cpu);
  // Every signal blocked from its first instruction: they are the run's
  // thread's, which only blocks them itself later.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int error = pthread_create(&thread_, &attributes, &Worker::early_thread_main, start.get());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) return;
  start.release();
  waiting_ = true;
}

EarlyThread::~EarlyThread() {
  if (!waiting_) return;
  worker_.set_value(nullptr);
  pthread_join(thread_, nullptr);
}

}  // namespace vorlan
