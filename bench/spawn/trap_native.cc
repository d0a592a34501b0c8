// trap-native [write] COUNT: COUNT kernel calls (int $0x30) caught natively the way the host's loader
// catches them: the general protection fault raises SIGSEGV, whose handler
// runs on a signal stack of its own and moves eip past the instruction.  With
// "write" as the second word the handler also writes one byte to standard
// output, as the loader does for a small console write ("write" first).  So this is the floor
// of the host's direct write: the same fault, signal frame and return, with
// no host and no filter.
#include "i386_signals.h"
#include "linux_i386.h"

namespace {

enum : long { sys_rt_sigaction = 174, sys_sigaltstack = 186 };
constexpr int sigsegv = 11;
constexpr unsigned uc_eip = 76;  // in the i386 ucontext: uc_mcontext's gregs[REG_EIP]

bool write_too = false;
alignas(16) char signal_stack[16384];

extern "C" void trap_restorer();
asm(".text\n"
    "trap_restorer:\n"
    "  movl $173, %eax\n"  // rt_sigreturn
    "  int $0x80\n");

long call4(long number, long a, long b, long c, long d) {
  long answer;
  asm volatile("int $0x80" : "=a"(answer) : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d) : "memory", "cc");
  return answer;
}

void on_trap(int, void *, void *context) {
  if (write_too) linux_i386::write(1, "+", 1);
  *reinterpret_cast<unsigned long *>(static_cast<char *>(context) + uc_eip) += 2;
}

}  // namespace

LINUX_I386_ENTRY {
  const char *const *words = reinterpret_cast<char **>(stack + 1);
  const long argc = stack[0];
  const char *count_text = argc > 1 ? words[argc - 1] : "0";
  write_too = argc > 2 && words[1][0] == 'w';
  unsigned count = 0;
  while (*count_text >= '0' && *count_text <= '9') count = count * 10 + static_cast<unsigned>(*count_text++ - '0');

  using namespace i386_signals;
  SignalStack alternate{signal_stack, 0, sizeof signal_stack};
  // Linux calls the handler with the signal, its details and the context.
  KernelSigaction action{reinterpret_cast<void (*)()>(on_trap), sa_siginfo | sa_restorer | sa_onstack | sa_nodefer,
                         trap_restorer, {0, 0}};
  if (linux_i386::call(sys_sigaltstack, reinterpret_cast<long>(&alternate)) != 0 ||
      call4(sys_rt_sigaction, sigsegv, reinterpret_cast<long>(&action), 0, 8) != 0)
    linux_i386::exit(1);
  for (unsigned i = 0; i < count; ++i) asm volatile("int $0x30" ::: "memory");
  linux_i386::exit(0);
}
