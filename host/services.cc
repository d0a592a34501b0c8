/*
 * Turns one kernel call of a user process into an Outcome that says what is to be done with the
 * caller, without doing that part itself. serve() looks first for a fixed answer among the run's
 * faults, then picks a routine by service number. The routines read the caller's memory and use
 * the run's shared state: call counters, process table, program directory, memory budget and
 * console. A bad pointer in exec or write ends the caller with a fault, while a refused request is
 * answered with -1. An exec that passes its checks carries a SpawnRequest out, and a wait may
 * leave the caller blocked.
 */
#include "services.h"

#include <lib/syscall-nr.h>

#include <algorithm>

namespace vorlan {
namespace {

constexpr std::size_t max_command_line = 4096;  // bytes, the NUL included
constexpr std::size_t max_words = 64;
constexpr std::int32_t failure = -1;

struct ServiceInfo {
  const char *name;
  int args;
};

// Rows are looked up by service number, yet the macro drops that number, so VORLAN_SERVICES must
// list the services in number order from 0.
constexpr std::array<ServiceInfo, service_count> services = {{
#define VORLAN_SERVICE_INFO(number, upper, lower, args) {#lower, args},
    VORLAN_SERVICES(VORLAN_SERVICE_INFO)
#undef VORLAN_SERVICE_INFO
}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether all SIZE bytes at ADDRESS can be read, looked at a chunk at a time.
bool readable(const ProcessMemory &caller, std::uint32_t address, std::uint32_t size) {
  // The bytes land in a scratch buffer no bigger than one chunk, so a huge size given by the
  // caller costs the host little memory. A size of 0 reads nothing and counts as readable.
  std::vector<std::uint8_t> scratch(std::min<std::uint32_t>(size, Console::chunk_size));
  for (std::uint32_t done = 0; done < size;) {
    std::uint32_t n = std::min<std::uint32_t>(size - done, Console::chunk_size);
    if (!caller.read(address + done, std::span(scratch).first(n))) return false;
    done += n;
  }
  return true;
}

Outcome serve_halt(const RunState &run) {
  return run.options.faults.return_from_halt ? Outcome::answered(0) : Outcome::of(Outcome::Kind::halt);
}

Outcome serve_exit(const Call &call, const RunState &run) {
  if (run.options.faults.return_from_exit) return Outcome::answered(0);
  Outcome o = Outcome::of(Outcome::Kind::exit);
  // The argument's bits are kept and read as signed: 0xffffffff becomes status -1.
  o.word = static_cast<std::int32_t>(call.args[0]);
  return o;
}

Outcome serve_exec(const Call &call, const ProcessMemory &caller, RunState &run) {
  // Counted before any check, so the first exec to get here is number 1 and calls that fail use up
  // a number too; fail_exec_calls is matched against this count.
  const std::uint64_t order = ++run.exec_calls;
  bool too_long = false;
  auto line = caller.read_string(call.args[0], max_command_line, too_long);
  if (!line) return Outcome::faulted("bad kernel call: unreadable command line");
  if (too_long) return Outcome::answered(failure);
  std::vector<std::string> words = split_command_line(*line);
  if (words.empty()) return Outcome::answered(failure);

  const Faults &faults = run.options.faults;
  // Tested after the command line was read, so an injected failure does not hide an unreadable
  // pointer, and before the image is opened or memory reserved, so there is nothing to give back.
  if (faults.fail_exec_calls.contains(order) || faults.fail_exec_pids.contains(call.pid))
    return Outcome::answered(failure);

  ProgramDirectory::Opened program = run.programs.open(words[0]);
  if (!program.error.empty()) return Outcome::answered(failure);
  // Given back when the process ends, or when it is not started after all.
  const std::uint64_t memory = run.memory.charge(program.image_bytes);
  // The last step that can fail: every return after it carries the reserved amount in the request,
  // so no path here has to undo it. A new check that can fail belongs above it.
  if (!run.memory.reserve(memory)) return Outcome::answered(failure);

  Outcome o = Outcome::of(Outcome::Kind::spawn);
  o.spawn = std::make_unique<SpawnRequest>();
  o.spawn->parent = call.pid;
  o.spawn->program = std::move(program.fd);
  o.spawn->rewritten = std::move(program.rewritten);
  o.spawn->load_plan = std::move(program.load_plan);
  o.spawn->program_key = program.key;
  // The words are copies made by substr, so moving the line away leaves them intact.
  o.spawn->command_line = std::move(*line);
  o.spawn->words = std::move(words);
  o.spawn->memory = memory;
  return o;
}

Outcome serve_wait(const Call &call, RunState &run) {
  const std::uint64_t order = ++run.wait_calls;
  const Faults &faults = run.options.faults;
  if (faults.fail_wait_calls.contains(order) || faults.fail_wait_pids.contains(call.pid))
    return Outcome::answered(failure);

  // The pid is passed on as signed, so a negative argument stays negative.
  auto claim = run.table.claim_wait(call.pid, static_cast<std::int32_t>(call.args[0]));
  switch (claim.state) {
    case ProcessTable::WaitClaim::refused:
      return Outcome::answered(failure);
    case ProcessTable::WaitClaim::ended:
      return Outcome::answered(claim.status);
    case ProcessTable::WaitClaim::blocked:
      break;
  }
  return Outcome::of(Outcome::Kind::block);
}

Outcome serve_write(const Call &call, const ProcessMemory &caller, RunState &run) {
  const std::uint32_t handle = call.args[0], buffer = call.args[1], size = call.args[2];
  // Checked before the buffer is looked at: a wrong handle with a bad pointer gets -1 and the
  // caller lives on.
  if (handle != 1) return Outcome::answered(failure);
  const Faults &faults = run.options.faults;
  if (faults.refuse_write) return Outcome::answered(failure);

  std::uint32_t taken = size;
  // Shortens only what goes out; the readability checks still cover the full size. With size 100
  // and short_write 10, 100 bytes must be readable, 10 are written and the answer is 10.
  if (faults.short_write) taken = std::min(taken, *faults.short_write);
  // What went out, which is less than asked only when the console failed or
  // the run stopped first: nothing out is a failure.
  auto answer = [&](const Console::Written &written) {
    // Asking for nothing is no failure: with taken at 0 the answer is 0, not -1.
    const bool none = written.bytes == 0 && taken > 0;
    Outcome o = Outcome::answered(none ? failure : static_cast<std::int32_t>(written.bytes), written.bytes);
    o.order = written.order;
    return o;
  };
  // The whole buffer must be readable before any of it goes out.
  if (size <= Console::chunk_size) {
    std::vector<std::uint8_t> bytes(size);
    if (!caller.read(buffer, bytes)) return Outcome::faulted("bad kernel call: unreadable write buffer");
    return answer(run.console.write(std::span(bytes).first(taken)));
  }
  // A large buffer is checked first and then copied a chunk at a time; the
  // caller is stopped, so it stays as it was checked.
  if (!readable(caller, buffer, size)) return Outcome::faulted("bad kernel call: unreadable write buffer");
  Console::Written written;
  bool copied = run.console.write_chunks(
      taken, [&](std::uint32_t offset, std::span<std::uint8_t> chunk) { return caller.read(buffer + offset, chunk); },
      written);
  if (!copied) return Outcome::faulted("bad kernel call: unreadable write buffer");
  return answer(written);
}

// The fifteen services this kernel does not offer: no effect at all.
Outcome serve_unoffered(std::uint32_t service) {
  switch (service) {
    case SYS_CREATE:
    case SYS_REMOVE:
    case SYS_CHDIR:
    case SYS_MKDIR:
    case SYS_READDIR:
    case SYS_ISDIR:
      return Outcome::answered(0);  // false
    case SYS_SEEK:
    case SYS_CLOSE:
    case SYS_MUNMAP:
      return Outcome::of(Outcome::Kind::nothing);
    default:
      return Outcome::answered(failure);
  }
}

}  // namespace

int service_arg_count(std::uint32_t service) {
  return service < services.size() ? services[service].args : 0;
}

const char *service_name(int service) {
  // The number is signed here, so a negative one must be ruled out before the cast turns it into a
  // huge index.
  return service >= 0 && service < service_count ? services[static_cast<std::size_t>(service)].name
                                                 : "unknown";
}

std::vector<std::string> split_command_line(const std::string &line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) i++;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) i++;
    // False only when trailing blanks ran to the end of the line: " ls  -l " gives "ls" and "-l",
    // and no empty word.
    if (i > start) {
      // A 65th word discards the whole result, so exec refuses the line instead of starting a
      // program with arguments missing.
      if (words.size() == max_words) return {};
      words.push_back(line.substr(start, i - start));
    }
  }
  return words;
}

Outcome serve(const Call &call, const ProcessMemory &caller, RunState &run) {
  // Comes before everything else: a service with a fixed answer has no effect, its pointers are
  // not read and its exec or wait is not counted.
  auto fixed = run.options.faults.fixed_answers.find(static_cast<int>(call.service));
  if (fixed != run.options.faults.fixed_answers.end())
    return Outcome::answered(static_cast<std::int32_t>(fixed->second));

  switch (call.service) {
    case SYS_HALT:
      return serve_halt(run);
    case SYS_EXIT:
      return serve_exit(call, run);
    case SYS_EXEC:
      return serve_exec(call, caller, run);
    case SYS_WAIT:
      return serve_wait(call, run);
    case SYS_WRITE:
      return serve_write(call, caller, run);
    default:
      return serve_unoffered(call.service);
  }
}

}  // namespace vorlan
