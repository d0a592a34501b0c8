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
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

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

// A filter being written whose jumps name where they go by a label.  A
// filter only jumps forward, at most 255 instructions: each label is placed
// after every jump to it, and finish() refuses a filter that breaks either.
class FilterWriter {
 public:
  using Label = int;
  static constexpr Label next = -1;  // the instruction that follows

  Label label() {
    places_.push_back(unplaced);
    return static_cast<Label>(places_.size() - 1);
  }
  void place(Label label) { places_.at(static_cast<std::size_t>(label)) = code_.size(); }

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void give(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Compares the loaded word with VALUE (BPF_JEQ, BPF_JGT or BPF_JGE).
  void jump(std::uint16_t comparison, std::uint32_t value, Label if_true, Label if_false) {
    jumps_.push_back({code_.size(), if_true, if_false});
    code_.push_back(BPF_JUMP(BPF_JMP | comparison | BPF_K, value, 0, 0));
  }

  std::vector<sock_filter> finish() const {
    std::vector<sock_filter> code = code_;
    for (const Jump &jump : jumps_) {
      code[jump.at].jt = distance(jump.at, jump.if_true);
      code[jump.at].jf = distance(jump.at, jump.if_false);
    }
    return code;
  }

 private:
  static constexpr std::size_t unplaced = SIZE_MAX;
  struct Jump {
    std::size_t at;
    Label if_true, if_false;
  };

  std::uint8_t distance(std::size_t from, Label to) const {
    if (to == next) return 0;
    const std::size_t target = places_.at(static_cast<std::size_t>(to));
    if (target == unplaced || target <= from || target - from - 1 > 255)
      throw std::logic_error("sandbox: a jump of the filter goes backwards, nowhere or too far");
    return static_cast<std::uint8_t>(target - from - 1);
  }

  std::vector<sock_filter> code_;
  std::vector<std::size_t> places_;
  std::vector<Jump> jumps_;
};

using Label = FilterWriter::Label;

// The argument words a gate's call must have, each checked whole (64 bits),
// since code that enters 64-bit mode itself can jump past a gate's
// zero-extension.
struct ArgChecks {
  std::optional<std::uint32_t> first = std::nullopt;          // args[0] is this
  std::optional<std::uint32_t> first_at_most = std::nullopt;  // args[0] is at most this
  std::optional<std::uint32_t> second = std::nullopt;         // args[1] is this
  std::optional<std::uint32_t> third_at_most = std::nullopt;  // args[2] is at most this

