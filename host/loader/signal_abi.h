// Linux's signal ABI as the loader takes it: a handler on a signal stack of
// its own, given the signal's details, returning through a restorer of its
// own.  The loader makes these calls as x86_64 ones, so each structure is
// x86_64's, in 32-bit halves.  Freestanding: no C library's headers.
#pragma once

namespace signal_abi {

constexpr unsigned int sa_siginfo = 0x4, sa_restorer = 0x04000000, sa_onstack = 0x08000000, sa_nodefer = 0x40000000;

// rt_sigaction's struct sigaction (the kernel's, not the C library's).
struct KernelSigaction64 {
  unsigned int handler, handler_high;
  unsigned int flags, flags_high;
  unsigned int restorer, restorer_high;
  unsigned int mask, mask_high;
};

// sigaltstack's stack_t.
struct SignalStack64 {
  unsigned int base, base_high;
  int flags, padding;
  unsigned int size, size_high;
};

}  // namespace signal_abi
