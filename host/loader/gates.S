// The loader's only ways into Linux, each at the address the host's filter
// expects (see layout.h), and the trap handler that turns a fault into a
// message to the host.
#include "layout.h"

        .code32

// First in the loader's code, in this order.
        .section .text.gates, "ax"
vorlan_gates:
// Where the trap handler's entry returns, in 64-bit mode (its frames are
// x86_64 ones: see vorlan_trap_entry).
        .globl  vorlan_restorer
vorlan_restorer:
        .code64
        movl    $VORLAN_X86_64_RT_SIGRETURN, %eax
        syscall
vorlan_restorer_return:
        .code32

// A 64-bit gate (see layout.h): the i386 call's registers become an x86_64
// call's, each zero-extended, as the upper halves are undefined after the
// switch.  esi and edi (which take the first two arguments) and ecx (which
// syscall clobbers) wait in registers that i386 code cannot see.
.macro  gate64 name
\name:
        .code64
        movl    %esp, %esp
        movl    %esi, %r12d
        movl    %edi, %r13d
        movl    %ecx, %r14d
        movl    %esi, %r10d
        movl    %edi, %r8d
        movl    %ebp, %r9d
        movl    %ebx, %edi
        movl    %ecx, %esi
        movl    %edx, %edx
        movl    %eax, %eax
        syscall
\name\()_return:
        movl    %r12d, %esi
        movl    %r13d, %edi
        movl    %r14d, %ecx
        lretl
        .code32
.endm

// Stops the assembly unless LABEL lies OFFSET bytes after FROM, as layout.h
// says, since the host's filter expects it there.
.macro  expect_at label, from, offset
        .if     \label - \from != \offset
        .error  "\label is not where layout.h says"
        .endif
.endm

        gate64  vorlan_notify_gate
        gate64  vorlan_console_gate
        gate64  vorlan_exit_gate
        gate64  vorlan_unmap_gate

// A kernel call site of the library's, rewritten in the host's copy of the
// image: `call vorlan_fast_calls + K/4 - 1` in place of `int $0x30;
// addl $K, %esp` (five bytes each).  The stub hands the trap handler, on
// the signal stack, the context the trap's fault would have given it (eip
// at the call), and takes the program back from it as rt_sigreturn would:
// the call costs no fault.  Only the four entries tell the frames apart.
        .set    fast_top, vorlan_signal_stack + VORLAN_LOADER_SIGNAL_STACK_SIZE
        .set    fast_info, 12           // in the stub's frame: the handler's three arguments,
        .set    fast_context, 28        // a siginfo, a ucontext,
        .set    fast_flags, fast_context + VORLAN_UC_SIZE  // the program's eflags
        .set    fast_esp, fast_flags + 4                   // and esp, at fast_top - 4
        .set    fast_frame, fast_top - 4 - fast_esp
        .globl  vorlan_fast_calls