  bool any() const { return first || first_at_most || second || third_at_most; }
};

struct GateCall {
  std::uint32_t nr;
  ArgChecks checks = {};
};

// A gate of the loader: the address after its syscall, the calls it may
// make, and what they get.
struct Gate {
  std::uint32_t ip;
  std::vector<GateCall> calls;
  std::uint32_t action = SECCOMP_RET_ALLOW;
};

std::vector<Gate> loader_gates() {
  return {
      // The loader maps the image, installs its trap handler and names the
      // process after its program.
      {VORLAN_LOADER_SETUP64_RETURN,
       {{VORLAN_X86_64_MMAP},
        {VORLAN_X86_64_MPROTECT},
        {VORLAN_X86_64_CLOSE},
        {VORLAN_X86_64_SIGALTSTACK},
        {VORLAN_X86_64_RT_SIGACTION},
        {VORLAN_X86_64_PRCTL, {.first = VORLAN_PR_SET_NAME}}}},
      // The setup gate's page's own unmapping, and only that.
      {VORLAN_LOADER_UNMAP_RETURN,
       {{VORLAN_X86_64_MUNMAP, {.first = VORLAN_LOADER_GATE_PAGE, .second = VORLAN_LOADER_PAGE}}}},
      {VORLAN_LOADER_RESTORER_RETURN, {{VORLAN_X86_64_RT_SIGRETURN}}},
      {VORLAN_LOADER_NOTIFY_RETURN, {{VORLAN_NOTIFY_NR}}, SECCOMP_RET_USER_NOTIF},
      // write(1, buffer, size) of no more than the trap handler writes: a
      // piece the console's packet pipe takes whole.
      {VORLAN_LOADER_CONSOLE_RETURN, {{VORLAN_X86_64_WRITE, {.first = 1, .third_at_most = VORLAN_DIRECT_WRITE_MOST}}}},
      // exit_group with a status Linux keeps whole, which the host reads
      // from the process's death.
      {VORLAN_LOADER_EXIT_RETURN, {{VORLAN_X86_64_EXIT_GROUP, {.first_at_most = VORLAN_DIRECT_EXIT_MOST}}}},
  };
}

constexpr std::uint32_t arg_offset(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

// The 64-bit argument at INDEX compared with VALUE: on to PASS when it holds,
// to KILL when not.
void check_arg(FilterWriter &f, int index, std::uint16_t comparison, std::uint32_t value, bool fails_when_true,
               Label pass, Label kill) {
  f.load(arg_offset(index) + 4);  // little-endian: the high half
  f.jump(BPF_JEQ, 0, FilterWriter::next, kill);
  f.load(arg_offset(index));
  if (fails_when_true)
    f.jump(comparison, value, kill, pass);
  else
    f.jump(comparison, value, pass, kill);
}

void add_arg_checks(FilterWriter &f, const ArgChecks &checks, Label pass, Label kill) {
  struct Check {
    int index;
    std::uint16_t comparison;
    std::uint32_t value;
    bool fails_when_true;
  };
  std::vector<Check> wanted;
  if (checks.first) wanted.push_back({0, BPF_JEQ, *checks.first, false});
  if (checks.first_at_most) wanted.push_back({0, BPF_JGT, *checks.first_at_most, true});
  if (checks.second) wanted.push_back({1, BPF_JEQ, *checks.second, false});
  if (checks.third_at_most) wanted.push_back({2, BPF_JGT, *checks.third_at_most, true});
  for (std::size_t i = 0; i < wanted.size(); i++) {
    const Check &c = wanted[i];
    check_arg(f, c.index, c.comparison, c.value, c.fails_when_true, i + 1 == wanted.size() ? pass : FilterWriter::next,
              kill);
  }
}

// GATE's block: its calls get its action, each with the arguments it asks
// for; any other call kills.
void add_gate(FilterWriter &f, const Gate &gate, Label action, Label kill) {
  f.load(offsetof(seccomp_data, nr));
  std::vector<std::pair<Label, const ArgChecks *>> checked;
  for (std::size_t i = 0; i < gate.calls.size(); i++) {
    const GateCall &call = gate.calls[i];
    Label target = action;
    if (call.checks.any()) {
      target = f.label();
      checked.emplace_back(target, &call.checks);
    }
    f.jump(BPF_JEQ, call.nr, target, i + 1 == gate.calls.size() ? kill : FilterWriter::next);
  }
  for (const auto &[label, checks] : checked) {
    f.place(label);
    add_arg_checks(f, *checks, action, kill);
  }
}

// The instruction pointer is loaded first: Linux, when it takes a filter,
// runs it for every call number of both architectures (under a lock every
// thread of the host takes for signals) to find calls it may always allow;
// a filter that reads the instruction pointer at once ends each such run
// there.  None of these calls is always allowed anyway.  The filter is kept
// short (the instruction pointer loaded once for all gates, the call number
// once per gate, one instruction per outcome): Linux compiles it at each
// worker's start, for some 0.3 us an instruction here.
std::vector<sock_filter> build_filter() {
  FilterWriter f;
  const Label host = f.label(), allow = f.label(), notify = f.label(), kill = f.label();
  f.load(ip_high);
  f.jump(BPF_JEQ, 0, FilterWriter::next, host);
  // Below 4 GiB (the high half of the instruction pointer is 0): only the
  // loader's gates, all 64-bit ones; no i386 call (int $0x80, or sysenter)
  // passes.
  f.load(offsetof(seccomp_data, arch));
  f.jump(BPF_JEQ, AUDIT_ARCH_X86_64, FilterWriter::next, kill);
  f.load(ip_low);
  const std::vector<Gate> gates = loader_gates();
  std::vector<Label> blocks;
  for (std::size_t i = 0; i < gates.size(); i++) {
    blocks.push_back(f.label());
    f.jump(BPF_JEQ, gates[i].ip, blocks.back(), i + 1 == gates.size() ? kill : FilterWriter::next);
  }
  for (std::size_t i = 0; i < gates.size(); i++) {
    f.place(blocks[i]);
    add_gate(f, gates[i], gates[i].action == SECCOMP_RET_USER_NOTIF ? notify : allow, kill);
  }
  // Above: the host's own code, which lies above 4 GiB, and only its x86_64
  // calls.
  f.place(host);
  f.jump(BPF_JGE, host_code_high_end, kill, FilterWriter::next);
  f.load(offsetof(seccomp_data, arch));
  f.jump(BPF_JEQ, AUDIT_ARCH_X86_64, allow, kill);
  f.place(allow);
  f.give(SECCOMP_RET_ALLOW);
  f.place(notify);
  f.give(SECCOMP_RET_USER_NOTIF);
  f.place(kill);
  f.give(SECCOMP_RET_KILL_PROCESS);
  return f.finish();
}

std::string failure(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Drops this thread's bounding set, unless it has none (a thread created by
// one that has dropped it inherits the empty set).  Each drop makes a new set
// of credentials, a read does not: so the caps are read up to the first held,
// and from there dropped unread (a root's set is full).  EINVAL comes past
// the last capability this Linux knows.
std::string drop_bounding_set(bool can_drop, bool &emptied) {
  unsigned long cap = 0;
  int held;
  while ((held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0)) == 0) cap++;
  if (held < 0) {
    if (errno != EINVAL || cap == 0) return failure("prctl(CAPBSET_READ)");
    emptied = true;  // none held
    return "";
  }
  // Without CAP_SETPCAP the set stays; the launched child then drops what it
  // holds before its exec, and with no new privileges the exec adds nothing.
  if (!can_drop) return "";
  while (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) cap++;
  if (errno != EINVAL) return failure("prctl(CAPBSET_DROP)");
  emptied = true;
  return "";
}

// Set once the calling thread has shed what it could hand on.
thread_local Sandbox::Shed shed;

}  // namespace

// Drops the capabilities this thread could hand on (its bounding set, its
// inheritable and ambient ones) and keeps those it holds itself, so that no
// process it starts gains any at its exec, even a root's.  A set already
// empty is left alone: changing it would cost new credentials for nothing.
std::string Sandbox::shed_capabilities() {
  if (shed.done) return "";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, sets) != 0) return failure("capget");
  bool bounding_empty = false;
  if (std::string error = drop_bounding_set(sets[0].effective >> CAP_SETPCAP & 1, bounding_empty); !error.empty())
    return error;
  // An ambient capability is always inheritable too, so none is left once
  // the inheritable set is empty.
  bool inheritable = false;
  for (const auto &set : sets) inheritable = inheritable || set.inheritable != 0;
  if (inheritable) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return failure("prctl(CAP_AMBIENT_CLEAR_ALL)");
    for (auto &set : sets) set.inheritable = 0;
    if (syscall(SYS_capset, &header, sets) != 0) return failure("capset");
  }
  shed = {true, bounding_empty || (getuid() != 0 && geteuid() != 0)};
  return "";
}

Sandbox::Shed Sandbox::has_shed() { return shed; }

void Sandbox::inherited_shed(Shed starter) { shed = starter; }

bool Sandbox::exec_grants_nothing() { return shed.exec_grants_nothing; }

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
