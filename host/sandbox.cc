#include "sandbox.h"

#include "loader/layout.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>

// Linux 6.6 and later: the host's answer wakes the process on the host's CPU.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

namespace vorlan {
namespace {

constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
// Host code lies in [4 GiB, 2^56): user space with either paging depth.  The
// vsyscall page, at the top of the address space, is above it.
constexpr std::uint32_t host_code_high_end = 1u << 24;
constexpr std::uint32_t ip_low = offsetof(seccomp_data, instruction_pointer);  // little-endian
constexpr std::uint32_t ip_high = ip_low + 4;

sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter jump_if_equal(std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
}
sock_filter give(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// The argument words a gate's calls must have, each checked whole (64
// bits), since code that enters 64-bit mode itself can jump past a gate's
// zero-extension.
struct ArgChecks {
  std::optional<std::uint32_t> first = std::nullopt;          // args[0] is this
  std::optional<std::uint32_t> first_at_most = std::nullopt;  // args[0] is at most this
  std::optional<std::uint32_t> second = std::nullopt;         // args[1] is this
  std::optional<std::uint32_t> third_at_most = std::nullopt;  // args[2] is at most this
};

// Kills the call unless the high half of the argument slot at OFFSET is 0.
void check_high_half(std::vector<sock_filter> &filter, std::uint32_t offset) {
  filter.push_back(load(offset + 4));
  filter.push_back(jump_if_equal(0, 1, 0));
  filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
}

// Kills the call unless the argument slot at OFFSET is VALUE.
void check_equal(std::vector<sock_filter> &filter, std::uint32_t offset, std::uint32_t value) {
  check_high_half(filter, offset);
  filter.push_back(load(offset));
  filter.push_back(jump_if_equal(value, 1, 0));
  filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
}

// Kills the call unless the argument slot at OFFSET is at most MOST.
void check_at_most(std::vector<sock_filter> &filter, std::uint32_t offset, std::uint32_t most) {
  check_high_half(filter, offset);
  filter.push_back(load(offset));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, most, 0, 1));
  filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
}

// The checks CHECKS asks for, each killing the call that fails it.
void add_arg_checks(std::vector<sock_filter> &filter, const ArgChecks &checks) {
  if (checks.first) check_equal(filter, offsetof(seccomp_data, args[0]), *checks.first);
  if (checks.first_at_most) check_at_most(filter, offsetof(seccomp_data, args[0]), *checks.first_at_most);
  if (checks.second) check_equal(filter, offsetof(seccomp_data, args[1]), *checks.second);
  if (checks.third_at_most) check_at_most(filter, offsetof(seccomp_data, args[2]), *checks.third_at_most);
}

// Sets the false branch of the jump at AT to land on the instruction the
// filter will next hold.
void land_here(std::vector<sock_filter> &filter, std::size_t at) {
  const std::size_t distance = filter.size() - at - 1;
  if (distance > 255) throw std::logic_error("sandbox: a jump of the filter is too long");
  filter[at].jf = static_cast<std::uint8_t>(distance);
}

// Calls whose instruction pointer (the address after the syscall) is IP:
// those numbered in CALLS, with the arguments CHECKS asks for, get ACTION;
// the rest kill.
void add_gate(std::vector<sock_filter> &filter, std::uint32_t ip, std::initializer_list<std::uint32_t> calls,
              std::uint32_t action, const ArgChecks &checks = {}) {
  filter.push_back(load(ip_low));
  const std::size_t not_this_gate = filter.size();
  filter.push_back(jump_if_equal(ip, 0, 0));
  filter.push_back(load(offsetof(seccomp_data, nr)));
  const auto n = static_cast<std::uint8_t>(calls.size());
  std::uint8_t k = 0;
  for (std::uint32_t call : calls) filter.push_back(jump_if_equal(call, static_cast<std::uint8_t>(n - k++), 0));
  filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
  add_arg_checks(filter, checks);
  filter.push_back(give(action));
  land_here(filter, not_this_gate);
}

// One call at the gate whose return address is IP, numbered CALL, passes only
// with FIRST_ARG as its first argument: the call kills otherwise; any other
// call goes on to the rest of the filter.
void add_gate_call(std::vector<sock_filter> &filter, std::uint32_t ip, std::uint32_t call,
                   std::uint32_t first_arg) {
  filter.push_back(load(ip_low));
  const std::size_t not_this_gate = filter.size();
  filter.push_back(jump_if_equal(ip, 0, 0));
  filter.push_back(load(offsetof(seccomp_data, nr)));
  const std::size_t not_this_call = filter.size();
  filter.push_back(jump_if_equal(call, 0, 0));
  check_equal(filter, offsetof(seccomp_data, args[0]), first_arg);
  filter.push_back(give(SECCOMP_RET_ALLOW));
  land_here(filter, not_this_gate);
  land_here(filter, not_this_call);
}

// x86_64 calls from below 4 GiB: only the loader's 64-bit gates' own.
void add_gates64(std::vector<sock_filter> &filter) {
  // The loader names the process after its program.
  add_gate_call(filter, VORLAN_LOADER_SETUP64_RETURN, VORLAN_X86_64_PRCTL, VORLAN_PR_SET_NAME);
  add_gate(filter, VORLAN_LOADER_SETUP64_RETURN,
           {VORLAN_X86_64_MMAP, VORLAN_X86_64_MPROTECT, VORLAN_X86_64_CLOSE, VORLAN_X86_64_SIGALTSTACK,
            VORLAN_X86_64_RT_SIGACTION},
           SECCOMP_RET_ALLOW);
  // The setup gate's page's own unmapping, and only that.
  add_gate(filter, VORLAN_LOADER_UNMAP_RETURN, {VORLAN_X86_64_MUNMAP}, SECCOMP_RET_ALLOW,
           {.first = VORLAN_LOADER_GATE_PAGE, .second = VORLAN_LOADER_PAGE});
  add_gate(filter, VORLAN_LOADER_RESTORER_RETURN, {VORLAN_X86_64_RT_SIGRETURN}, SECCOMP_RET_ALLOW);
  add_gate(filter, VORLAN_LOADER_NOTIFY_RETURN, {VORLAN_NOTIFY_NR}, SECCOMP_RET_USER_NOTIF);
  // write(1, buffer, size) of no more than the trap handler writes: a piece
  // the console's packet pipe takes whole.
  add_gate(filter, VORLAN_LOADER_CONSOLE_RETURN, {VORLAN_X86_64_WRITE}, SECCOMP_RET_ALLOW,
           {.first = 1, .third_at_most = VORLAN_DIRECT_WRITE_MOST});
  // exit_group with a status Linux keeps whole, which the host reads from
  // the process's death.
  add_gate(filter, VORLAN_LOADER_EXIT_RETURN, {VORLAN_X86_64_EXIT_GROUP}, SECCOMP_RET_ALLOW,
           {.first_at_most = VORLAN_DIRECT_EXIT_MOST});
}

// The instruction pointer is loaded first: Linux, when it takes a filter,
// runs it for every call number of both architectures (under a lock every
// thread of the host takes for signals) to find calls it may always allow;
// a filter that reads the instruction pointer at once ends each such run
// there.  None of these calls is always allowed anyway.
std::vector<sock_filter> build_filter() {
  std::vector<sock_filter> filter = {load(ip_high)};
  const std::size_t not_high = filter.size();
  filter.push_back(jump_if_equal(0, 0, 0));
  // Below 4 GiB (the high half of the instruction pointer is 0): only the
  // loader's gates, all 64-bit ones; no i386 call (int $0x80, or sysenter)
  // passes.
  filter.push_back(load(offsetof(seccomp_data, arch)));
  const std::size_t not_x86_64 = filter.size();
  filter.push_back(jump_if_equal(AUDIT_ARCH_X86_64, 0, 0));
  add_gates64(filter);
  land_here(filter, not_x86_64);
  filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
  // Above: the host's own code, which lies above 4 GiB, and only its x86_64
  // calls.
  land_here(filter, not_high);
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, host_code_high_end, 3, 0));  // to the kill
  filter.push_back(load(offsetof(seccomp_data, arch)));
  filter.push_back(jump_if_equal(AUDIT_ARCH_X86_64, 0, 1));
  filter.push_back(give(SECCOMP_RET_ALLOW));
  filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
  return filter;
}

