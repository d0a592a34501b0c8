// divide-count PROGRAM: runs the native i386 program divide-steps under
// ptrace, single-steps each division call between its two breakpoints, and
// counts the div and idiv instructions executed per call, for the library's
// entries and libgcc's.  Exits 1 when one of the library's calls took more
// than two.
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// As divide-steps numbers them: entry << 8 | operand kind << 4 | contender.
const char *const entry_names[] = {"__udivdi3", "__umoddi3", "__divdi3", "__moddi3"};
const char *const kind_names[] = {"divisor < 2^32", "divisor >= 2^32", "signed, mixed"};
constexpr int max_divides = 2;

struct Tally {
  unsigned calls = 0, divides = 0, most = 0;
};

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Tracee {
 public:
  explicit Tracee(const char *program) {
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execl(program, program, static_cast<char *>(nullptr));
      std::fprintf(stderr, "divide-count: cannot run %s: %s\n", program, std::strerror(errno));
      _exit(127);
    }
    if (!wait_trap()) throw std::runtime_error(std::string("cannot start ") + program);
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_EXITKILL);
  }
  ~Tracee() {
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Tracee(const Tracee &) = delete;
  Tracee &operator=(const Tracee &) = delete;

  // Lets the tracee run to its next breakpoint; false once it has exited.
  bool run_to_trap() {
    if (ptrace(PTRACE_CONT, pid_, nullptr, nullptr) < 0) fail("PTRACE_CONT");
    return wait_trap();
  }

  void step() {
    if (ptrace(PTRACE_SINGLESTEP, pid_, nullptr, nullptr) < 0) fail("PTRACE_SINGLESTEP");
    if (!wait_trap()) throw std::runtime_error("the program ended inside a call");
  }

  user_regs_struct registers() const {
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) < 0) fail("PTRACE_GETREGS");
    return regs;
  }

  void set_registers(const user_regs_struct &regs) {
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) < 0) fail("PTRACE_SETREGS");
  }

  // The bytes at ADDRESS, as far as they can be read (at least 8).
  void read(std::uint64_t address, unsigned char (&bytes)[16]) const {
    std::memset(bytes, 0, sizeof bytes);
    std::uint64_t base = address & ~std::uint64_t{7};
    unsigned char words[24] = {};
    for (int i = 0; i < 3; i++) {
      errno = 0;
      long word = ptrace(PTRACE_PEEKTEXT, pid_, base + 8 * i, nullptr);
      if (errno != 0) break;
      std::memcpy(words + 8 * i, &word, 8);
    }
    std::memcpy(bytes, words + (address - base), sizeof bytes);
  }

 private:
  // Waits for the next stop; true for a breakpoint or step trap, false when
  // the tracee has exited with status 0.
  bool wait_trap() {
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) fail("waitpid");
    if (WIFEXITED(status)) {
      ended_ = true;
      if (WEXITSTATUS(status) != 0) throw std::runtime_error("the program exited with a failure");
      return false;
    }
    if (WIFSIGNALED(status)) {
      ended_ = true;
      throw std::runtime_error(std::string("the program died of ") + strsignal(WTERMSIG(status)));
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
      throw std::runtime_error(std::string("the program stopped with ") + strsignal(WSTOPSIG(status)));
    return true;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
};

bool is_prefix(unsigned char byte) {
  switch (byte) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
      return true;
    default:
      return false;
  }
}

// Whether the instruction in BYTES is a div or idiv (opcode F6 or F7 with
// 6 or 7 in the reg field of its ModRM byte), behind any prefixes.
bool is_divide(const unsigned char (&bytes)[16]) {
  std::size_t at = 0;
  while (at < 4 && is_prefix(bytes[at])) at++;
  unsigned reg = (bytes[at + 1] >> 3) & 7;
  return (bytes[at] == 0xf6 || bytes[at] == 0xf7) && (reg == 6 || reg == 7);
}

// Steps one call, from just past its first breakpoint to its second, which
// it skips.  Returns the divides executed.
unsigned count_call(Tracee &tracee) {
  unsigned divides = 0;
  for (;;) {
    user_regs_struct regs = tracee.registers();
    unsigned char bytes[16];
    tracee.read(regs.rip, bytes);
    if (bytes[0] == 0xcc) {
      regs.rip += 1;
      tracee.set_registers(regs);
      return divides;
    }
    if (is_divide(bytes)) divides++;
    tracee.step();
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: divide-count DIVIDE-STEPS-PROGRAM\n");
    return 2;
  }
  std::map<unsigned, Tally[2]> tallies;  // by entry and kind; ours, libgcc
  try {
    Tracee tracee(argv[1]);
    while (tracee.run_to_trap()) {
      auto code = static_cast<unsigned>(tracee.registers().rax);
      unsigned divides = count_call(tracee);
      Tally &tally = tallies[code & ~1u][code & 1];
      tally.calls++;
      tally.divides += divides;
      if (divides > tally.most) tally.most = divides;
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "divide-count: %s\n", error.what());
    return 1;
  }

  bool within = true;
  std::printf("hardware divides per call, counted by single-stepping: most (mean)\n");
  std::printf("%-10s %-16s %12s %12s\n", "entry", "operands", "ours", "libgcc");
  for (const auto &[code, tally] : tallies) {
    unsigned entry = code >> 8, kind = (code >> 4) & 15;
    if (entry >= std::size(entry_names) || kind >= std::size(kind_names) || !tally[0].calls ||
        !tally[1].calls) {
      std::fprintf(stderr, "divide-count: unknown call code %#x\n", code);
      return 1;
    }
    std::printf("%-10s %-16s", entry_names[entry], kind_names[kind]);
    for (const Tally &t : tally)
      std::printf(" %5u (%4.2f)", t.most, static_cast<double>(t.divides) / t.calls);
    std::printf("   %u calls\n", tally[0].calls);
    within = within && tally[0].most <= max_divides;
  }
  std::printf(within ? "ours: at most %d divides per call\n"
                     : "ours: MORE than %d divides in some call\n",
              max_divides);
  return within ? 0 : 1;
}
