#include "worker.h"

#include "entry_stack.h"
#include "sandbox.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorlan {
namespace {

constexpr std::uint8_t kernel_call_instruction[2] = {0xcd, 0x30};  // int $0x30
constexpr int kernel_call_code = 0x80;                              // SI_KERNEL
constexpr unsigned long long user_code_segment_32 = 0x23;           // where i386 code runs
// How many more processes than the least busy worker a worker may keep
// before it hands new ones over.
constexpr int locality_slack = 4;

std::uint32_t low32(unsigned long long value) { return static_cast<std::uint32_t>(value); }

std::string signal_text(int signal) {
  const char *name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// The doorbell: a child of the worker thread that does nothing but pause.
// Another thread rings it with SIGUSR1; its signal stop then wakes the
// worker's waitpid, which has no other way to be interrupted without races.
[[noreturn]] void doorbell_main(pid_t host, pid_t pgid) {
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != host) syscall(SYS_exit_group, 1);
  syscall(SYS_setpgid, 0, pgid);
  syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
  sigset_t none;
  sigemptyset(&none);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  // Traced from here on: no signal can kill it by its default action.
  syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
  for (;;) pause();
}

ProcessTable::Ending fault_ending(std::string why, std::uint32_t address) {
  return {Ending::fault, -1, std::move(why), address};
}

}  // namespace

Worker::Worker(RunState &run, std::vector<std::unique_ptr<Worker>> &team, int index, int cpu)
    : run_(run), team_(team), index_(index), cpu_(cpu) {}

Worker::~Worker() { join(); }

void Worker::start(pid_t pgid) {
  thread_ = std::thread([this, pgid] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    const std::string refused = sandbox().enter();
    if (!refused.empty()) {
      ready_.set_value({-1, "sandbox: " + refused});
      return;
    }
    if (start_doorbell(pgid)) loop();
  });
}

Worker::Started Worker::started() { return ready_.get_future().get(); }

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

bool Worker::start_doorbell(pid_t pgid) {
  const pid_t host = getpid();
  const pid_t pid = fork();
  if (pid == 0) doorbell_main(host, pgid);
  // Ringing works only once it is traced and has stopped itself to say so.
  int status;
  if (pid < 0 || waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, __WALL);
    }
    ready_.set_value({-1, "the doorbell process did not start"});
    return false;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  doorbell_ = pid;
  pgid_ = pgid != 0 ? pgid : pid;
  ready_.set_value({pgid_, ""});
  return true;
}

void Worker::ring() const {
  if (doorbell_ > 0) kill(doorbell_, SIGUSR1);
}

void Worker::ring_everyone() const {
  for (const auto &worker : team_) worker->ring();
}

void Worker::post_spawn(int requester, std::unique_ptr<SpawnRequest> request) {
  post(Message{requester, std::move(request), 0, 0});
}

void Worker::post_answer(int pid, std::int32_t word) { post(Message{-1, nullptr, pid, word}); }

// A worker that is busy looks at its mailbox before it next waits, so only
// one that is (about to be) asleep in waitpid needs its doorbell rung.
void Worker::post(Message message) {
  {
    std::lock_guard lock(mailbox_mutex_);
    mailbox_.push_back(std::move(message));
  }
  if (asleep_.load()) ring();
}

void Worker::loop() {
  for (;;) {
    drain_messages();
    if (run_.stopping()) end_everything();
    if (run_.over() && traced_.empty()) break;

    // Says "asleep" before the last look at the mailbox: a message posted
    // after that look sees the flag and rings.
    asleep_.store(true);
    if (mailbox_has_mail()) {
      asleep_.store(false);
      continue;
    }
    int status;
    pid_t pid = waitpid(-1, &status, __WALL | __WNOTHREAD);
    asleep_.store(false);
    if (pid < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vorlan: worker %d: waitpid: %s\n", index_, std::strerror(errno));
      break;
    }
    if (pid == doorbell_) {
      if (WIFSTOPPED(status)) ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      on_death(pid, status);
      continue;
    }
    auto found = traced_.find(pid);
    if (found != traced_.end() && WIFSTOPPED(status)) on_stop(found->second, WSTOPSIG(status));
  }
  if (doorbell_ > 0) {
    kill(doorbell_, SIGKILL);
    int status;
    waitpid(doorbell_, &status, __WALL);
  }
}

bool Worker::mailbox_has_mail() {
  std::lock_guard lock(mailbox_mutex_);
  return !mailbox_.empty();
}

void Worker::drain_messages() {
  std::deque<Message> messages;
  {
    std::lock_guard lock(mailbox_mutex_);
    messages.swap(mailbox_);
  }
  for (Message &message : messages) {
    if (message.request)
      spawn(message.requester, std::move(message.request));
    else
      answer_here(message.pid, message.word);
  }
}

// Halt or timeout: every process of this worker ends now, with that reason.
void Worker::end_everything() {
  const Ending how = run_.stop_reason() == RunState::Stop::timeout ? Ending::timeout : Ending::halt;
  for (auto &[linux_pid, t] : traced_) {
    if (t.ending) continue;
    t.ending = ProcessTable::Ending{how, -1, "", 0};
    t.tracee.kill();
  }
}