std::string failure(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Drops this thread's bounding set, unless it has none (a thread created by
// one that has dropped it inherits the empty set).  Each drop makes a new set
// of credentials, a read does not: so the caps are read up to the first held,
// and from there dropped unread (a root's set is full).  EINVAL comes past
// the last capability this Linux knows.
std::string drop_bounding_set(bool can_drop) {
  unsigned long cap = 0;
  int held;
  while ((held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0)) == 0) cap++;
  if (held < 0) return errno == EINVAL && cap > 0 ? "" : failure("prctl(CAPBSET_READ)");
  // Without CAP_SETPCAP the set stays; the launched child then drops what it
  // holds before its exec, and with no new privileges the exec adds nothing.
  if (!can_drop) return "";
  while (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) cap++;
  if (errno != EINVAL) return failure("prctl(CAPBSET_DROP)");
  return "";
}

// Set once the calling thread has shed what it could hand on.
thread_local bool shed = false;

}  // namespace

// Drops the capabilities this thread could hand on (its bounding set, its
// inheritable and ambient ones) and keeps those it holds itself, so that no
// process it starts gains any at its exec, even a root's.  A set already
// empty is left alone: changing it would cost new credentials for nothing.
std::string Sandbox::shed_capabilities() {
  if (shed) return "";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, sets) != 0) return failure("capget");
  if (std::string error = drop_bounding_set(sets[0].effective >> CAP_SETPCAP & 1); !error.empty()) return error;
  // An ambient capability is always inheritable too, so none is left once
  // the inheritable set is empty.
  bool inheritable = false;
  for (const auto &set : sets) inheritable = inheritable || set.inheritable != 0;
  if (inheritable) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return failure("prctl(CAP_AMBIENT_CLEAR_ALL)");
    for (auto &set : sets) set.inheritable = 0;
    if (syscall(SYS_capset, &header, sets) != 0) return failure("capset");
  }
  shed = true;
  return "";
}

