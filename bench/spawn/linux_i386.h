// The few Linux i386 system calls that the native benchmark programs make,
// raw through int $0x80, so that they need no 32-bit C library.
#pragma once

namespace linux_i386 {

enum : long {
  sys_exit = 1,
  sys_fork = 2,
  sys_write = 4,
  sys_waitpid = 7,
  sys_execve = 11,
  sys_vfork = 190
};

inline long call(long number, long a = 0, long b = 0, long c = 0) {
  long answer;
  asm volatile("int $0x80" : "=a"(answer) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory", "cc");
  return answer;
}

[[noreturn]] inline void exit(int status) {
  for (;;) call(sys_exit, status);
}

inline long write(int fd, const char *text, unsigned long size) {
  return call(sys_write, fd, reinterpret_cast<long>(text), static_cast<long>(size));
}

inline unsigned long length(const char *text) {
  unsigned long n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace linux_i386

// The process starts at _start with argc, the argv pointers, a null, the
// environment pointers and a null on the stack; native_main gets a pointer
// to argc.
#define LINUX_I386_ENTRY                                                    \
  asm(".globl _start\n"                                                     \
      "_start:\n"                                                           \
      "  xorl %ebp, %ebp\n"                                                 \
      "  movl %esp, %eax\n"                                                 \
      "  andl $-16, %esp\n"                                                 \
      "  subl $12, %esp\n"                                                  \
      "  pushl %eax\n"                                                      \
      "  call native_main\n"                                                \
      "  hlt\n");                                                           \
  extern "C" [[noreturn]] void native_main(long *stack)