void Worker::on_stop(Traced &t, int signal) {
  if (t.ending) return;  // killed already; its death is on its way
  if (t.launch_slot >= 0) {
    exec_done(t, signal);
    return;
  }
  if (signal == SIGSEGV && serve_call(t)) return;
  fault(t, signal);
}

// The stop of a launched child once its image is loaded: the process exists
// now, and its parent learns its pid.
void Worker::exec_done(Traced &t, int signal) {
  // Any other signal means the image failed to load after the old one was
  // gone (the process faults where no program is); it cannot go on.
  if (signal != SIGTRAP) {
    t.tracee.kill();
    return;
  }
  // Until its exec the child runs host code in the 64-bit segment; a stray
  // SIGTRAP before then is no sign of a loaded image.
  user_regs_struct regs;
  if (!t.tracee.get_registers(regs) || regs.cs != user_code_segment_32) {
    t.tracee.resume();
    return;
  }
  launcher_.finished(t.launch_slot, false);
  t.launch_slot = -1;
  t.pid = run_.table.add(t.parent, std::move(t.command_line), index_, run_.now());
  linux_pids_[t.pid] = t.tracee.linux_pid();
  if (t.requester >= 0) answer(t.parent, t.requester, t.pid);
  start_process(t, regs);
}

// A launched child that died before its program started.
void Worker::launch_failed(Traced &t) {
  const std::string error = launcher_.finished(t.launch_slot, true);
  t.launch_slot = -1;
  if (t.requester < 0)
    run_.set_root_error(error);
  else
    answer(t.parent, t.requester, -1);
}

// Lays out the entry stack and lets the program run from _start.  (The
// process dies with its tracer through its parent-death signal: the worker
// thread is both.)
void Worker::start_process(Traced &t, user_regs_struct &regs) {
  EntryStack stack = lay_out_entry_stack(low32(regs.rsp), t.words);
  regs.rsp = stack.esp;
  regs.rbp = 0;
  std::uint64_t no_signals = 0;
  if (!t.tracee.write(stack.esp, stack.bytes) || !t.tracee.set_registers(regs) ||
      ptrace(PTRACE_SETSIGMASK, t.tracee.linux_pid(), sizeof no_signals, &no_signals) != 0) {
    end(t, fault_ending("could not start: entry stack", 0));
    return;
  }
  t.words.clear();
  t.tracee.resume();
}

// A SIGSEGV stop that may be a kernel call: the fault of int $0x30, seen by
// the instruction at eip.  False when it is some other fault.  (The signal's
// own details need not be asked for: a SIGSEGV from elsewhere that found the
// process just at an int $0x30 is served as the call it was about to make.)
bool Worker::serve_call(Traced &t) {
  user_regs_struct regs;
  if (!t.tracee.get_registers(regs)) return false;
  const std::uint32_t eip = low32(regs.rip), frame = low32(regs.rsp);

  // The instruction and the frame's words, in one request; a word that would
  // lie past the top of the address space is not there to read.
  Tracee::Region regions[5] = {{eip, 2}};
  std::size_t region_count = 1;
  for (std::uint64_t word = frame; region_count < 5 && word + 4 <= std::uint64_t{1} << 32; word += 4)
    regions[region_count++] = {static_cast<std::uint32_t>(word), 4};
  std::uint8_t bytes[18];
  const std::size_t read = t.tracee.read_regions(std::span(regions, region_count), bytes);
  if (read < 1 || std::memcmp(bytes, kernel_call_instruction, 2) != 0) return false;

  Call call;
  call.pid = t.pid;
  if (read < 2) {
    end(t, fault_ending("bad kernel call: unreadable frame", eip));
    return true;
  }
  std::memcpy(&call.service, bytes + 2, 4);
  if (call.service >= service_count) {
    trace(call, std::nullopt, 0, false);
    end(t, fault_ending("bad kernel call: service " + std::to_string(call.service), eip));
    return true;
  }
  const int argc = service_arg_count(call.service);
  if (read < 2 + static_cast<std::size_t>(argc)) {
    end(t, fault_ending("bad kernel call: unreadable frame", eip));
    return true;
  }
  std::memcpy(call.args.data(), bytes + 6, 4 * argc);

  Outcome outcome = serve(call, t.tracee, run_);
  switch (outcome.kind) {
    case Outcome::Kind::answer:
      finish_call(t, regs, call, outcome.word, outcome.bytes, outcome.order);
      break;
    case Outcome::Kind::nothing:
      finish_call(t, regs, call, std::nullopt, 0);
      break;
    case Outcome::Kind::exit:
      trace(call, std::nullopt, 0, false);
      end(t, {Ending::exit, outcome.word, "", 0});
      break;
    case Outcome::Kind::fault:
      trace(call, std::nullopt, 0, false);
      end(t, fault_ending(outcome.fault, eip));
      break;
    case Outcome::Kind::halt:
      trace(call, std::nullopt, 0, false);
      end(t, {Ending::halt, -1, "", 0});
      run_.stop(RunState::Stop::halt);
      ring_everyone();
      break;
    case Outcome::Kind::spawn:
      t.pending = call;
      t.pending_regs = regs;
      dispatch_spawn(std::move(outcome.spawn));
      break;
    case Outcome::Kind::block:
      t.pending = call;
      t.pending_regs = regs;
      break;
  }
  return true;
}

