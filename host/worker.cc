#include "worker.h"

#include "gdb/debugger.h"
#include "loader/layout.h"
#include "sandbox.h"

#include <lib/syscall-nr.h>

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

static_assert(VORLAN_WRITE_SERVICE == SYS_WRITE, "the trap handler's write is the write service");

constexpr int kernel_call_code = 0x80;  // SI_KERNEL: the general protection fault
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

// The words of a message (see loader/layout.h): what it is, then by kind:
enum MessageWord {
  message_kind,
  call_context = 1, call_service = 2, call_args = 3,  // a kernel call
  fault_info = 1, fault_context = 2,                  // a fault
  failed_step = 1, failed_errno = 2,                  // the loader failed
  console_errno = 1,                                  // writing the console failed
};

std::string signal_text(int signal) {
  const char *name = signal > 0 && signal < NSIG ? sigabbrev_np(signal) : nullptr;
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

ProcessTable::Ending fault_ending(std::string why, std::uint32_t address) {
  return {Ending::fault, -1, std::move(why), address};
}

std::string load_failure(std::uint32_t step, std::uint32_t error) {
  const std::string why = std::strerror(static_cast<int>(error));
  switch (step) {
    case VORLAN_LOAD_STEP_MAP:
      return "the image could not be loaded: " + why;
    case VORLAN_LOAD_STEP_SIGNALS:
      return "the trap handler could not be installed: " + why;
    default:
      return "the loader could not read its plan";
  }
}

bool watch(int epoll, int fd, std::uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

std::uint32_t word_at(const std::uint8_t *bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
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

void Worker::on_message(const Message &message) {
  auto found = processes_.find(message.linux_pid);
  if (found == processes_.end()) return;
  UserProcess &p = found->second;
  if (p.launch_slot >= 0) {  // it has exec'd: the launch is over
    launcher_.finished(p.launch_slot, false);
    p.launch_slot = -1;
  }
  if (p.ending) return;  // killed already; its death is on its way
  const std::uint32_t kind = message.words[message_kind];
  if (kind % VORLAN_NOTIFY_WORDS_READ == VORLAN_NOTIFY_CALL)
    serve_call(p, message);
  else if (kind == VORLAN_NOTIFY_FAILED)
    end(p, fault_ending(load_failure(message.words[failed_step], message.words[failed_errno]), 0));
  else if (kind == VORLAN_NOTIFY_CONSOLE_FAILED)
    console_failed(message);
  else if (kind == VORLAN_NOTIFY_READY && run_.debugger && run_.debugger->take(p.pid, p.linux_pid, message.words[1]))
    messages_->answer(message.id, 0);
  else
    fault(p, message);
}

// A process that writes the console itself could not; it goes on, as after
// a write the host could not put out.
void Worker::console_failed(const Message &message) {
  run_.console.note_error(static_cast<int>(message.words[console_errno]));
  messages_->answer(message.id, 0);
}

// A word of the ucontext at CONTEXT that the trap handler left in the
// process's memory; 0 when it cannot be read.
std::uint32_t Worker::context_word(const UserProcess &p, std::uint32_t context, std::uint32_t offset) const {
  std::uint8_t bytes[4] = {};
  if (!p.memory.read(context + offset, bytes)) return 0;
  return word_at(bytes);
}

// A kernel call, with as many words of its frame as the trap handler could
// read.
void Worker::serve_call(UserProcess &p, const Message &message) {
  const std::uint32_t frame_words = message.words[message_kind] / VORLAN_NOTIFY_WORDS_READ;
  const std::uint32_t context = message.words[call_context];
  Call call;
  call.pid = p.pid;
  auto eip = [&] { return context_word(p, context, VORLAN_UC_EIP); };
  if (frame_words < 1) {
    end(p, fault_ending("bad kernel call: unreadable frame", eip()));
    return;
  }
  call.service = message.words[call_service];
  if (call.service >= service_count) {
    trace(call, std::nullopt, 0, false);
    end(p, fault_ending("bad kernel call: service " + std::to_string(call.service), eip()));
    return;
  }
  const int argc = service_arg_count(call.service);
  if (frame_words < 1 + static_cast<std::uint32_t>(argc)) {
    end(p, fault_ending("bad kernel call: unreadable frame", eip()));
    return;
  }
  for (int i = 0; i < argc; i++) call.args[static_cast<std::size_t>(i)] = message.words[call_args + i];

  Outcome outcome = serve(call, p.memory, run_);
  switch (outcome.kind) {
    case Outcome::Kind::answer:
      finish_call(message.id, call, outcome.word, outcome.bytes, outcome.order);
      break;
    case Outcome::Kind::nothing:
      // eax stays as it was.
      trace(call, std::nullopt, 0, true);
      messages_->answer(message.id, context_word(p, context, VORLAN_UC_EAX));
      break;
    case Outcome::Kind::exit:
      trace(call, std::nullopt, 0, false);
      end(p, {Ending::exit, outcome.word, "", 0});
      break;
    case Outcome::Kind::fault:
      trace(call, std::nullopt, 0, false);
      end(p, fault_ending(outcome.fault, eip()));
      break;
    case Outcome::Kind::halt:
      trace(call, std::nullopt, 0, false);
      end(p, {Ending::halt, -1, "", 0});
      run_.stop(RunState::Stop::halt);
      ring_everyone();
      break;
    case Outcome::Kind::spawn:
      finish_call(message.id, call, start_child(std::move(outcome.spawn)), 0);
      break;
    case Outcome::Kind::block:
      p.pending = call;
      p.pending_message = message.id;
      break;
  }
}

// Any other fault: its kind and address come from the signal's details and
// the interrupted eip, which the trap handler left in the process's memory.
void Worker::fault(UserProcess &p, const Message &trap) {
  const int signal = static_cast<int>(trap.words[message_kind]);
  std::uint8_t bytes[20] = {};  // i386 siginfo: signo, errno, code, the address; then eip
  const ProcessMemory::Region regions[2] = {{trap.words[fault_info], 16},
                                            {trap.words[fault_context] + VORLAN_UC_EIP, 4}};
  p.memory.read_regions(regions, bytes);
  const auto code = static_cast<std::int32_t>(word_at(bytes + 8));
  const std::uint32_t address = word_at(bytes + 12), eip = word_at(bytes + 16);
  switch (signal) {
    case SIGSEGV:
      if (code == kernel_call_code)
        end(p, fault_ending("general protection", eip));
      else
        end(p, fault_ending("bad memory access", address));
      return;
    case SIGBUS:
      end(p, fault_ending("bad memory access", address));
      return;
    case SIGILL:
      end(p, fault_ending("invalid instruction", eip));
      return;
    case SIGFPE:
      end(p, fault_ending(code == FPE_INTDIV ? "divide error" : "arithmetic error", eip));
      return;
    case SIGTRAP:
      end(p, fault_ending("breakpoint", eip));
      return;
    default:
      end(p, fault_ending("killed: " + signal_text(signal), eip));
      return;
  }
}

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
  if (run_.debugger) run_.debugger->ended(pid, ending);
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
    return reaped(linux_pid, status);
  });
}

