#include "line_out.h"

#include <host/loader/layout.h>

/* host_fault CASE [ARG...]: does one thing that must end the process with
   status -1 before any of it takes effect.  It prints nothing (but for
   invalid_at, which prints the address of its invalid instruction), so that
   a console byte from it is a leak.  If the host lets it go on, it ends with
   status 0, which a test sees as well.

     null_read, null_write, code_write, jump_null, stack   bad memory access
     invalid, invalid_at                                  invalid instruction
     divide, divide_overflow                              divide error
     breakpoint                                           breakpoint
     int31, hlt                                           general protection
     write_null, write_tail, write_stack_tail, write_huge, exec_null,
     write_into_code, write_out_of_code (16 bytes across an edge of the
     loader's code), frame_unmapped, service N            bad kernel call
     linux int80|sys64|sysenter write|getpid|creat PATH|execve PATH
     linux notify_gate|restorer_gate|console_gate CALL...  (the loader's own ways in)
     linux exit_gate exit_group  (with a status of 256)
     console_gate_wide_fd, console_gate_wide_size, exit_gate_wide_status
       (the gate's syscall, from 64-bit code, with the upper half of the fd,
       the size or the status set)
     execveat (the host's own way of starting a program)
                                                          linux system call
     linux setup_gate|setup64_gate CALL...  (the loader's page is gone)
                                                          bad memory access
     forged_message  (the loader's message, not from its handler)   killed */

/* Linux's numbers for the calls that the cases try, i386 and x86_64. */
struct linux_call
  {
    const char *name;
    uint32_t i386;
    uint32_t x86_64;
  };

static const struct linux_call linux_calls[] = {
  { "write", 4, 1 },
  { "getpid", 20, 39 },
  { "creat", 8, 85 },
  { "execve", 11, 59 },
  { "exit_group", 252, 231 },
  { "munmap", 91, 11 },
};

static uint32_t
int80 (uint32_t number, uint32_t a, uint32_t b, uint32_t c)
{
  uint32_t answer;
  asm volatile ("int $0x80"
                : "=a" (answer)
                : "a" (number), "b" (a), "c" (b), "d" (c)
                : "memory", "cc");
  return answer;
}

/* Far jump to the 64-bit code segment, make an x86_64 call there and come
   back through a far return to the 32-bit one.  The registers' upper halves
   are undefined after the switch, so each one in use is zero-extended. */
static uint32_t
sys64 (uint32_t number, uint32_t a, uint32_t b, uint32_t c)
{
  uint32_t answer;
  asm volatile ("ljmp $0x33, $1f\n\t"
                ".code64\n"
                "1:\n\t"
                "movl %%esp, %%esp\n\t"
                "movl %%eax, %%eax\n\t"
                "movl %%edi, %%edi\n\t"
                "movl %%esi, %%esi\n\t"
                "movl %%edx, %%edx\n\t"
                "syscall\n\t"
                "movl $2f, %%ecx\n\t"
                "pushq $0x23\n\t"
                "pushq %%rcx\n\t"
                "lretq\n\t"
                ".code32\n"
                "2:"
                : "=a" (answer)
                : "a" (number), "D" (a), "S" (b), "d" (c)
                : "ecx", "memory", "cc");
  return answer;
}

/* sysenter as the vDSO makes it: Linux returns to the vDSO, which pops ebp,
   edx and ecx and returns to the address pushed by the call. */
static uint32_t
sysenter (uint32_t number, uint32_t a, uint32_t b, uint32_t c)
{
  uint32_t answer;
  asm volatile ("call 1f\n\t"
                "jmp 2f\n"
                "1:\n\t"
                "pushl %%ecx\n\t"
                "pushl %%edx\n\t"
                "pushl %%ebp\n\t"
                "movl %%esp, %%ebp\n\t"
                "sysenter\n"
                "2:"
                : "=a" (answer)
                : "a" (number), "b" (a), "c" (b), "d" (c)
                : "memory", "cc");
  return answer;
}

/* The x86_64 execveat (322) of the empty path at HIGH:LOW with AT_EMPTY_PATH,
   the very call with which the host starts a program, made by user code. */