void Worker::fault(Traced &t, int signal) {
  siginfo_t info{};
  ptrace(PTRACE_GETSIGINFO, t.tracee.linux_pid(), nullptr, &info);
  const std::uint32_t address = low32(reinterpret_cast<std::uintptr_t>(info.si_addr));
  user_regs_struct regs{};
  t.tracee.get_registers(regs);
  switch (signal) {
    case SIGSEGV:
      if (info.si_code == kernel_call_code)
        end(t, fault_ending("general protection", low32(regs.rip)));
      else
        end(t, fault_ending("bad memory access", address));
      return;
    case SIGBUS:
      end(t, fault_ending("bad memory access", address));
      return;
    case SIGILL:
      end(t, fault_ending("invalid instruction", low32(regs.rip)));
      return;
    case SIGFPE:
      end(t, fault_ending(info.si_code == FPE_INTDIV ? "divide error" : "arithmetic error", low32(regs.rip)));
      return;
    case SIGTRAP:
      end(t, fault_ending("breakpoint", low32(regs.rip)));
      return;
    default:
      end(t, fault_ending("killed: " + signal_text(signal), low32(regs.rip)));
      return;
  }
}

void Worker::end(Traced &t, ProcessTable::Ending ending) {
  if (t.ending) return;
  t.ending = std::move(ending);
  t.tracee.kill();
}

void Worker::on_death(pid_t linux_pid, int status) {
  auto found = traced_.find(linux_pid);
  if (found == traced_.end()) return;
  Traced &t = found->second;
  load_--;
  if (t.launch_slot >= 0) {
    launch_failed(t);
    traced_.erase(found);
    if (run_.release_process()) ring_everyone();
    return;
  }
  ProcessTable::Ending ending;
  if (t.ending)
    ending = *t.ending;
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
    ending = fault_ending("linux system call", 0);
  else if (WIFSIGNALED(status))
    ending = fault_ending("killed: " + signal_text(WTERMSIG(status)), 0);
  else
    ending = fault_ending("ended outside the kernel", 0);
  if (t.pending) trace(*t.pending, std::nullopt, 0, false);

  const int pid = t.pid;
  linux_pids_.erase(pid);
  traced_.erase(found);
  auto wakeup = run_.table.finish(pid, ending, run_.now());
  if (wakeup) answer(wakeup->pid, wakeup->owner, wakeup->status);
  if (run_.release_process()) ring_everyone();
}

// Keeps the new process on this worker, where its exec, its wait and its
// parent's wakeup need no message, unless this worker is clearly busier than
// the least busy one, which then takes it.
void Worker::dispatch_spawn(std::unique_ptr<SpawnRequest> request) {
  Worker *least = this;
  for (const auto &worker : team_)
    if (worker->load() < least->load()) least = worker.get();
  Worker *target = load() > least->load() + locality_slack ? least : this;
  target->add_load(1);
  if (target == this)
    spawn(index_, std::move(request));
  else
    target->post_spawn(index_, std::move(request));
}

// Starts the process REQUEST asks for; its requester hears its pid once its
// program is loaded.  The load was counted by whoever chose this worker.
void Worker::spawn(int requester, std::unique_ptr<SpawnRequest> request) {
  const bool root = requester < 0;
  if (!root && !run_.reserve_process()) {
    load_--;
    answer(request->parent, requester, -1);
    return;
  }
  LaunchResult launched;
  if (run_.stopping())
    launched.error = "the run is stopping";
  else
    launched = launcher_.launch(request->program.get(), request->words[0], pgid_, cpu_);
  if (launched.linux_pid < 0) {
    load_--;
    if (root) run_.set_root_error(launched.error);
    if (run_.release_process()) ring_everyone();
    if (!root) answer(request->parent, requester, -1);
    return;
  }
  Traced &t = traced_.try_emplace(launched.linux_pid, launched.linux_pid).first->second;
  t.launch_slot = launched.slot;
  t.requester = requester;
  t.parent = request->parent;
  t.command_line = std::move(request->command_line);
  t.words = std::move(request->words);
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
  Traced &t = traced_.at(linux_pid->second);
  if (!t.pending || t.ending) return;
  Call call = *t.pending;
  t.pending.reset();
  finish_call(t, t.pending_regs, call, word, 0);
}

void Worker::finish_call(Traced &t, user_regs_struct &regs, const Call &call, std::optional<std::int32_t> word,
                         std::uint32_t bytes, std::optional<std::uint64_t> order) {
  if (word) regs.rax = static_cast<std::uint32_t>(*word);
  regs.rip += sizeof kernel_call_instruction;
  trace(call, word, bytes, true, order);
  if (!t.tracee.set_registers(regs) || !t.tracee.resume()) t.tracee.kill();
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
