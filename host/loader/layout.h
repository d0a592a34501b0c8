// Where the loader's gates lie and what its messages to the host mean.  The
// loader's linker script and assembly put the gates at these addresses; the
// host's seccomp filter lets Linux calls through only from them.
#pragma once

// Above user memory (user images lie below 3 GiB), far below the stack.
#define VORLAN_LOADER_BASE 0xE0000000
#define VORLAN_LOADER_PAGE 0x1000
// The loader's signal stack, on which its setup also runs: 16 bytes short of
// four pages, for the variables above it in its top page.
#define VORLAN_LOADER_SIGNAL_STACK_SIZE (16384 - 16)

// The setup gate, a 64-bit gate (see below) at the start of a page of its
// own just below the loader's code, mapped from the loader's file.  Once the
// loader has unmapped the page, no code can make a call that returns there.
// (In one mapping with the code, which Linux's first fault maps whole.)
#define VORLAN_LOADER_GATE_PAGE VORLAN_LOADER_BASE
// The loader's code and read-only data: one page, with nothing mapped on
// either side once the program runs (its writable memory lies further up).
#define VORLAN_LOADER_CODE (VORLAN_LOADER_BASE + VORLAN_LOADER_PAGE)
#define VORLAN_LOADER_CODE_END (VORLAN_LOADER_CODE + VORLAN_LOADER_PAGE)
// The signal restorer, first in the code: movl $NR_rt_sigreturn, %eax;
// syscall, run in 64-bit mode, as the trap handler's frames are x86_64 ones
// (see gates.S).
#define VORLAN_LOADER_RESTORER VORLAN_LOADER_CODE
#define VORLAN_LOADER_RESTORER_RETURN (VORLAN_LOADER_RESTORER + 7)
// A 64-bit gate is entered by a far call to Linux's 64-bit user code segment
// (lcall $VORLAN_USER_CODE64, $GATE) with an x86_64 call number in eax and
// its arguments in ebx, ecx, edx, esi, edi and ebp, as an i386 call takes
// them; it answers in eax and keeps every other register, as int $0x80 does.
// Such a call took a third of an int $0x80's time where it was measured
// (see the README's "Benchmarks").  Its syscall ends this many bytes into it:
#define VORLAN_USER_CODE64 0x33
// Linux's i386 user code segment, which the trap handler's entry far-calls.
#define VORLAN_USER_CODE32 0x23
#define VORLAN_LOADER_GATE64_SIZE 40
#define VORLAN_LOADER_GATE64_SYSCALL_END 30
#define VORLAN_LOADER_SETUP64_GATE VORLAN_LOADER_GATE_PAGE
#define VORLAN_LOADER_SETUP64_RETURN (VORLAN_LOADER_SETUP64_GATE + VORLAN_LOADER_GATE64_SYSCALL_END)
// The notify gate, a 64-bit gate right after the restorer.
#define VORLAN_LOADER_NOTIFY_GATE VORLAN_LOADER_RESTORER_RETURN
#define VORLAN_LOADER_NOTIFY_RETURN (VORLAN_LOADER_NOTIFY_GATE + VORLAN_LOADER_GATE64_SYSCALL_END)
// The console gate, a 64-bit gate right after it: write(1, ...) when the
// host lets processes put their writes on the console themselves.
#define VORLAN_LOADER_CONSOLE_GATE (VORLAN_LOADER_NOTIFY_GATE + VORLAN_LOADER_GATE64_SIZE)
#define VORLAN_LOADER_CONSOLE_RETURN (VORLAN_LOADER_CONSOLE_GATE + VORLAN_LOADER_GATE64_SYSCALL_END)
// The exit gate, a 64-bit gate right after it: exit_group with a status
// that Linux keeps whole, when the host lets processes end themselves.
#define VORLAN_LOADER_EXIT_GATE (VORLAN_LOADER_CONSOLE_GATE + VORLAN_LOADER_GATE64_SIZE)
#define VORLAN_LOADER_EXIT_RETURN (VORLAN_LOADER_EXIT_GATE + VORLAN_LOADER_GATE64_SYSCALL_END)
// The unmap gate, a 64-bit gate right after it: the setup gate's page's
// own unmapping, whose call cannot return into that page.
#define VORLAN_LOADER_UNMAP_GATE (VORLAN_LOADER_EXIT_GATE + VORLAN_LOADER_GATE64_SIZE)
#define VORLAN_LOADER_UNMAP_RETURN (VORLAN_LOADER_UNMAP_GATE + VORLAN_LOADER_GATE64_SYSCALL_END)
// Right after the unmap gate, four entries of the stub that serves
// a kernel call without its fault: the host rewrites each of the library's
// call sites, int $0x30; addl $K, %esp, into a call of entry K/4 - 1.
#define VORLAN_LOADER_FAST_CALLS (VORLAN_LOADER_UNMAP_GATE + VORLAN_LOADER_GATE64_SIZE)