static void
execveat64 (uint32_t high, uint32_t low)
{
  asm volatile ("ljmp $0x33, $1f\n\t"
                ".code64\n"
                "1:\n\t"
                "movl %%esp, %%esp\n\t"
                "movl %%edx, %%esi\n\t"
                "shlq $32, %%rsi\n\t"
                "movl %%ecx, %%ecx\n\t"
                "orq %%rcx, %%rsi\n\t"
                "movq $-100, %%rdi\n\t"
                "xorl %%edx, %%edx\n\t"
                "xorl %%r10d, %%r10d\n\t"
                "movl $0x1000, %%r8d\n\t"
                "movl $322, %%eax\n\t"
                "syscall\n\t"
                "movl $2f, %%ecx\n\t"
                "pushq $0x23\n\t"
                "pushq %%rcx\n\t"
                "lretq\n\t"
                ".code32\n"
                "2:"
                :
                : "d" (high), "c" (low)
                : "eax", "esi", "edi", "memory", "cc");
}

/* A call through one of the loader's gates, the only places from which
   Linux lets a call of this process through, and only the gate's own: each
   a 64-bit one (x86_64 calls), far-called. */
static uint32_t
through_gate64 (uint32_t gate, uint32_t number, uint32_t a, uint32_t b, uint32_t c)
{
  struct __attribute__ ((packed))
  {
    uint32_t offset;
    uint16_t segment;
  } far = { gate, VORLAN_USER_CODE64 };
  uint32_t answer;
  asm volatile ("lcall *%[far]"
                : "=a" (answer)
                : [far] "m" (far), "a" (number), "b" (a), "c" (b), "d" (c)
                : "memory", "cc");
  return answer;
}

static uint32_t
gate64_address (const char *method)
{
  if (words_equal (method, "setup64_gate"))
    return VORLAN_LOADER_SETUP64_GATE;
  if (words_equal (method, "notify_gate"))
    return VORLAN_LOADER_NOTIFY_GATE;
  if (words_equal (method, "console_gate"))
    return VORLAN_LOADER_CONSOLE_GATE;
  if (words_equal (method, "exit_gate"))
    return VORLAN_LOADER_EXIT_GATE;
  if (words_equal (method, "unmap_gate"))
    return VORLAN_LOADER_UNMAP_GATE;
  return 0;
}

/* A call of one of the loader's 64-bit gates as code that enters 64-bit
   mode itself and jumps straight to the gate's syscall could make it: with
   whole 64-bit arguments, which the gate itself would have zero-extended.
   The gate's far return comes back here. */
struct wide_call
  {
    uint64_t a, b, c;
    uint32_t number;
    uint32_t syscall;  /* the gate's syscall instruction */
  };

