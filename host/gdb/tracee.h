// Mechanism: one user process under ptrace, seen from the thread that
// seized it (every request must come from that thread): its registers, its
// memory, its stops and its resumption.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorlan::gdb {

// The i386 general registers in gdb's order: eax ecx edx ebx esp ebp esi
// edi eip eflags cs ss ds es fs gs.
using Registers = std::array<std::uint32_t, 16>;
enum RegisterIndex { reg_eax = 0, reg_esp = 4, reg_eip = 8 };

class Tracee {
 public:
  // Seizes LINUX_PID, to be killed should this thread's process end first;
  // nothing, with ERROR said, when Linux refuses.
  static std::optional<Tracee> seize(pid_t linux_pid, std::string &error);
  Tracee(Tracee &&other) noexcept;
  Tracee &operator=(Tracee &&) = delete;
  ~Tracee();

  pid_t pid() const { return pid_; }

  // A stop that has come and not yet been taken by anyone's wait, as its
  // ptrace stop code: the signal, and a ptrace event in the next byte.
  std::optional<int> take_stop();
  bool signal_info(siginfo_t &info) const;

  bool registers(Registers &out) const;
  bool set_registers(const Registers &in);
  // Reads or writes what it can at ADDRESS (read-only pages too); answers
  // how many bytes that was.
  std::size_t read(std::uint32_t address, std::span<std::uint8_t> bytes) const;
  std::size_t write(std::uint32_t address, std::span<const std::uint8_t> bytes);

  // The debug registers DR0-DR7.
  bool debug_register(int n, std::uint32_t &value) const;
  bool set_debug_register(int n, std::uint32_t value);

  // From a stop: goes on (delivering SIGNAL, or none when 0), one instruction
  // or freely; lets it go altogether.
  bool resume(bool one_step, int signal);
  bool detach(int signal);
  // Stops it wherever it is running; a stop with PTRACE_EVENT_STOP follows.
  bool interrupt();

 private:
  Tracee(pid_t pid, int memory_fd) : pid_(pid), memory_fd_(memory_fd) {}
  pid_t pid_;
  int memory_fd_;  // its /proc/PID/mem
};

}  // namespace vorlan::gdb