vorlan_fast_calls:
        nop
        nop
        nop
        nop
        movl    %esp, fast_top - 4
        movl    $(fast_top - 4), %esp
        pushfl
        subl    $fast_flags, %esp
        movl    %eax, fast_context + VORLAN_UC_EAX(%esp)
        movl    %ebx, fast_context + VORLAN_UC_EBX(%esp)
        movl    %ecx, fast_context + VORLAN_UC_ECX(%esp)
        movl    %edx, fast_context + VORLAN_UC_EDX(%esp)
        movl    %esi, fast_context + VORLAN_UC_ESI(%esp)
        movl    %edi, fast_context + VORLAN_UC_EDI(%esp)
        movl    %ebp, fast_context + VORLAN_UC_EBP(%esp)
        movl    fast_flags(%esp), %eax
        movl    %eax, fast_context + VORLAN_UC_EFL(%esp)
        movl    fast_esp(%esp), %eax    // at the return address
        movl    (%eax), %ecx
        subl    $5, %ecx                // the call itself, where the trap stood
        movl    %ecx, fast_context + VORLAN_UC_EIP(%esp)
        addl    $4, %eax
        movl    %eax, fast_context + VORLAN_UC_ESP(%esp)
        movl    $11, fast_info(%esp)    // SIGSEGV, errno 0, SI_KERNEL: the trap's own
        movl    $0, fast_info + 4(%esp)
        movl    $0x80, fast_info + 8(%esp)
        movl    $0, fast_info + 12(%esp)
        movl    $11, (%esp)
        leal    fast_info(%esp), %eax
        movl    %eax, 4(%esp)
        leal    fast_context(%esp), %eax
        movl    %eax, 8(%esp)
        cld                             // as Linux enters a handler
        call    vorlan_trap_handler
        movl    fast_context + VORLAN_UC_EIP(%esp), %eax
        movl    %eax, fast_esp(%esp)    // where the program goes on
        movl    fast_context + VORLAN_UC_EFL(%esp), %eax
        movl    %eax, fast_flags(%esp)
        movl    fast_context + VORLAN_UC_EBX(%esp), %ebx
        movl    fast_context + VORLAN_UC_ECX(%esp), %ecx
        movl    fast_context + VORLAN_UC_EDX(%esp), %edx
        movl    fast_context + VORLAN_UC_ESI(%esp), %esi
        movl    fast_context + VORLAN_UC_EDI(%esp), %edi
        movl    fast_context + VORLAN_UC_EBP(%esp), %ebp
        addl    $fast_flags, %esp
        popfl
        movl    fast_frame + fast_context + VORLAN_UC_EAX, %eax
        movl    fast_frame + fast_context + VORLAN_UC_ESP, %esp
        jmp     *fast_top - 4

        expect_at vorlan_restorer, vorlan_gates, (VORLAN_LOADER_RESTORER - VORLAN_LOADER_CODE)
        expect_at vorlan_restorer_return, vorlan_gates, (VORLAN_LOADER_RESTORER_RETURN - VORLAN_LOADER_CODE)
        expect_at vorlan_notify_gate, vorlan_gates, (VORLAN_LOADER_NOTIFY_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_notify_gate_return, vorlan_notify_gate, (VORLAN_LOADER_GATE64_SYSCALL_END)
        expect_at vorlan_console_gate, vorlan_gates, (VORLAN_LOADER_CONSOLE_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_exit_gate, vorlan_gates, (VORLAN_LOADER_EXIT_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_unmap_gate, vorlan_gates, (VORLAN_LOADER_UNMAP_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_unmap_gate_return, vorlan_unmap_gate, (VORLAN_LOADER_GATE64_SYSCALL_END)
        expect_at vorlan_fast_calls, vorlan_gates, (VORLAN_LOADER_FAST_CALLS - VORLAN_LOADER_CODE)

// The setup gate's page, which the loader unmaps before the program runs:
// the 64-bit setup gate at its start.  It comes from the loader's file, as
// its code does: nothing is written into it.
        .section .gate, "ax"
vorlan_setup_gates:
        gate64  vorlan_setup64_gate
        expect_at vorlan_setup64_gate_return, vorlan_setup64_gate, (VORLAN_LOADER_GATE64_SYSCALL_END)
        // The linker script checks that this fills the page exactly.
        .org    VORLAN_LOADER_PAGE

        .text
// Loads the seven cdecl arguments (number, then six) into eax, ebx, ecx,
// edx, esi, edi and ebp, calls GATE (by CALL: call, or lcall with the 64-bit
// code segment) and answers what the call answered.
.macro  call_through call, gate:vararg
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        movl    8(%ebp), %eax
        movl    12(%ebp), %ebx
        movl    16(%ebp), %ecx
        movl    20(%ebp), %edx
        movl    24(%ebp), %esi
        movl    28(%ebp), %edi
        movl    32(%ebp), %ebp
        \call   \gate
        popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
.endm

// long vorlan_setup_call(long number, long a, long b, long c, long d, long e, long f):
// an x86_64 call.
        .globl  vorlan_setup_call
vorlan_setup_call:
        call_through lcall, $VORLAN_USER_CODE64, $VORLAN_LOADER_SETUP64_GATE

// long vorlan_unmap_setup_gate(long number, long a, long b, long c, long d, long e, long f):
// munmap of the setup gate's page.
        .globl  vorlan_unmap_setup_gate
vorlan_unmap_setup_gate:
        call_through lcall, $VORLAN_USER_CODE64, $vorlan_unmap_gate

// long vorlan_notify(long number, long kind, long a, long b, long c, long d, long e)
        .globl  vorlan_notify
vorlan_notify:
        call_through lcall, $VORLAN_USER_CODE64, $vorlan_notify_gate

// Where Linux enters the handler of every fault signal, in 64-bit mode: the
// handlers are registered by x86_64 calls, as the filter lets no i386 one
// through (an int $0x80 enters Linux far more slowly, some 2 us here, five
// of them in each process's start).  So Linux gives an x86_64 frame, on the
// signal stack: rdi the signal, rsi its siginfo, rdx its ucontext, and at
// rsp the restorer.  The entry lays out the
// i386 siginfo and ucontext that the handler reads (and the host, through
// the handler's messages) below it, calls the handler in 32-bit mode, and
// copies back the registers, as the i386 frame's rt_sigreturn would restore
// them.  A fault in the handler's probes comes back here with a frame of its
// own.
        .set    sc64, 40                // the x86_64 ucontext's sigcontext
        .set    sc64_di, sc64 + 64
        .set    sc64_si, sc64 + 72
        .set    sc64_bp, sc64 + 80
        .set    sc64_bx, sc64 + 88
        .set    sc64_dx, sc64 + 96
        .set    sc64_ax, sc64 + 104
        .set    sc64_cx, sc64 + 112
        .set    sc64_sp, sc64 + 120
        .set    sc64_ip, sc64 + 128
        .set    sc64_flags, sc64 + 136
        .set    sc64_cs, sc64 + 144     // then gs, fs and ss, two bytes each
        .set    sc64_err, sc64 + 152
        .set    sc64_trapno, sc64 + 160
        .set    sc64_oldmask, sc64 + 168
        .set    sc64_cr2, sc64 + 176
        .set    uc64_sigmask, sc64 + 256
        .set    info64_address, 16      // si_addr, after signo, errno and code
        .set    uc32_gs, 20             // the i386 ucontext's, besides layout.h's
        .set    uc32_fs, 24
        .set    uc32_es, 28
        .set    uc32_ds, 32
        .set    uc32_trapno, 68
        .set    uc32_err, 72
        .set    uc32_cs, 80
        .set    uc32_sp_at_signal, 88
        .set    uc32_ss, 92
        .set    uc32_fpstate, 96
        .set    uc32_oldmask, 100
        .set    uc32_cr2, 104
        .set    uc32_sigmask, 108
        .set    entry_info, 0           // in the entry's frame: the i386 siginfo,
        .set    entry_context, 16       // the i386 ucontext,
        .set    entry_uc64, entry_context + VORLAN_UC_SIZE  // and the x86_64 one's address
        .set    entry_frame, entry_uc64 + 8

// Copies the 32-bit word at FROM(%rdx), x86_64's, to TO(%rsp), i386's.
.macro  to_i386 from, to
        movl    \from(%rdx), %eax
        movl    %eax, entry_context + \to(%rsp)
.endm
// Copies the i386 register at FROM(%rsp) back, zero-extended, to TO(%rdx).
.macro  to_x86_64 from, to
        movl    entry_context + \from(%rsp), %eax
        movq    %rax, \to(%rdx)
.endm

        .globl  vorlan_trap_entry
vorlan_trap_entry:
        .code64
        subq    $entry_frame, %rsp
        movq    %rdx, entry_uc64(%rsp)
        movl    0(%rsi), %eax           // signo, errno, code; the address
        movl    %eax, entry_info(%rsp)
        movl    4(%rsi), %eax
        movl    %eax, entry_info + 4(%rsp)
        movl    8(%rsi), %eax
        movl    %eax, entry_info + 8(%rsp)
        movl    info64_address(%rsi), %eax
        movl    %eax, entry_info + 12(%rsp)
        movq    $0, entry_context(%rsp) // uc_flags, uc_link: none
        movq    $0, entry_context + 8(%rsp)   // the signal stack's, as no reader needs it
        movq    $0, entry_context + 16(%rsp)
        movzwl  sc64_cs + 2(%rdx), %eax
        movl    %eax, entry_context + uc32_gs(%rsp)
        movzwl  sc64_cs + 4(%rdx), %eax
        movl    %eax, entry_context + uc32_fs(%rsp)
        movl    %es, %eax               // as they are: Linux changes neither
        movl    %eax, entry_context + uc32_es(%rsp)
        movl    %ds, %eax
        movl    %eax, entry_context + uc32_ds(%rsp)
        to_i386 sc64_di, VORLAN_UC_EDI
        to_i386 sc64_si, VORLAN_UC_ESI
        to_i386 sc64_bp, VORLAN_UC_EBP
        to_i386 sc64_sp, VORLAN_UC_ESP
        to_i386 sc64_bx, VORLAN_UC_EBX
        to_i386 sc64_dx, VORLAN_UC_EDX
        to_i386 sc64_cx, VORLAN_UC_ECX
        to_i386 sc64_ax, VORLAN_UC_EAX
        to_i386 sc64_trapno, uc32_trapno
        to_i386 sc64_err, uc32_err
        to_i386 sc64_ip, VORLAN_UC_EIP
        movzwl  sc64_cs(%rdx), %eax
        movl    %eax, entry_context + uc32_cs(%rsp)
        to_i386 sc64_flags, VORLAN_UC_EFL
        to_i386 sc64_sp, uc32_sp_at_signal
        movzwl  sc64_cs + 6(%rdx), %eax
        movl    %eax, entry_context + uc32_ss(%rsp)
        movl    $0, entry_context + uc32_fpstate(%rsp)  // none to read
        to_i386 sc64_oldmask, uc32_oldmask
        to_i386 sc64_cr2, uc32_cr2
        to_i386 uc64_sigmask, uc32_sigmask      // its low half: the part laid out
        movl    %edi, %ebx              // the handler's arguments
        leal    entry_info(%rsp), %ecx
        leal    entry_context(%rsp), %edx
        lcall   *trap_handler_far(%rip)
        movq    entry_uc64(%rsp), %rdx
        to_x86_64 VORLAN_UC_EDI, sc64_di
        to_x86_64 VORLAN_UC_ESI, sc64_si
        to_x86_64 VORLAN_UC_EBP, sc64_bp
        to_x86_64 VORLAN_UC_ESP, sc64_sp
        to_x86_64 VORLAN_UC_EBX, sc64_bx
        to_x86_64 VORLAN_UC_EDX, sc64_dx
        to_x86_64 VORLAN_UC_ECX, sc64_cx
        to_x86_64 VORLAN_UC_EAX, sc64_ax
        to_x86_64 VORLAN_UC_EIP, sc64_ip
        to_x86_64 VORLAN_UC_EFL, sc64_flags
        addq    $entry_frame, %rsp
        ret                             // to vorlan_restorer
trap_handler_far:
        .long   trap_handler32
        .word   VORLAN_USER_CODE32
        .code32
// The handler, called in 32-bit mode with its arguments in ebx, ecx and edx.
trap_handler32:
        pushl   %edx
        pushl   %ecx
        pushl   %ebx
        call    vorlan_trap_handler
        addl    $12, %esp
        lretl

// The handler of every fault signal: void (int sig, siginfo *info, ucontext *uc).
// A kernel call (SIGSEGV from the general protection fault of int $0x30)
// goes to the host with its frame's words; the host's answer becomes eax,
// and eip moves past the two-byte trap.  A call site rewritten into a call
// of vorlan_fast_calls comes here through that stub, or as the SIGSEGV or
// SIGBUS of the call's push; it is served the same, and eip and esp move
// as past the trap and its addl.  A small write to handle 1 it puts
// on the console itself, when the host allows (vorlan_direct_console), and
// an exit with a small status it makes itself (vorlan_direct_exit).  Any
// other fault goes to the host with where its details lie, and the host ends
// the process.
//
// The handler reads user memory only in its probes.  It runs with
// SA_NODEFER, so a fault on a probe comes back here, which resumes the
// interrupted handler past its probes: after the frame's probes with eax
// saying how many passed, after the write buffer's by sending the call to
// the host, which finds the buffer unreadable.
        .globl  vorlan_trap_handler
vorlan_trap_handler:
        pushl   %ebp
        movl    %esp, %ebp
        movl    8(%ebp), %ebx
        movl    12(%ebp), %ecx
        movl    16(%ebp), %edx
        movl    VORLAN_UC_EIP(%edx), %eax
        cmpl    $.Lprobes, %eax
        jb      2f
        cmpl    $.Lprobed, %eax
        jae     1f
        movl    $.Lprobed, VORLAN_UC_EIP(%edx)
        popl    %ebp
        ret
1:      cmpl    $.Lbuffer_probes, %eax
        jb      2f
        cmpl    $.Lbuffer_probed, %eax
        jae     2f
        movl    $.Lsend_call, VORLAN_UC_EIP(%edx)
        popl    %ebp
        ret
2:      cmpl    $11, %ebx               // SIGSEGV
        je      3f
        cmpl    $7, %ebx                // SIGBUS
        jne     .Lfault
3:      movl    VORLAN_UC_EIP(%edx), %esi
        movl    VORLAN_UC_ESP(%edx), %edi
        movl    8(%ecx), %edx           // si_code
        subl    $24, %esp               // the frame's words, as read; how far eip and esp move
        movl    $2, 16(%esp)
        movl    $0, 20(%esp)
        xorl    %eax, %eax              // probes passed
.Lprobes:
        movzwl  (%esi), %ecx
        cmpl    $0x30cd, %ecx           // int $0x30
        jne     .Lrewritten_call
        cmpl    $11, %ebx
        jne     .Lnot_call
        cmpl    $0x80, %edx             // si_code SI_KERNEL: a general protection fault
        jne     .Lnot_call
        jmp     .Lcall_found
.Lrewritten_call:
        cmpb    $0xe8, %cl              // call rel32
        jne     .Lnot_call
        movl    1(%esi), %ecx
        leal    5(%esi,%ecx), %ecx
        subl    $vorlan_fast_calls, %ecx
        cmpl    $4, %ecx                // one of the four entries: frames of 4 to 16 bytes
        jae     .Lnot_call
        leal    4(,%ecx,4), %ecx
        movl    %ecx, 20(%esp)
        movl    $5, 16(%esp)
.Lcall_found:
        incl    %eax
        movl    (%edi), %ecx
        movl    %ecx, (%esp)
        incl    %eax
        // A word that would lie past the top of the address space is not there.
        cmpl    $0xfffffff8, %edi
        ja      .Lprobed
        movl    4(%edi), %ecx
        movl    %ecx, 4(%esp)
        incl    %eax
        cmpl    $0xfffffff4, %edi
        ja      .Lprobed
        movl    8(%edi), %ecx
        movl    %ecx, 8(%esp)
        incl    %eax
        cmpl    $0xfffffff0, %edi
        ja      .Lprobed
        movl    12(%edi), %ecx
        movl    %ecx, 12(%esp)
        incl    %eax
.Lprobed:
        testl   %eax, %eax              // the instruction itself was unreadable
        jz      .Lnot_call
        // exit(status) with its status read, if the host lets it end itself.
        cmpl    $0, vorlan_direct_exit
        je      1f
        cmpl    $2, %eax
        jb      1f
        cmpl    $VORLAN_EXIT_SERVICE, (%esp)
        jne     1f
        movl    4(%esp), %ebx
        cmpl    $VORLAN_DIRECT_EXIT_MOST, %ebx
        ja      1f
        movl    $VORLAN_X86_64_EXIT_GROUP, %eax
        lcall   $VORLAN_USER_CODE64, $vorlan_exit_gate
        ud2                             // exit_group does not return
1:
        // write(1, buffer, size) with its whole frame read, if the console is ours.
        cmpl    $0, vorlan_direct_console
        je      .Lsend_call
        cmpl    $5, %eax
        jne     .Lsend_call
        cmpl    $VORLAN_WRITE_SERVICE, (%esp)
        jne     .Lsend_call
        cmpl    $1, 4(%esp)
        jne     .Lsend_call
        movl    12(%esp), %edx          // size
        cmpl    $VORLAN_DIRECT_WRITE_MOST, %edx
        ja      .Lsend_call
        testl   %edx, %edx
        jz      .Lanswer_size
        movl    8(%esp), %ecx           // buffer
        leal    -1(%ecx,%edx), %edi     // its last byte, unless it wraps
        cmpl    %ecx, %edi
        jb      .Lsend_call
.Lbuffer_probes:
        movb    (%ecx), %bl
        movb    (%edi), %bl
.Lbuffer_probed:
1:      movl    $VORLAN_X86_64_WRITE, %eax
        movl    $1, %ebx
        lcall   $VORLAN_USER_CODE64, $vorlan_console_gate
        cmpl    $0xfffff000, %eax       // -errno
        ja      .Lconsole_failed
        testl   %eax, %eax
        jz      .Lconsole_stuck
        addl    %eax, %ecx
        subl    %eax, %edx
        jnz     1b
.Lanswer_size:
        movl    12(%esp), %eax          // as the host answers: the whole size
        jmp     .Lanswer
.Lconsole_stuck:
        movl    $-5, %eax               // EIO
.Lconsole_failed:
        // With nothing out yet, the host serves the call itself and tells
        // what is true (an unreadable buffer, a failed console); otherwise
        // it hears the errno and the bytes out, which are the answer.
        cmpl    12(%esp), %edx
        jne     2f
        movl    $5, %eax                // the frame's probes, all passed
        jmp     .Lsend_call
2:      negl    %eax
        movl    %eax, %ecx              // errno
        movl    12(%esp), %eax
        subl    %edx, %eax
        movl    %eax, %edx              // bytes out
        movl    $VORLAN_NOTIFY_CONSOLE_FAILED, %ebx
        movl    $VORLAN_NOTIFY_NR, %eax
        lcall   $VORLAN_USER_CODE64, $vorlan_notify_gate
        movl    %edx, %eax
        jmp     .Lanswer
.Lsend_call:
        decl    %eax
        shll    $16, %eax               // times VORLAN_NOTIFY_WORDS_READ
        leal    VORLAN_NOTIFY_CALL(%eax), %ebx
        movl    16(%ebp), %ecx
        movl    (%esp), %edx
        movl    4(%esp), %esi
        movl    8(%esp), %edi
        movl    12(%esp), %eax
        pushl   %ebp
        movl    %eax, %ebp
        movl    $VORLAN_NOTIFY_NR, %eax
        lcall   $VORLAN_USER_CODE64, $vorlan_notify_gate
        popl    %ebp
.Lanswer:
        movl    16(%ebp), %edx
        movl    %eax, VORLAN_UC_EAX(%edx)
        movl    16(%esp), %ecx
        addl    %ecx, VORLAN_UC_EIP(%edx)
        movl    20(%esp), %ecx
        addl    %ecx, VORLAN_UC_ESP(%edx)
        movl    %ebp, %esp
        popl    %ebp
        ret                             // to its caller: the entry, or the fast calls' stub
.Lnot_call:
        movl    8(%ebp), %ebx
        movl    12(%ebp), %ecx
        movl    16(%ebp), %edx
.Lfault:
        movl    $VORLAN_NOTIFY_NR, %eax
        lcall   $VORLAN_USER_CODE64, $vorlan_notify_gate      // the host ends the process here
        movl    %ebp, %esp
        popl    %ebp
        ret

// [[noreturn]] void vorlan_start_user(unsigned esp, unsigned entry): enters
// the program with every register but esp and eip zero, and clear flags.
        .globl  vorlan_start_user
vorlan_start_user:
        movl    4(%esp), %esi
        movl    8(%esp), %edi
        movl    %esi, %esp
        pushl   %edi
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        pushl   %eax
        popfl
        ret

// The loader's entry: the setup runs on the signal stack, so that all of
// Linux's stack below its initial esp is free for the program's entry image.
        .globl  _start
_start:
        movl    %esp, %eax
        movl    $(vorlan_signal_stack + VORLAN_LOADER_SIGNAL_STACK_SIZE), %esp
        xorl    %ebp, %ebp
        pushl   %eax
        call    vorlan_loader_main
        ud2

        .section .note.GNU-stack, "", @progbits