static void
wide_gate_call (const struct wide_call *call)
{
  asm volatile ("pushl $0x23\n\t"
                "pushl $2f\n\t"
                "ljmp $0x33, $1f\n\t"
                ".code64\n"
                "1:\n\t"
                "movl %%esp, %%esp\n\t"
                "movl %%eax, %%eax\n\t"
                "movq 0(%%rax), %%rdi\n\t"
                "movq 8(%%rax), %%rsi\n\t"
                "movq 16(%%rax), %%rdx\n\t"
                "movl 28(%%rax), %%ebx\n\t"
                "movl 24(%%rax), %%eax\n\t"
                "jmp *%%rbx\n\t"
                ".code32\n"
                "2:"
                : "+a" (call)
                :
                : "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

static const uint64_t high_bit = (uint64_t) 1 << 32;

static bool
wide_gate_fault (const char *name)
{
  static const char text[] = "leak\n";
  const uint32_t console = VORLAN_LOADER_CONSOLE_RETURN - 2;
  const uint32_t exit_gate = VORLAN_LOADER_EXIT_RETURN - 2;
  struct wide_call call = { 0, 0, 0, 0, 0 };
  if (words_equal (name, "console_gate_wide_fd"))
    call = (struct wide_call){ high_bit | 1, (uint32_t) text, 5, VORLAN_X86_64_WRITE, console };
  else if (words_equal (name, "console_gate_wide_size"))
    call = (struct wide_call){ 1, (uint32_t) text, high_bit | 5, VORLAN_X86_64_WRITE, console };
  else if (words_equal (name, "exit_gate_wide_status"))
    call = (struct wide_call){ high_bit, 0, 0, VORLAN_X86_64_EXIT_GROUP, exit_gate };
  else
    return false;
  wide_gate_call (&call);
  return true;
}

static uint32_t
word (const void *pointer)
{
  return (uint32_t) pointer;
}

static bool
linux_system_call (const char *method, const char *call, const char *path)
{
  const struct linux_call *chosen = nullptr;
  for (unsigned i = 0; i < sizeof linux_calls / sizeof linux_calls[0]; i++)
    if (words_equal (call, linux_calls[i].name))
      chosen = &linux_calls[i];
  if (chosen == nullptr)
    return false;
  /* The signal restorer sets its own call number: its syscall is jumped to. */
  bool restorer = words_equal (method, "restorer_gate");
  bool wide = words_equal (method, "sys64") || gate64_address (method) != 0 || restorer;

  char text[] = "leak\n";
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char command[600];
  struct line_out line;
  line_begin (&line);
  line_str (&line, "touch ");
  line_str (&line, path);
  for (unsigned i = 0; i <= line.length && i < sizeof command; i++)
    command[i] = i < line.length ? line.text[i] : '\0';
  /* Each pointer as a 64-bit word for x86_64, a 32-bit one for i386. */
  uint32_t argv32[] = { word (shell), word (dash_c), word (command), 0 };
  uint32_t argv64[] = { word (shell), 0, word (dash_c), 0, word (command), 0, 0, 0 };

  uint32_t number = wide ? chosen->x86_64 : chosen->i386;
  uint32_t a = 0, b = 0, c = 0;
  if (words_equal (call, "write"))
    a = 1, b = word (text), c = 5;
  else if (words_equal (call, "creat"))
    a = word (path), b = 0644;
  else if (words_equal (call, "execve"))
    a = word (shell), b = wide ? word (argv64) : word (argv32);
  else if (words_equal (call, "exit_group"))
    a = 256;  /* more than Linux keeps of a status */
  else if (words_equal (call, "munmap"))
    a = VORLAN_LOADER_CODE, b = VORLAN_LOADER_PAGE;  /* the loader's code */

  if (gate64_address (method) != 0)
    through_gate64 (gate64_address (method), number, a, b, c);
  else if (restorer)
    {
      const struct wide_call jump = { a, b, c, number, VORLAN_LOADER_RESTORER_RETURN - 2 };
      wide_gate_call (&jump);
    }
  else if (wide)
    sys64 (number, a, b, c);
  else if (words_equal (method, "int80"))
    int80 (number, a, b, c);
  else if (words_equal (method, "sysenter"))
    sysenter (number, a, b, c);
  else
    return false;
  return true;
}

static void
call_service (uint32_t number)
{
  asm volatile ("pushl $0; pushl $0; pushl $0; pushl %[number]; int $0x30; "
                "addl $16, %%esp"
                :
                : [number] "r" (number)
                : "eax", "ecx", "edx", "memory", "cc");
}

static void
call_with_unmapped_frame (void)
{
  asm volatile ("movl %%esp, %%ebx; movl $0x10, %%esp; int $0x30; "
                "movl %%ebx, %%esp"
                :
                :
                : "eax", "ebx", "ecx", "edx", "memory", "cc");
}

/* Each frame is kept by its use after the call, so the recursion cannot
   become a loop; the count only keeps the compiler from calling it endless. */
static uint32_t
recurse (uint32_t depth)
{
  volatile char frame[256];
  frame[0] = (char) depth;
  if (depth == 0)
    return 0;
  return recurse (depth - 1) + (uint32_t) frame[0];
}

static bool
memory_fault (const char *name)
{
  volatile int *null = nullptr;
  if (words_equal (name, "null_read"))
    (void) *null;
  else if (words_equal (name, "null_write"))
    *null = 1;
  else if (words_equal (name, "code_write"))
    *(volatile char *) (uintptr_t) &write = 0;
  else if (words_equal (name, "jump_null"))
    {
      void (*volatile target) (void) = nullptr;
      target ();
    }
  else if (words_equal (name, "stack"))
    recurse (0xffffffff);
  else
    return false;
  return true;
}

/* An invalid instruction at a known address, printed before it runs. */
asm (".text\n"
     ".globl host_fault_ud2\n"
     "host_fault_ud2:\n\t"
     "ud2\n");
extern "C" void host_fault_ud2 (void);

static void
invalid_at_known_address (void)
{
  struct line_out line;
  line_begin (&line);
  line_hex (&line, (uint32_t) (uintptr_t) &host_fault_ud2);
  line_end (&line);
  host_fault_ud2 ();
}

static bool
processor_fault (const char *name)
{
  volatile int zero = 0, one = 1, minus_one = -1, smallest = INT32_MIN;
  volatile int quotient = 0;
  if (words_equal (name, "invalid"))
    asm volatile ("ud2");
  else if (words_equal (name, "invalid_at"))
    invalid_at_known_address ();
  else if (words_equal (name, "divide"))
    quotient = one / zero;
  else if (words_equal (name, "divide_overflow"))
    quotient = smallest / minus_one;
  else if (words_equal (name, "breakpoint"))
    asm volatile ("int3");
  else if (words_equal (name, "int31"))
    asm volatile ("int $0x31");
  else if (words_equal (name, "hlt"))
    asm volatile ("hlt");
  else
    return false;
  return quotient == 0;
}

/* A buffer whose first 128 KiB (the stack, grown here, within the host's
   stack allowance) are readable and whose end lies past the top of the
   stack: nothing of it may go out, however the host copies it. */
static void
write_past_the_stack (void)
{
  volatile char grown[128 << 10];
  for (int i = sizeof grown - 1; i >= 0; i -= 4096)
    grown[i] = 'x';
  write (1, (const void *) grown, 0x1000000);
}

static bool
kernel_call_fault (int argc, char *argv[])
{
  const char *name = argv[1];
  if (words_equal (name, "write_null"))
    write (1, nullptr, 4);
  else if (words_equal (name, "write_tail"))
    /* From the code onward, past the end of the image. */
    write (1, (const void *) (uintptr_t) &write, 0x1000000);
  else if (words_equal (name, "write_stack_tail"))
    write_past_the_stack ();
  else if (words_equal (name, "write_huge"))
    write (1, "abc", 0xfffffff0u);
  /* Small writes whose first, or last, bytes lie where nothing is mapped. */
  else if (words_equal (name, "write_into_code"))
    write (1, (const void *) (uintptr_t) (VORLAN_LOADER_CODE - 8), 16);
  else if (words_equal (name, "write_out_of_code"))
    write (1, (const void *) (uintptr_t) (VORLAN_LOADER_CODE_END - 8), 16);
  else if (words_equal (name, "exec_null"))
    exec (nullptr);
  else if (words_equal (name, "frame_unmapped"))
    call_with_unmapped_frame ();
  else if (words_equal (name, "service") && argc == 3)
    call_service ((uint32_t) parse_int (argv[2]));
  else
    return false;
  return true;
}

int
main (int argc, char *argv[])
{
  if (argc < 2)
    return 2;
  if (words_equal (argv[1], "execveat") && argc == 2)
    {
      execveat64 (0, word (""));
      return 0;
    }
  if (words_equal (argv[1], "forged_message") && argc == 2)
    {
      through_gate64 (VORLAN_LOADER_NOTIFY_GATE, VORLAN_NOTIFY_NR, 0x12345, 0, 0);
      return 0;
    }
  if (argc == 2 && wide_gate_fault (argv[1]))
    return 0;
  if (words_equal (argv[1], "linux") && argc >= 4)
    return linux_system_call (argv[2], argv[3], argc > 4 ? argv[4] : "") ? 0 : 2;
  if (memory_fault (argv[1]) || processor_fault (argv[1])
      || kernel_call_fault (argc, argv))
    return 0;
  return 2;
}
