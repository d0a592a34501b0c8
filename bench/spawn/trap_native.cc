// trap-native [write] COUNT: COUNT kernel calls (int $0x30) caught natively the way the host's loader
// catches them: the general protection fault raises SIGSEGV, whose handler,
// registered as an x86_64 one, runs in 64-bit mode on a signal stack of its
// own and moves eip past the instruction.  With "write" as the second word
// the handler also writes one byte to standard output, as the loader does for
// a small console write ("write" first).  So this is the floor of the host's
// direct write: the same fault, signal frame and return, with no host, no
// filter and none of the loader's copying between the x86_64 frame and an
// i386 one.
#include "signal_abi.h"
#include "linux_i386.h"

namespace {

enum : long { sys_sigaltstack = 186 };
constexpr int sigsegv = 11;

alignas(16) char signal_stack[16384];

}  // namespace

extern "C" {
unsigned trap_write_too;
void trap_handler64();
void trap_restorer64();
long trap_sigaction64(long signal, const signal_abi::KernelSigaction64 *action);
}

// The handler and restorer run in 64-bit mode: rdi the signal, rsi its
// siginfo, rdx its ucontext, whose saved rip lies 168 bytes in.
// trap_sigaction64 makes its call through a far call to Linux's 64-bit code
// segment (0x33), as the loader's gates are entered.
asm(".text\n"
    ".code64\n"
    "trap_handler64:\n"
    "  movq %rdx, %r12\n"
    "  cmpl $0, trap_write_too(%rip)\n"
    "  je 1f\n"
    "  movl $1, %eax\n"  // write(1, "+", 1)
    "  movl $1, %edi\n"
    "  leaq trap_plus(%rip), %rsi\n"
    "  movl $1, %edx\n"
    "  syscall\n"
    "1:\n"
    "  addq $2, 168(%r12)\n"
    "  ret\n"
    "trap_restorer64:\n"
    "  movl $15, %eax\n"  // rt_sigreturn
    "  syscall\n"
    "trap_sigaction64_gate:\n"
    "  movl %esp, %esp\n"  // the upper half is undefined after the switch
    "  movl %ebx, %edi\n"
    "  movl %ecx, %esi\n"
    "  xorl %edx, %edx\n"
    "  movl $8, %r10d\n"
    "  movl $13, %eax\n"  // rt_sigaction
    "  syscall\n"
    "  lretl\n"
    ".code32\n"
    "trap_sigaction64:\n"  // keeps the registers cdecl keeps: the gate takes ebx, esi and edi
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 16(%esp), %ebx\n"
    "  movl 20(%esp), %ecx\n"
    "  lcall $0x33, $trap_sigaction64_gate\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  ret\n"
    "trap_plus: .ascii \"+\"\n");

LINUX_I386_ENTRY {
  const char *const *words = reinterpret_cast<char **>(stack + 1);
  const long argc = stack[0];
  const char *count_text = argc > 1 ? words[argc - 1] : "0";
  trap_write_too = argc > 2 && words[1][0] == 'w';
  unsigned count = 0;
  while (*count_text >= '0' && *count_text <= '9') count = count * 10 + static_cast<unsigned>(*count_text++ - '0');

  using namespace signal_abi;
  struct {
    void *base;
    int flags;
    unsigned long size;
  } alternate{signal_stack, 0, sizeof signal_stack};  // i386's stack_t: sigaltstack is made as an i386 call
  const KernelSigaction64 action{reinterpret_cast<unsigned>(trap_handler64),
                                 0,
                                 sa_siginfo | sa_restorer | sa_onstack | sa_nodefer,
                                 0,
                                 reinterpret_cast<unsigned>(trap_restorer64),
                                 0,
                                 0,
                                 0};
  if (linux_i386::call(sys_sigaltstack, reinterpret_cast<long>(&alternate)) != 0 ||
      trap_sigaction64(sigsegv, &action) != 0)
    linux_i386::exit(1);
  for (unsigned i = 0; i < count; ++i) asm volatile("int $0x30" ::: "memory");
  linux_i386::exit(0);
}
