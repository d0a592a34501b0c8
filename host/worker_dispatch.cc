// What a worker does with a message from one of its processes, by kind, and
// how it answers a call (at once, or later for a wait) and traces it.
#include "worker.h"

#include "fault_kinds.h"
#include "gdb/debugger.h"
#include "loader/layout.h"
#include "notice.h"

#include <lib/syscall-nr.h>

#include <cstring>

namespace vorlan {
namespace {

static_assert(VORLAN_WRITE_SERVICE == SYS_WRITE, "the trap handler's write is the write service");

// The processes of a worker from which its answers are held for the poll.
constexpr int queue_worth_holding = 64;

std::uint32_t word_at(const std::uint8_t *bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

void Worker::on_message(const Message &message) {
  auto found = processes_.find(message.linux_pid);
  if (found == processes_.end()) return;
  UserProcess &p = found->second;
  if (p.launch_slot >= 0) {  // it has exec'd: the launch is over
    launcher_.finished(p.launch_slot, false);
    p.launch_slot = -1;
  }
  if (p.ending) return;  // killed already; its death is on its way
  if (run_.stopping()) {  // no call is served once the run is stopping
    end(p, stop_ending());
    return;
  }
  const Notice notice = decode(message);
  if (const auto *call = std::get_if<CallNotice>(&notice))
    serve_call(p, message.id, *call);
  else if (const auto *failed = std::get_if<LoadFailedNotice>(&notice))
    end(p, fault_ending(load_failure(failed->step, failed->error), 0));
  else if (const auto *console = std::get_if<ConsoleFailedNotice>(&notice))
    console_failed(p, message.id, *console);
  else if (const auto *entering = std::get_if<ReadyNotice>(&notice))
    ready(p, message.id, *entering);
  else
    fault(p, std::get<TrapNotice>(notice));
}

// A process that writes the console itself could not; it goes on, as after
// a write the host could not put out.
void Worker::console_failed(const UserProcess &p, std::uint64_t message, const ConsoleFailedNotice &report) {
  // Told as the process's own word: the host cannot see that write, and
  // sees its own failures on the console.
  run_.console.note_report(p.pid, report.error, report.bytes_out);
  answer_message(message, 0);
}

// The loader is about to enter the program: the debugger may take the
// process now, before it is answered.  Only a loader that was asked to may
// say so; from anything else it is a message the host does not know.
void Worker::ready(UserProcess &p, std::uint64_t message, const ReadyNotice &ready) {
  if (!p.announces_ready || !run_.debugger) {
    end(p, fault_ending("bad message to the host", 0));
    return;
  }
  p.announces_ready = false;
  run_.debugger->take(p.pid, p.linux_pid, ready.entry);
  answer_message(message, 0);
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
void Worker::serve_call(UserProcess &p, std::uint64_t message, const CallNotice &notice) {
  Call call;
  call.pid = p.pid;
  auto eip = [&] { return context_word(p, notice.context, VORLAN_UC_EIP); };
  if (notice.frame_words < 1) {
    end(p, fault_ending("bad kernel call: unreadable frame", eip()));
    return;
  }
  call.service = notice.service;
  if (call.service >= service_count) {
    trace(call, std::nullopt, 0, false);
    end(p, fault_ending("bad kernel call: service " + std::to_string(call.service), eip()));
    return;
  }
  const int argc = service_arg_count(call.service);
  if (notice.frame_words < 1 + static_cast<std::uint32_t>(argc)) {
    end(p, fault_ending("bad kernel call: unreadable frame", eip()));
    return;
  }
  for (int i = 0; i < argc; i++) call.args[static_cast<std::size_t>(i)] = notice.args[static_cast<std::size_t>(i)];

  Outcome outcome = serve(call, p.memory, run_);
  switch (outcome.kind) {
    case Outcome::Kind::answer:
      finish_call(p, message, call, outcome.word, outcome.bytes, outcome.order);
      break;
    case Outcome::Kind::nothing:
      // eax stays as it was.
      finish_call(p, message, call, static_cast<std::int32_t>(context_word(p, notice.context, VORLAN_UC_EAX)), 0,
                  std::nullopt, false);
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
      // The run stops before the caller's end is recorded, so that no
      // parent waiting for it is answered, and no other call served.
      trace(call, std::nullopt, 0, false);
      run_.stop(RunState::Stop::halt);
      end(p, {Ending::halt, -1, "", 0});
      ring_everyone();
      break;
    case Outcome::Kind::spawn:
      finish_call(p, message, call, start_child(std::move(outcome.spawn)), 0);
      break;
    case Outcome::Kind::block:
      p.pending = call;
      p.pending_message = message;
      blocked_calls_++;
      break;
  }
}

// Any other fault: its kind and address come from the signal's details and
// the interrupted eip, which the trap handler left in the process's memory.
void Worker::fault(UserProcess &p, const TrapNotice &trap) {
  std::uint8_t bytes[20] = {};  // i386 siginfo: signo, errno, code, the address; then eip
  const ProcessMemory::Region regions[2] = {{trap.info, 16}, {trap.context + VORLAN_UC_EIP, 4}};
  p.memory.read_regions(regions, bytes);
  const auto code = static_cast<std::int32_t>(word_at(bytes + 8));
  end(p, trap_ending(trap.signal, code, word_at(bytes + 12), word_at(bytes + 16)));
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
  blocked_calls_--;
  finish_call(p, p.pending_message, call, word, 0);
}

// Traces the call and lets the process go on with WORD in eax; a run that
// has begun to stop meanwhile ends it instead (a wait served as the run
// stopped learns nothing).  A call that answers NOTHING leaves eax as it was.
void Worker::finish_call(UserProcess &p, std::uint64_t message, const Call &call, std::int32_t word,
                         std::uint32_t bytes, std::optional<std::uint64_t> order, bool answers) {
  if (run_.stopping()) {
    trace(call, std::nullopt, bytes, false, order);
    end(p, stop_ending());
    return;
  }
  trace(call, answers ? std::optional(word) : std::nullopt, bytes, true, order);
  answer_message(message, static_cast<std::uint32_t>(word));
}

// Held for the poll only where the queue can be long enough for its walk
// to cost more than the one more look at the events that the hold takes.
void Worker::answer_message(std::uint64_t message, std::uint32_t word) {
  if (load_.load() >= queue_worth_holding)
    messages_->answer_after_poll(message, word);
  else
    messages_->answer(message, word);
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
