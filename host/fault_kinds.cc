/*
 * Turns a caught trap, a failed load step or a bare wait status into the words of a process's
 * record. The trap and death paths both end in fault_ending, so they differ only in text and
 * address.
 */
#include "fault_kinds.h"

#include "loader/layout.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

namespace vorlan {
namespace {

constexpr int kernel_call_code = 0x80;  // SI_KERNEL: the general protection fault

}  // namespace

ProcessTable::Ending fault_ending(std::string why, std::uint32_t address) {
  return {Ending::fault, -1, std::move(why), address};
}

std::string signal_text(int signal) {
  // sigabbrev_np leaves out the "SIG" prefix and gives null for a signal without a name, such as a
  // real-time one.
  const char *name = signal > 0 && signal < NSIG ? sigabbrev_np(signal) : nullptr;
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

std::string load_failure(std::uint32_t step, std::uint32_t error) {
  const std::string why = std::strerror(static_cast<int>(error));
  switch (step) {
    case VORLAN_LOAD_STEP_MAP:
      return "the image could not be loaded: " + why;
    case VORLAN_LOAD_STEP_SIGNALS:
      return "the trap handler could not be installed: " + why;
    case VORLAN_LOAD_STEP_SETUP:
      return "the loader could not finish its setup: " + why;
    default:
      return "the loader could not read its plan";
  }
}

ProcessTable::Ending trap_ending(int signal, std::int32_t code, std::uint32_t address, std::uint32_t eip) {
  switch (signal) {
    case SIGSEGV:
      // Linux reports no memory address with this fault, so the instruction's own address is
      // recorded.
      if (code == kernel_call_code) return fault_ending("general protection", eip);
      return fault_ending("bad memory access", address);
    case SIGBUS:
      return fault_ending("bad memory access", address);
    case SIGILL:
      return fault_ending("invalid instruction", eip);
    case SIGFPE:
      return fault_ending(code == FPE_INTDIV ? "divide error" : "arithmetic error", eip);
    case SIGTRAP:
      return fault_ending("breakpoint", eip);
    default:
      return fault_ending("killed: " + signal_text(signal), eip);
  }
}

ProcessTable::Ending death_ending(const siginfo_t &death) {
  // si_status is a signal number only for these two codes. After a plain exit it is the exit
  // status, and status 31 would otherwise pass for SIGSYS.
  const bool signaled = death.si_code == CLD_KILLED || death.si_code == CLD_DUMPED;
  if (signaled && death.si_status == SIGSYS) return fault_ending("linux system call", 0);
  if (signaled) return fault_ending("killed: " + signal_text(death.si_status), 0);
  return fault_ending("ended outside the kernel", 0);
}

}  // namespace vorlan
