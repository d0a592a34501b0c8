#include "gdb/stub.h"

#include "gdb/protocol_text.h"
#include "gdb/target_description.h"
#include "loader/layout.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vorlan::gdb {
namespace {

constexpr std::uint8_t kernel_call[2] = {0xcd, 0x30};  // int $0x30
constexpr int kernel_trap_code = 0x80;                 // SI_KERNEL: int3, or a general protection fault
constexpr std::size_t most_memory_read = 2048;         // in reply to one packet
constexpr char thread_part[] = "thread:1;";

// A signal the loader's trap handler takes.
bool is_fault_signal(int signal) {
  constexpr int faults[] = {VORLAN_FAULT_SIGNALS};
  return std::ranges::find(faults, signal) != std::end(faults);
}

std::string signal_stop(int linux_signal, const char *reason = "") {
  return "T" + hex_byte(static_cast<unsigned>(gdb_signal(linux_signal))) + reason + thread_part;
}

}  // namespace

const Stub::Command Stub::commands_[] = {
    {'q', &Stub::on_query},          {'Q', &Stub::on_set},           {'v', &Stub::on_verbose},
    {'?', &Stub::on_halt_reason},    {'g', &Stub::on_read_registers}, {'G', &Stub::on_write_registers},
    {'p', &Stub::on_read_register},  {'P', &Stub::on_write_register}, {'m', &Stub::on_read_memory},
    {'M', &Stub::on_write_memory},   {'c', &Stub::on_continue},      {'C', &Stub::on_continue_with},
    {'s', &Stub::on_step},           {'S', &Stub::on_step_with},     {'Z', &Stub::on_insert},
    {'z', &Stub::on_remove},         {'k', &Stub::on_kill},          {'D', &Stub::on_detach},
    {'T', &Stub::on_thread_alive},   {'H', &Stub::on_thread_select},
};

void Stub::take(Tracee tracee, std::uint32_t entry) {
  tracee_.emplace(std::move(tracee));
  traps_.plant_temporary(*tracee_, entry);
  running_ = true;
}

void Stub::look_for_stop() {
  if (!running()) return;
  if (std::optional<int> code = tracee_->take_stop()) on_stop(*code);
}

void Stub::on_stop(int code) {
  if (!running()) return;
  running_ = false;
  Verdict verdict = judge(code);
  if (letting_go_) {
    let_go(verdict.report ? 0 : verdict.signal);
    return;
  }
  if (!verdict.report) {
    // A kernel call being stepped over runs freely to its end.
    if (tracee_->resume((stepping_ && !traps_.has_temporary()) || leaving_loader_, verdict.signal)) running_ = true;
    // Any stop answers an interrupt that came before it: this one passed
    // silently, so it is asked for again.
    if (running_ && interrupting_ && !leaving_loader_) tracee_->interrupt();
    return;
  }
  interrupting_ = false;
  leaving_loader_ = false;
  // A step over a kernel call that another stop cut short ends here.
  if (ready_) traps_.drop_temporary(*tracee_);
  stopped(std::move(verdict.reply));
}

