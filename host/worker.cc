// The worker thread's mailbox, its doorbell, and the event loop that waits
// for its processes' messages and its doorbell.
#include "worker.h"

#include "own_descriptors.h"
#include "sandbox.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorlan {
namespace {

// For epoll: the messages, the doorbell, and each process's death (its
// Linux pid with this bit).
constexpr std::uint64_t message_tag = 0, doorbell_tag = 1, death_tag = std::uint64_t{1} << 32;
constexpr int events_at_once = 64;

bool watch(int epoll, int fd, std::uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Worker::Worker(RunState &run, std::vector<std::unique_ptr<Worker>> &team, const TeamStacks &stacks, int index,
               int cpu)
    : run_(run), team_(team), index_(index), cpu_(cpu), stacks_(stacks), launcher_(run.launch_host) {}

// In the run's thread's table, before any worker has a table of its own: so
// the doorbell has the same number in every worker's copy of the table, and
// anyone may ring it.  (A signal would do too, but each one wakes every
// thread of the host that reads a signalfd: sixteen woken for one.)
Worker::Doorbell Worker::new_doorbell(std::vector<int> &to_close) {
  const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return {UniqueFd(), errno};
  const int high = copy_clear_of_children(made);
  if (high < 0) return {UniqueFd(made), 0};  // stays where it is
  to_close.push_back(made);
  return {UniqueFd(high), 0};
}

void Worker::take_doorbell(Doorbell doorbell) {
  doorbell_ = std::move(doorbell.fd);
  doorbell_errno_ = doorbell.error;
}

void Worker::make_doorbell(std::vector<int> &to_close) { take_doorbell(new_doorbell(to_close)); }

Worker::~Worker() { join(); }

// The sandbox and what the thread waits on: its processes' messages and its
// doorbell (which its table copied).  A queue made EARLY, in the table the
// thread shared, is in the copy too; the run's thread closes its own.
std::string Worker::set_up(Sandboxed early) {
  messages_ = std::move(early.messages);
  if (unshare(CLONE_FILES) != 0) return std::string("worker: unshare: ") + std::strerror(errno);
  if (messages_) left_behind_ = messages_->fd();
  Launcher::prepare_file_table();
  if (index_ != 0) adopt_root_image();
  if (!messages_) {
    if (!early.error.empty()) return "sandbox: " + early.error;
    const Sandbox::Entered entered = sandbox().enter();
    if (entered.listener < 0) return "sandbox: " + entered.error;
    messages_ = std::make_unique<MessageQueue>(clear_of_children(entered.listener));
  }
  events_ = UniqueFd(clear_of_children(epoll_create1(EPOLL_CLOEXEC)));
  if (events_.get() < 0 || !watch(events_.get(), messages_->fd(), message_tag) ||
      !watch(events_.get(), doorbell_.get(), doorbell_tag))
    return std::string("worker: epoll: ") + std::strerror(errno);
  serving_.store(true);
  return "";
}

// The thread's own descriptors go with it, closed here rather than by the
// destructor, which runs on another thread with another table.  (The
// doorbell's copy here goes with the table.)
void Worker::tear_down() {
  serving_.store(false);
  messages_.reset();
  events_ = UniqueFd();
}

// From any thread of the host: the doorbell has the same number in every
// table.  A ring before the thread waits is found at its first wait; one
// that has no thread, nor one on the way, is not rung (a run of one process
// rang the fifteen unstarted workers twice at its end).
void Worker::ring() const {
  if (!launched_.load()) return;
  const std::uint64_t one = 1;
  while (write(doorbell_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Worker::ring_everyone() const {
  for (const auto &worker : team_) worker->ring();
}

void Worker::post_spawn(std::unique_ptr<SpawnRequest> request) { post(Mail{std::move(request), 0, 0}); }

void Worker::post_answer(int pid, std::int32_t word) { post(Mail{nullptr, pid, word}); }

// A worker that is busy looks at its mailbox before it next waits, so only
// one that is (about to be) asleep needs its doorbell rung.
void Worker::post(Mail mail) {
  std::string why;
  {
    std::lock_guard lock(mailbox_mutex_);
    if (refused_.empty()) mailbox_.push_back(std::move(mail));
    why = refused_;
  }
  if (!why.empty())
    refuse(mail, why);
  else if (asleep_.load())
    ring();
}

void Worker::refuse_mail(const std::string &why) {
  std::deque<Mail> mails;
  {
    std::lock_guard lock(mailbox_mutex_);
    refused_ = why;
    mails.swap(mailbox_);
  }
  for (const Mail &mail : mails) refuse(mail, why);
}

// Only a child can be in its mail: an answer is for a process of its own.
void Worker::refuse(const Mail &mail, const std::string &why) {
  if (!mail.request) return;
  load_--;
  not_started(mail.request->pid, why);
}

void Worker::loop() {
  for (;;) {
    drain_mailbox();
    if (run_.stopping()) end_everything();
    // Every process has ended; those killed last are reaped as they die.
    if (run_.over() && processes_.empty()) break;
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
  // An answer held for the poll's sake goes out as soon as the poll is over
  // (see MessageQueue::answer_after_poll): a first look that finds nothing
  // sends it before the thread sleeps.
  epoll_event events[events_at_once];
  const bool held = messages_->holding();
  int count = epoll_wait(events_.get(), events, events_at_once, held ? 0 : -1);
  messages_->release();
  if (held && count == 0) count = epoll_wait(events_.get(), events, events_at_once, -1);
  asleep_.store(false);
  if (count < 0 && errno != EINTR) {
    std::fprintf(stderr, "vorlan: worker %d: epoll_wait: %s\n", index_, std::strerror(errno));
    run_.stop(RunState::Stop::halt);
  }
  for (int i = 0; i < count; i++) {
    messages_->release();
    const std::uint64_t tag = events[i].data.u64;
    if (tag & death_tag) {
      reap(static_cast<pid_t>(tag & ~death_tag));
    } else if (tag == doorbell_tag) {
      // Rings pile up in the counter: one read takes them.
      std::uint64_t rings;
      if (read(doorbell_.get(), &rings, sizeof rings) < 0 && errno != EAGAIN)
        std::fprintf(stderr, "vorlan: worker %d: doorbell: %s\n", index_, std::strerror(errno));
    } else if (auto message = messages_->receive()) {
      on_message(*message);
    }
  }
}

bool Worker::watch_death(int pidfd, pid_t linux_pid) {
  return watch(events_.get(), pidfd, death_tag | static_cast<std::uint64_t>(linux_pid));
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
    messages_->release();
    if (mail.request)
      spawn(std::move(mail.request), false);
    else
      answer_here(mail.pid, mail.word);
  }
}

// Halt, timeout or a signal: every process of this worker ends now, with
// that reason.
void Worker::end_everything() {
  const ProcessTable::Ending how = stop_ending();
  for (auto &[linux_pid, p] : processes_) end(p, how);
}


}  // namespace vorlan
