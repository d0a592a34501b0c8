// The loader's only ways into Linux, each at the address the host's filter
// expects (see layout.h), and the trap handler that turns a fault into a
// message to the host.
#include "layout.h"

        .code32

// First in the loader's code, in this order.
        .section .text.gates, "ax"
vorlan_gates:
        ret                             // where i386 setup calls return
        .globl  vorlan_restorer
vorlan_restorer:
        movl    $VORLAN_I386_RT_SIGRETURN, %eax
        int     $0x80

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
        expect_at vorlan_notify_gate, vorlan_gates, (VORLAN_LOADER_NOTIFY_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_notify_gate_return, vorlan_notify_gate, (VORLAN_LOADER_GATE64_SYSCALL_END)
        expect_at vorlan_console_gate, vorlan_gates, (VORLAN_LOADER_CONSOLE_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_exit_gate, vorlan_gates, (VORLAN_LOADER_EXIT_GATE - VORLAN_LOADER_CODE)
        expect_at vorlan_fast_calls, vorlan_gates, (VORLAN_LOADER_FAST_CALLS - VORLAN_LOADER_CODE)

// The setup gates' page, which the loader unmaps before the program runs:
// the 64-bit setup gate at its start, and int $0x80 in its last two bytes,
// returning to the first byte of the code, the ret above.  It comes from the
// loader's file, as its code does: nothing is written into it.
        .section .gate, "ax"
vorlan_setup_gates:
        gate64  vorlan_setup64_gate
        expect_at vorlan_setup64_gate_return, vorlan_setup64_gate, (VORLAN_LOADER_GATE64_SYSCALL_END)
        // The linker script checks that this fills the page exactly.
        .org    VORLAN_LOADER_SETUP_GATE - VORLAN_LOADER_GATE_PAGE
        int     $0x80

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

// long vorlan_setup_call_i386(long number, long a, long b, long c, long d, long e, long f)
        .globl  vorlan_setup_call_i386
vorlan_setup_call_i386:
        call_through call, VORLAN_LOADER_SETUP_GATE

// long vorlan_notify(long number, long kind, long a, long b, long c, long d, long e)
        .globl  vorlan_notify
vorlan_notify:
        call_through lcall, $VORLAN_USER_CODE64, $vorlan_notify_gate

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
        ret                             // to vorlan_restorer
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
