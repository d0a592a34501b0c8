// Linux's i386 signal ABI as the loader takes it: a handler on a signal
// stack of its own, given the signal's details, returning through a
// restorer of its own.  Freestanding: no C library's headers.
#pragma once

namespace i386_signals {

constexpr unsigned long sa_siginfo = 0x4, sa_restorer = 0x04000000, sa_onstack = 0x08000000,
                        sa_nodefer = 0x40000000;

// rt_sigaction's struct sigaction (the kernel's, not the C library's).
struct KernelSigaction {
  void (*handler)();
  unsigned long flags;
  void (*restorer)();
  unsigned long mask[2];
};

// sigaltstack's stack_t.
struct SignalStack {
  void *base;
  int flags;
  unsigned long size;
};

// The same as an x86_64 call takes it (the loader makes that
// call as one), in 32-bit halves.
struct SignalStack64 {
  unsigned int base, base_high;
  int flags, padding;
  unsigned int size, size_high;
};

}  // namespace i386_signals