// Every child of this thread that has ended, whoever ended it.
void Worker::reap_any() {
  int status;
  for (pid_t linux_pid; (linux_pid = waitpid(-1, &status, WNOHANG | __WALL | __WNOTHREAD)) > 0;) {
    if (reaped(linux_pid, status)) std::erase(dying_, linux_pid);
  }
}

// Linux has reaped it: a process that ended on its own is recorded now.
// (A debugged process's stop, which this thread's wait may see, is its
// debugger's.)
bool Worker::reaped(pid_t linux_pid, int status) {
  if (WIFSTOPPED(status)) {
    if (run_.debugger) run_.debugger->stopped(linux_pid, status);
    return false;
  }
  auto found = processes_.find(linux_pid);
  if (found == processes_.end()) return true;
  UserProcess &p = found->second;
  load_--;
  std::string unstarted;  // why it died before its exec, if it did
  if (p.launch_slot >= 0) unstarted = launcher_.finished(p.launch_slot, true);
  if (!p.ending) {
    if (!unstarted.empty())
      p.ending = fault_ending("could not start: " + unstarted, 0);
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
      p.ending = fault_ending("linux system call", 0);
    else if (WIFSIGNALED(status))
      p.ending = fault_ending("killed: " + signal_text(WTERMSIG(status)), 0);
    else
      p.ending = fault_ending("ended outside the kernel", 0);
    record_end(p);
  }
  processes_.erase(found);
  return true;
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
    launched = launcher_.launch(request->program.get(), request->load_plan, request->words, run_.direct_console_fd,
                                run_.debugger && run_.debugger->wants(root ? 1 : request->pid));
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

void Worker::answer(int pid, int worker, std::int32_t word) {
  if (worker == index_)
    answer_here(pid, word);
  else
    team_[static_cast<std::size_t>(worker)]->post_answer(pid, word);
}

// The answer to a pending call of one of this worker's processes.
void Worker::answer_here(int pid, std::int32_t word) {
  auto linux_pid = linux_pids_.find(pid);
  if (linux_pid == linux_pids_.end()) return;
  UserProcess &p = processes_.at(linux_pid->second);
  if (!p.pending || p.ending) return;
  Call call = *p.pending;
  p.pending.reset();
  finish_call(p.pending_message, call, word, 0);
}

// Traces the call and lets the process go on with WORD in eax.
void Worker::finish_call(std::uint64_t message, const Call &call, std::int32_t word, std::uint32_t bytes,
                         std::optional<std::uint64_t> order) {
  trace(call, word, bytes, true, order);
  // A process that cannot take its answer has died; it is reaped as such.
  messages_->answer(message, static_cast<std::uint32_t>(word));
}

void Worker::trace(const Call &call, std::optional<std::int32_t> word, std::uint32_t bytes, bool answered,
                   std::optional<std::uint64_t> order) {
  if (!run_.trace.keeping()) return;
  TraceRecord record;
  record.pid = call.pid;
  record.service = static_cast<int>(call.service);
  record.args.assign(call.args.begin(), call.args.begin() + service_arg_count(call.service));
  record.answer = word.value_or(0);
  record.answered = answered;
  record.bytes = bytes;
  run_.trace.add(order ? *order : run_.trace.next_order(), std::move(record));
}

}  // namespace vorlan