// A trap of ours puts eip back on the instruction it covers.
Stub::Verdict Stub::judge(int code) {
  const int signal = code & 0xff, event = code >> 8;
  siginfo_t info{};
  Registers regs{};
  if (!tracee_->registers(regs)) return {false, 0, ""};
  std::uint32_t &eip = regs[reg_eip];
  const bool in_loader = eip >= VORLAN_LOADER_BASE;
  if (event == PTRACE_EVENT_STOP) {
    if (!interrupting_) return {false, 0, ""};
    // Stopped in the trap handler: it steps out to the program first (or
    // runs to the end of the kernel call being stepped over).
    leaving_loader_ = in_loader && !traps_.has_temporary();
    return in_loader ? Verdict{false, 0, ""} : Verdict{true, 0, signal_stop(SIGINT)};
  }
  if (event != 0 || !tracee_->signal_info(info)) return {false, 0, ""};
  if (leaving_loader_ && signal == SIGTRAP && info.si_code != kernel_trap_code) {
    leaving_loader_ = in_loader;
    return in_loader ? Verdict{false, 0, ""} : Verdict{true, 0, signal_stop(SIGINT)};
  }
  if (signal == SIGTRAP && info.si_code == kernel_trap_code) {
    const bool ours = traps_.is_temporary(eip - 1);
    const bool gdbs = traps_.is_breakpoint(eip - 1);
    if (ours) traps_.drop_temporary(*tracee_);
    if (ours || gdbs) {
      eip--;
      tracee_->set_registers(regs);
    }
    return {true, 0, signal_stop(SIGTRAP, gdbs && !ours ? "swbreak:;" : "")};
  }
  if (signal == SIGTRAP && info.si_code == TRAP_HWBKPT) return {true, 0, signal_stop(SIGTRAP, watch_reason().c_str())};
  if (signal == SIGTRAP) return {true, 0, signal_stop(SIGTRAP)};  // a step
  // The trap handler probes memory and catches its own faults.
  if ((signal == SIGSEGV || signal == SIGBUS) && in_loader) return {false, signal, ""};
  if (signal == SIGSEGV && info.si_code == kernel_trap_code && at_kernel_call(eip)) {
    if (stepping_) traps_.plant_temporary(*tracee_, eip + sizeof kernel_call);
    return {false, signal, ""};
  }
  if (is_fault_signal(signal)) return {true, signal, signal_stop(signal)};
  return {false, signal, ""};
}

bool Stub::at_kernel_call(std::uint32_t eip) const {
  std::uint8_t bytes[2];
  return traps_.read(*tracee_, eip, bytes) == sizeof bytes && std::equal(bytes, bytes + 2, kernel_call);
}

void Stub::stopped(std::string stop_reply) {
  stop_reply_ = std::move(stop_reply);
  if (!ready_) {
    ready_ = true;
    std::fprintf(stderr, "vorlan: gdb: process %d waits at its first instruction; target remote 127.0.0.1:%d\n", pid_,
                 port_);
  }
  if (gdb_waiting_) {
    gdb_waiting_ = false;
    reply(stop_reply_);
  }
}

void Stub::ended(const ProcessTable::Ending &ending) {
  ending_ = ending;
  tracee_.reset();
  running_ = false;
  traps_.forget();
  stop_reply_ = ending_reply();
  ready_ = true;
  if (gdb_waiting_) {
    gdb_waiting_ = false;
    reply(stop_reply_);
  }
}

// The host's recorded status as a byte; a fault as the signal that caused
// it (the kernel call trap's, when the host found the fault in a call).
std::string Stub::ending_reply() const {
  if (ending_->how == Ending::exit) return "W" + hex_byte(static_cast<unsigned>(ending_->status));
  const int signal = ending_->how == Ending::fault ? (last_fault_signal_ != 0 ? last_fault_signal_ : SIGSEGV) : SIGKILL;
  return "X" + hex_byte(static_cast<unsigned>(gdb_signal(signal)));
}

void Stub::resume(bool one_step, int signal) {
  if (!tracee_) {
    reply(stop_reply_);
    return;
  }
  stepping_ = one_step;
  if (is_fault_signal(signal) && signal != SIGTRAP) last_fault_signal_ = signal;
  gdb_waiting_ = true;
  // One that cannot go on has died; its end is on its way.
  running_ = tracee_->resume(one_step, signal);
}

// Every trap of ours out of its memory, and it goes on untraced.
void Stub::let_go(int signal) {
  letting_go_ = true;
  if (!tracee_) return;
  if (running_) {
    if (!interrupting_) tracee_->interrupt();
    interrupting_ = true;
    return;  // done at its stop
  }
  traps_.clear(*tracee_);
  tracee_->detach(signal);
  tracee_.reset();
}

void Stub::connect(int fd) {
  connection_fd_ = fd;
  connection_.emplace(fd);
}

void Stub::disconnect() {
  if (!connection_) return;
  connection_.reset();
  close(connection_fd_);
  connection_fd_ = -1;
}

// gdb has gone: the process goes on without it, and is not held again.
void Stub::finish_session() {
  session_over_ = true;
  gdb_waiting_ = false;
  disconnect();
  let_go(0);
}

