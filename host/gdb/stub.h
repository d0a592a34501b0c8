// Policy: what gdb's remote protocol asks of one user process, served over
// ptrace.  Kernel calls and the loader's own faults pass silently; a
// breakpoint, a finished step and a real fault stop the process and are
// reported; its end is reported with the status the host recorded.
#pragma once

#include "gdb/packet_channel.h"
#include "gdb/tracee.h"
#include "gdb/traps.h"
#include "process_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::gdb {

class Stub {
 public:
  Stub(int pid, int port) : pid_(pid), port_(port) {}

  // The process, seized at its loader's last step: it stops at ENTRY,
  // before its first instruction, and waits there for gdb.
  void take(Tracee tracee, std::uint32_t entry);
  // A stop of the process, as its ptrace stop code, taken by anyone's wait;
  // look_for_stop() takes one itself.
  void on_stop(int code);
  void look_for_stop();
  void ended(const ProcessTable::Ending &ending);

  bool running() const { return tracee_ && running_; }
  // gdb may connect: the process has stopped at its entry, or ended, and no
  // session has been yet.
  bool accepting() const { return ready_ && !connection_ && !session_over_; }
  void connect(int fd);
  int connection_fd() const { return connection_fd_; }
  // What gdb sent; the session ends when it leaves or the connection drops.
  void on_input();
  void disconnect();

 private:
  struct Verdict {
    bool report;         // to gdb, as REPLY; otherwise the process goes on
    int signal;          // delivered when it goes on
    std::string reply;
  };
  using Handler = void (Stub::*)(std::string_view);
  struct Command {
    char letter;
    Handler handler;
  };
  static const Command commands_[];

  Verdict judge(int code);
  bool at_kernel_call(std::uint32_t eip) const;
  void stopped(std::string stop_reply);
  void resume(bool one_step, int signal);
  void let_go(int signal);
  void finish_session();
  std::string ending_reply() const;
  void reply(std::string_view body);

  std::string watch_reason();

  void on_query(std::string_view);
  void on_set(std::string_view);
  void on_verbose(std::string_view);
  void on_halt_reason(std::string_view);
  void on_read_registers(std::string_view);
  void on_write_registers(std::string_view);
  void on_read_register(std::string_view);
  void on_write_register(std::string_view);
  void on_read_memory(std::string_view);
  void on_write_memory(std::string_view);
  void on_continue(std::string_view);
  void on_continue_with(std::string_view);
  void on_step(std::string_view);
  void on_step_with(std::string_view);
  bool take_trap_request(std::string_view text, char &type, std::uint32_t &address, std::uint32_t &length);
  void on_insert(std::string_view);
  void on_remove(std::string_view);
  void on_kill(std::string_view);
  void on_detach(std::string_view);
  void on_thread_alive(std::string_view);
  void on_thread_select(std::string_view);

  const int pid_, port_;
  std::optional<Tracee> tracee_;
  std::optional<ProcessTable::Ending> ending_;
  int connection_fd_ = -1;
  std::optional<PacketChannel> connection_;
  bool ready_ = false;          // stopped at its entry once
  bool session_over_ = false;
  bool running_ = false;        // resumed; its next stop is looked for
  bool gdb_waiting_ = false;    // gdb has resumed it and waits for a stop reply
  bool stepping_ = false;
  bool interrupting_ = false;
  bool leaving_loader_ = false;  // stepping out of the trap handler to report an interrupt
  bool letting_go_ = false;     // detach at the next stop
  std::string stop_reply_;
  int last_fault_signal_ = 0;   // the fault signal last delivered
  Traps traps_;  // while it has a tracee
};

}  // namespace vorlan::gdb