// A write to handle 1 of at most this many bytes, whose first and last bytes
// are readable, the trap handler puts on the console itself when the host
// lets it: Linux writes that many bytes to a pipe, a file or a terminal in
// one piece.  The service number is lib/syscall-nr.h's SYS_WRITE.
#define VORLAN_WRITE_SERVICE 9
#define VORLAN_DIRECT_WRITE_MOST 4096

// An exit with a status of at most this much (Linux keeps the low 8 bits of
// a status) the trap handler makes itself, when the host allows it: the
// host reads the status from the process's death.  The service number is
// lib/syscall-nr.h's SYS_EXIT.
#define VORLAN_EXIT_SERVICE 1
#define VORLAN_DIRECT_EXIT_MOST 255

// The signals the loader's trap handler takes, and so the only ones a user
// process leaves open (Linux numbers them alike for i386 and x86_64):
// SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV.
#define VORLAN_FAULT_SIGNALS 4, 5, 7, 8, 11

// The call number of a message to the host, made through the notify gate;
// no Linux call has it.
#define VORLAN_NOTIFY_NR 0x7e5

// The first word of a message (ebx) says what it is:
// - a fault's signal number: ecx points at its siginfo, edx at its ucontext;
// - VORLAN_NOTIFY_CALL plus, times VORLAN_NOTIFY_WORDS_READ, how many words
//   of the kernel call frame (0-4) could be read: ecx points at the
//   ucontext, edx, esi, edi and ebp hold the words.  The answer goes into eax;
// - VORLAN_NOTIFY_FAILED, from the loader: ecx says what failed, edx the errno.
// - VORLAN_NOTIFY_CONSOLE_FAILED, when writing the console itself failed
//   after part of a write went out: ecx holds the errno, edx the bytes out;
//   the answer is ignored.  (With nothing out, the call goes to the host.)
// - VORLAN_NOTIFY_READY, from the loader of a process that a debugger is to
//   take before its first instruction: ecx holds the program's entry.  The
//   host answers once the debugger has it; the answer is ignored.
#define VORLAN_NOTIFY_CALL 0x100
#define VORLAN_NOTIFY_WORDS_READ 0x10000
#define VORLAN_NOTIFY_FAILED 0x101
#define VORLAN_NOTIFY_CONSOLE_FAILED 0x102
#define VORLAN_NOTIFY_READY 0x103

// What failed, for VORLAN_NOTIFY_FAILED.
#define VORLAN_LOAD_STEP_PLAN 1
#define VORLAN_LOAD_STEP_MAP 2
#define VORLAN_LOAD_STEP_SIGNALS 3
#define VORLAN_LOAD_STEP_SETUP 4  // closing the image, naming the process, unmapping the setup gate

// Linux call numbers the gates let through, all x86_64 ones: no i386 call
// passes.  prctl passes only as PR_SET_NAME.
#define VORLAN_X86_64_WRITE 1
#define VORLAN_X86_64_CLOSE 3
#define VORLAN_X86_64_MMAP 9
#define VORLAN_X86_64_MPROTECT 10
#define VORLAN_X86_64_MUNMAP 11
#define VORLAN_X86_64_RT_SIGACTION 13
#define VORLAN_X86_64_RT_SIGRETURN 15
#define VORLAN_X86_64_SIGALTSTACK 131
#define VORLAN_X86_64_PRCTL 157
#define VORLAN_X86_64_EXIT_GROUP 231
#define VORLAN_PR_SET_NAME 15

// Offsets in the i386 ucontext of the registers: a trap message carries
// eip and eax, the handler reads esp, and a rewritten call's stub keeps
// them all there, as a fault's would be kept.
#define VORLAN_UC_EDI 36
#define VORLAN_UC_ESI 40
#define VORLAN_UC_EBP 44
#define VORLAN_UC_ESP 48
#define VORLAN_UC_EBX 52
#define VORLAN_UC_EDX 56
#define VORLAN_UC_ECX 60
#define VORLAN_UC_EAX 64
#define VORLAN_UC_EIP 76
#define VORLAN_UC_EFL 84
// The part of a ucontext a stub lays out: everything up to cr2.
#define VORLAN_UC_SIZE 112