void Stub::on_input() {
  for (;;) {
    std::string packet;
    switch (connection_->next(packet)) {
      case PacketChannel::Got::nothing:
        return;
      case PacketChannel::Got::closed:
        finish_session();
        return;
      case PacketChannel::Got::interrupt:
        if (running() && !interrupting_) interrupting_ = tracee_->interrupt();
        continue;
      case PacketChannel::Got::packet:
        break;
    }
    const Command *command = std::find_if(std::begin(commands_), std::end(commands_),
                                          [&](const Command &c) { return !packet.empty() && c.letter == packet[0]; });
    if (command == std::end(commands_))
      reply("");
    else
      (this->*command->handler)(std::string_view(packet).substr(1));
    if (!connection_) return;
  }
}

void Stub::reply(std::string_view body) {
  if (connection_ && !connection_->send(body)) finish_session();
}

// The stop reply's part for a watchpoint's trap.
std::string Stub::watch_reason() {
  const std::optional<Traps::Hit> hit = traps_.watch_hit(*tracee_);
  if (!hit) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%s:%x;", hit->any_access ? "awatch" : "watch", hit->address);
  return text;
}

void Stub::on_query(std::string_view text) {
  constexpr std::string_view features = "Xfer:features:read:target.xml:";
  if (text.starts_with("Supported")) {
    reply("PacketSize=4000;qXfer:features:read+;swbreak+");
  } else if (text.starts_with(features)) {
    text.remove_prefix(features.size());
    auto offset = take_number(text);
    auto length = take_char(text, ',') ? take_number(text) : std::nullopt;
    if (!offset || !length) return reply("E01");
    const std::string_view xml = target_xml();
    if (*offset >= xml.size()) return reply("l");
    const std::string_view part = xml.substr(*offset, *length);
    reply((*offset + part.size() < xml.size() ? "m" : "l") + std::string(part));
  } else if (text == "Attached") {
    reply("1");  // the host started it: gdb leaves it running when it quits
  } else if (text == "C") {
    reply("QC1");
  } else if (text == "fThreadInfo") {
    reply("m1");
  } else if (text == "sThreadInfo") {
    reply("l");
  } else if (text.starts_with("Symbol")) {
    reply("OK");
  } else {
    reply("");
  }
}

void Stub::on_set(std::string_view) { reply(""); }

void Stub::on_verbose(std::string_view text) {
  if (text == "Cont?") return reply("vCont;c;C;s;S");
  if (text.starts_with("Kill")) {
    if (tracee_) kill(tracee_->pid(), SIGKILL);
    return reply("OK");  // gdb then closes the connection
  }
  if (!text.starts_with("Cont;")) return reply("");
  // One thread: the first action is the one for it.
  text.remove_prefix(5);
  const char action = text.empty() ? 0 : text[0];
  text.remove_prefix(text.empty() ? 0 : 1);
  int signal = 0;
  if (action == 'C' || action == 'S') {
    auto number = take_number(text);
    if (!number) return reply("E01");
    signal = linux_signal(static_cast<int>(*number));
  }
  if (action == 'c' || action == 'C') return resume(false, signal);
  if (action == 's' || action == 'S') return resume(true, signal);
  reply("E01");
}

void Stub::on_halt_reason(std::string_view) { reply(stop_reply_); }

void Stub::on_read_registers(std::string_view) {
  Registers regs;
  if (!tracee_ || !tracee_->registers(regs)) return reply("E01");
  std::string text;
  for (std::uint32_t word : regs) text += hex_word(word);
  for (int n = general_register_count; n < register_count; n++) text += std::string(2 * register_size(n), 'x');
  reply(text);
}

void Stub::on_write_registers(std::string_view text) {
  auto bytes = hex_to_bytes(text.substr(0, std::min<std::size_t>(text.size(), 8 * general_register_count)));
  Registers regs;
  if (!tracee_ || !bytes || bytes->size() != 4 * regs.size()) return reply("E01");
  for (std::size_t i = 0; i < regs.size(); i++) regs[i] = word_from(*bytes, 4 * i);
  reply(tracee_->set_registers(regs) ? "OK" : "E01");
}

