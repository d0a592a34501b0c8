/*
 * Carries out requests on one seized process: registers and resumption go through ptrace, memory
 * through a /proc/PID/mem descriptor that seize opens and the destructor closes. Apart from
 * interrupt, requests after the seizure that use ptrace need the process stopped: a caller takes a
 * stop, inspects or changes the process, then resumes or detaches it.
 */
#include "gdb/tracee.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorlan::gdb {
namespace {

// The 64-bit view of a 32-bit process's registers, in gdb's order.
constexpr unsigned long long user_regs_struct::*register_fields[] = {
    &user_regs_struct::rax, &user_regs_struct::rcx, &user_regs_struct::rdx,    &user_regs_struct::rbx,
    &user_regs_struct::rsp, &user_regs_struct::rbp, &user_regs_struct::rsi,    &user_regs_struct::rdi,
    &user_regs_struct::rip, &user_regs_struct::eflags, &user_regs_struct::cs, &user_regs_struct::ss,
    &user_regs_struct::ds,  &user_regs_struct::es,  &user_regs_struct::fs,     &user_regs_struct::gs};
static_assert(std::size(register_fields) == std::tuple_size_v<Registers>);

}  // namespace

std::optional<Tracee> Tracee::seize(pid_t linux_pid, std::string &error) {
  // Unlike PTRACE_ATTACH, seizing does not stop the process, and it is what makes PTRACE_INTERRUPT
  // available later.
  if (ptrace(PTRACE_SEIZE, linux_pid, nullptr, reinterpret_cast<void *>(PTRACE_O_EXITKILL)) != 0) {
    error = std::string("ptrace(SEIZE): ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(linux_pid) + "/mem";
  const int memory_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (memory_fd < 0) {
    error = path + ": " + std::strerror(errno);
    ptrace(PTRACE_DETACH, linux_pid, nullptr, nullptr);
    return std::nullopt;
  }
  return Tracee(linux_pid, memory_fd);
}

// The source gives up its descriptor, or its destructor would close the one now used here.
Tracee::Tracee(Tracee &&other) noexcept : pid_(other.pid_), memory_fd_(other.memory_fd_) { other.memory_fd_ = -1; }

Tracee::~Tracee() {
  if (memory_fd_ >= 0) close(memory_fd_);
}

// WSTOPPED without WEXITED: a process that has ended stays for its worker
// to reap.
std::optional<int> Tracee::take_stop() {
  siginfo_t info{};
  // With no stop waiting, WNOHANG makes waitid succeed with si_pid 0, hence the second test.
  // SIGTRAP (5) with PTRACE_EVENT_STOP (128) comes back as 0x8005.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | __WALL) != 0 || info.si_pid != pid_)
    return std::nullopt;
  return info.si_status;
}

bool Tracee::signal_info(siginfo_t &info) const { return ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == 0; }

bool Tracee::registers(Registers &out) const {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) return false;
  for (std::size_t i = 0; i < out.size(); i++) out[i] = static_cast<std::uint32_t>(regs.*register_fields[i]);
  return true;
}

bool Tracee::set_registers(const Registers &in) {
  user_regs_struct regs{};
  // PTRACE_SETREGS writes the whole structure, so fields outside the table, such as orig_rax, are
  // read first to keep their values.
  if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) return false;
  for (std::size_t i = 0; i < in.size(); i++) regs.*register_fields[i] = in[i];
  return ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) == 0;
}

std::size_t Tracee::read(std::uint32_t address, std::span<std::uint8_t> bytes) const {
  // A range that runs into an unmapped page gives a short count, and a failure gives 0.
  const ssize_t got = pread(memory_fd_, bytes.data(), bytes.size(), static_cast<off_t>(address));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t Tracee::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const ssize_t put = pwrite(memory_fd_, bytes.data(), bytes.size(), static_cast<off_t>(address));
  return put > 0 ? static_cast<std::size_t>(put) : 0;
}

namespace {
void *debug_register_offset(int n) {
  return reinterpret_cast<void *>(offsetof(struct user, u_debugreg) + static_cast<std::size_t>(n) * sizeof(long));
}
}  // namespace

bool Tracee::debug_register(int n, std::uint32_t &value) const {
  // The answer is the word itself, so -1 may be a value or a failure; errno, cleared beforehand,
  // tells which.
  errno = 0;
  const long word = ptrace(PTRACE_PEEKUSER, pid_, debug_register_offset(n), nullptr);
  value = static_cast<std::uint32_t>(word);
  return errno == 0;
}

bool Tracee::set_debug_register(int n, std::uint32_t value) {
  return ptrace(PTRACE_POKEUSER, pid_, debug_register_offset(n), reinterpret_cast<void *>(value)) == 0;
}

bool Tracee::resume(bool one_step, int signal) {
  return ptrace(one_step ? PTRACE_SINGLESTEP : PTRACE_CONT, pid_, nullptr, reinterpret_cast<void *>(signal)) == 0;
}

// Detaching leaves int3s in the code, where hitting one untraced raises SIGTRAP, so Traps::clear
// has to come first.
bool Tracee::detach(int signal) {
  return ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void *>(signal)) == 0;
}

// Returns without waiting for the stop, which take_stop collects.
bool Tracee::interrupt() { return ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0; }

}  // namespace vorlan::gdb
