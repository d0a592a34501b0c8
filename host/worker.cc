// The worker thread itself: its start and end, its mailbox, and the event
// loop that waits for its processes' messages and its doorbell.
#include "worker.h"

#include "sandbox.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vorlan {
namespace {

constexpr std::uint64_t message_tag = 0, doorbell_tag = 1;  // for epoll
// Rung by a signal, not a descriptor, since each worker has its own file
// table.  Blocked in every worker thread; ignored by default elsewhere.
constexpr int doorbell_signal = SIGURG;
constexpr int events_at_once = 64;
// A process the host killed is reaped within about a millisecond (each
// waitpid takes the kernel's task-list lock, so not at every turn); one that
// died on its own (a Linux call, an outside signal) is found by looking this
// often.
constexpr auto reap_interval = std::chrono::milliseconds(1);
constexpr int dying_poll_ms = static_cast<int>(reap_interval.count());
constexpr int death_scan_ms = 20;

bool watch(int epoll, int fd, std::uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Worker::Worker(RunState &run, std::vector<std::unique_ptr<Worker>> &team, int index, int cpu)
    : run_(run), team_(team), index_(index), cpu_(cpu), host_pid_(getpid()) {}

Worker::~Worker() { join(); }

void Worker::start() {
  thread_ = std::thread([this] {
    // Signals to the host go to the caller's thread, the doorbell to the
    // signalfd.  SIGCHLD stays open: Linux then drops the one each child's
    // end sends this thread, as nothing catches it, where a blocked one would
    // wake another thread of the host each time.
    sigset_t blocked;
    sigfillset(&blocked);
    sigdelset(&blocked, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    const std::string error = set_up();
    ready_.set_value(error);
    if (error.empty()) loop();
    tear_down();
  });
}

std::string Worker::started() { return ready_.get_future().get(); }

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

// The sandbox and what the thread waits on: its processes' messages and its
// doorbell.
std::string Worker::set_up() {
  if (unshare(CLONE_FILES) != 0) return std::string("worker: unshare: ") + std::strerror(errno);
  const Sandbox::Entered entered = sandbox().enter();
  if (entered.listener < 0) return "sandbox: " + entered.error;
  messages_ = std::make_unique<MessageQueue>(entered.listener);
  events_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  sigset_t doorbell;
  sigemptyset(&doorbell);
  sigaddset(&doorbell, doorbell_signal);
  doorbell_ = UniqueFd(signalfd(-1, &doorbell, SFD_CLOEXEC | SFD_NONBLOCK));
  if (events_.get() < 0 || doorbell_.get() < 0 || !watch(events_.get(), messages_->fd(), message_tag) ||
      !watch(events_.get(), doorbell_.get(), doorbell_tag))
    return std::string("worker: epoll: ") + std::strerror(errno);
  tid_.store(gettid());
  return "";
}

// The thread's own descriptors go with it, closed here rather than by the
// destructor, which runs on another thread with another table.
void Worker::tear_down() {
  tid_.store(0);
  messages_.reset();
  events_ = UniqueFd();
  doorbell_ = UniqueFd();
}

void Worker::ring() const {
  const pid_t tid = tid_.load();
  if (tid > 0) syscall(SYS_tgkill, host_pid_, tid, doorbell_signal);
}

void Worker::ring_everyone() const {
  for (const auto &worker : team_) worker->ring();
}

void Worker::post_spawn(std::unique_ptr<SpawnRequest> request) { post(Mail{std::move(request), 0, 0}); }

void Worker::post_answer(int pid, std::int32_t word) { post(Mail{nullptr, pid, word}); }

// A worker that is busy looks at its mailbox before it next waits, so only
// one that is (about to be) asleep needs its doorbell rung.
void Worker::post(Mail mail) {
  {
    std::lock_guard lock(mailbox_mutex_);
    mailbox_.push_back(std::move(mail));
  }
  if (asleep_.load()) ring();
}

void Worker::loop() {
  for (;;) {
    drain_mailbox();
    if (run_.stopping()) end_everything();
    if (run_.over()) {
      // Every process has ended; those killed last are reaped as they die.
      reap_dying(0);
      if (processes_.empty()) break;
    }
    wait_for_events();
  }
}

void Worker::wait_for_events() {
  // Says "asleep" before the last look at the mailbox: mail posted after
  // that look sees the flag and rings.
  asleep_.store(true);
  if (mailbox_has_mail()) {
    asleep_.store(false);
    return;
  }
  epoll_event events[events_at_once];
  const int timeout = !dying_.empty() ? dying_poll_ms : processes_.empty() ? -1 : death_scan_ms;
  const int count = epoll_wait(events_.get(), events, events_at_once, timeout);
  asleep_.store(false);
  if (count < 0 && errno != EINTR) {
    std::fprintf(stderr, "vorlan: worker %d: epoll_wait: %s\n", index_, std::strerror(errno));
    run_.stop(RunState::Stop::halt);
  }
  if (count == 0 && timeout == death_scan_ms) reap_any();
  for (int i = 0; i < count; i++) {
    if (events[i].data.u64 == doorbell_tag) {
      // Rings pile up as one pending signal: one read takes them.
      signalfd_siginfo ring;
      if (read(doorbell_.get(), &ring, sizeof ring) < 0 && errno != EAGAIN)
        std::fprintf(stderr, "vorlan: worker %d: doorbell: %s\n", index_, std::strerror(errno));
    } else if (auto message = messages_->receive()) {
      on_message(*message);
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (!dying_.empty() && now - last_reap_ >= reap_interval) {
    last_reap_ = now;
    reap_dying(WNOHANG);
  }
}

bool Worker::mailbox_has_mail() {
  std::lock_guard lock(mailbox_mutex_);
  return !mailbox_.empty();
}

void Worker::drain_mailbox() {
  std::deque<Mail> mails;
  {
    std::lock_guard lock(mailbox_mutex_);
    mails.swap(mailbox_);
  }
  for (Mail &mail : mails) {
    if (mail.request)
      spawn(std::move(mail.request));
    else
      answer_here(mail.pid, mail.word);
  }
}

// Halt or timeout: every process of this worker ends now, with that reason.
void Worker::end_everything() {
  const Ending how = run_.stop_reason() == RunState::Stop::timeout ? Ending::timeout : Ending::halt;
  for (auto &[linux_pid, p] : processes_) end(p, {how, -1, "", 0});
}


}  // namespace vorlan