void Stub::on_read_register(std::string_view text) {
  auto n = take_number(text);
  Registers regs;
  if (!n || register_size(static_cast<int>(*n)) == 0 || !tracee_ || !tracee_->registers(regs)) return reply("E01");
  if (*n >= general_register_count) return reply(std::string(2 * register_size(static_cast<int>(*n)), 'x'));
  reply(hex_word(regs[*n]));
}

void Stub::on_write_register(std::string_view text) {
  auto n = take_number(text);
  auto bytes = take_char(text, '=') ? hex_to_bytes(text) : std::nullopt;
  Registers regs;
  if (!n || *n >= general_register_count || !bytes || bytes->size() != 4 || !tracee_ || !tracee_->registers(regs))
    return reply("E01");
  regs[*n] = word_from(*bytes, 0);
  reply(tracee_->set_registers(regs) ? "OK" : "E01");
}

void Stub::on_read_memory(std::string_view text) {
  std::uint32_t address, length;
  if (!take_range(text, address, length) || !tracee_) return reply("E01");
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(length, most_memory_read));
  const std::size_t got = traps_.read(*tracee_, address, bytes);
  if (got == 0 && !bytes.empty()) return reply("E01");
  reply(hex_bytes(std::span(bytes).first(got)));
}

void Stub::on_write_memory(std::string_view text) {
  std::uint32_t start, length;
  if (!take_range(text, start, length) || !take_char(text, ':') || !tracee_) return reply("E01");
  auto bytes = hex_to_bytes(text);
  if (!bytes || bytes->size() != length) return reply("E01");
  reply(traps_.write(*tracee_, start, *bytes) == bytes->size() ? "OK" : "E01");
}

void Stub::on_continue(std::string_view) { resume(false, 0); }
void Stub::on_step(std::string_view) { resume(true, 0); }

void Stub::on_continue_with(std::string_view text) {
  auto number = take_number(text);
  resume(false, number ? linux_signal(static_cast<int>(*number)) : 0);
}

void Stub::on_step_with(std::string_view text) {
  auto number = take_number(text);
  resume(true, number ? linux_signal(static_cast<int>(*number)) : 0);
}

// Software breakpoints (0), write watchpoints (2) and access watchpoints
// (4); x86 cannot watch reads alone, and gdb's own breakpoints serve.  A
// request "TYPE,ADDRESS,LENGTH" of another type is answered "" (not
// offered), a malformed one or one without a process E01; false then.
bool Stub::take_trap_request(std::string_view text, char &type, std::uint32_t &address, std::uint32_t &length) {
  type = text.empty() ? 0 : text[0];
  if ((type != '0' && type != '2' && type != '4') || !take_char(text, type) || !take_char(text, ',')) {
    reply("");
    return false;
  }
  if (!take_range(text, address, length) || !tracee_) {
    reply("E01");
    return false;
  }
  return true;
}

void Stub::on_insert(std::string_view text) {
  char type;
  std::uint32_t address, length;
  if (!take_trap_request(text, type, address, length)) return;
  const bool done =
      type == '0' ? traps_.insert(*tracee_, address) : traps_.watch(*tracee_, address, length, type == '4');
  reply(done ? "OK" : "E01");
}

void Stub::on_remove(std::string_view text) {
  char type;
  std::uint32_t address, length;
  if (!take_trap_request(text, type, address, length)) return;
  if (type == '0')
    traps_.remove(*tracee_, address);
  else
    traps_.unwatch(*tracee_, address, length, type == '4');
  reply("OK");
}

// The host finds it killed, as any process that dies on its own.
void Stub::on_kill(std::string_view) {
  if (tracee_) kill(tracee_->pid(), SIGKILL);
  session_over_ = true;
  gdb_waiting_ = false;
  disconnect();
}

void Stub::on_detach(std::string_view) {
  reply("OK");
  finish_session();
}

void Stub::on_thread_alive(std::string_view) { reply(tracee_ ? "OK" : "E01"); }
void Stub::on_thread_select(std::string_view) { reply("OK"); }

}  // namespace vorlan::gdb