bool Sandbox::has_shed() { return shed; }

void Sandbox::inherited_shed() { shed = true; }

Sandbox::Sandbox() : filter_(build_filter()) {
  if (reinterpret_cast<std::uintptr_t>(&build_filter) < four_gib)
    throw std::runtime_error("sandbox: the host must be built position-independent, to run above 4 GiB");
  program_.len = static_cast<unsigned short>(filter_.size());
  program_.filter = filter_.data();
}

Sandbox::Entered Sandbox::enter() const {
  if (std::string error = shed_capabilities(); !error.empty()) return {-1, error};
  // No new privileges is what lets an unprivileged thread take a filter; the
  // processes it starts inherit both.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return {-1, failure("prctl(NO_NEW_PRIVS)")};
  // A message the host has received is no longer withdrawn by a debugger's
  // interrupt (its call would be served twice); Linux 5.19 and later.
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program_);
  if (listener < 0 && errno == EINVAL)
    listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program_);
  if (listener < 0) return {-1, failure("seccomp")};
  // Older kernels lack it; messages then merely wake the host less directly.
  ioctl(static_cast<int>(listener), SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  return {static_cast<int>(listener), ""};
}

const Sandbox &sandbox() {
  static const Sandbox instance;
  return instance;
}

}  // namespace vorlan
