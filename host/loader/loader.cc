// The loader: the first program of every user process.  It maps the user's
// image as the host's plan says, names the process after its program,
// installs the trap handler, lays out the entry stack and enters the program.
// It makes its Linux calls, all x86_64 ones, only through the setup gate,
// whose page it unmaps before the program runs, and for that unmapping
// through the unmap gate (see layout.h).
#include "signal_abi.h"
#include "layout.h"

namespace {

using u32 = unsigned int;

constexpr u32 page_size = VORLAN_LOADER_PAGE;
constexpr int most_segments = 16;
constexpr u32 signal_stack_size = VORLAN_LOADER_SIGNAL_STACK_SIZE;

// Linux's ABI, the same for i386 and x86_64.
constexpr long prot_read = 1, prot_write = 2, prot_exec = 4;
constexpr long map_private = 0x02, map_anonymous = 0x20, map_fixed_noreplace = 0x100000;
constexpr int fault_signals[] = {VORLAN_FAULT_SIGNALS};
constexpr u32 pf_x = 1, pf_w = 2, pf_r = 4;

using namespace signal_abi;

struct Segment {
  u32 vaddr, memsz, offset, filesz, flags;
};

struct Plan {
  u32 entry;
  int count;
  Segment segments[most_segments];
};

}  // namespace

extern "C" {
long vorlan_setup_call(long number, long a, long b, long c, long d, long e, long f);
long vorlan_unmap_setup_gate(long number, long a, long b, long c, long d, long e, long f);
long vorlan_notify(long number, long kind, long a, long b, long c, long d, long e);
void vorlan_trap_entry();
void vorlan_restorer();
[[noreturn]] void vorlan_start_user(u32 esp, u32 entry);
[[noreturn]] void vorlan_loader_main(u32 initial_esp);
// First in the loader's writable memory (see loader.ld), so that its top
// shares a page with the variables: a process touches one page fewer.
__attribute__((section(".bss.signal_stack"))) alignas(16) char vorlan_signal_stack[signal_stack_size];
// Nonzero when fd 1 is the console, for the trap handler's own writes.
unsigned vorlan_direct_console;
// Nonzero when the host reads a small exit status from the process's death.
unsigned vorlan_direct_exit;
}

namespace {

long setup_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return vorlan_setup_call(number, a, b, c, d, e, f);
}

// Tells the host why the start failed; the host ends the process.
[[noreturn]] void fail(int step, long answer) {
  vorlan_notify(VORLAN_NOTIFY_NR, VORLAN_NOTIFY_FAILED, step, -answer, 0, 0, 0);
  for (;;) __builtin_trap();
}

// Reads one hex number ending in a space or the end of the text.
bool read_hex(const char *&text, u32 &value) {
  value = 0;
  int digits = 0;
  for (; *text != 0 && *text != ' '; text++, digits++) {
    const char c = *text;
    u32 digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<u32>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<u32>(c - 'a' + 10);
    else
      return false;
    if (digits == 8) return false;
    value = value << 4 | digit;
  }
  if (*text == ' ') text++;
  return digits > 0;
}

// The plan: "ENTRY COUNT" and then "VADDR MEMSZ OFFSET FILESZ FLAGS" for
// each segment, in hex.
bool read_plan(const char *text, Plan &plan) {
  u32 count;
  if (text == nullptr || !read_hex(text, plan.entry) || !read_hex(text, count) || count > most_segments)
    return false;
  plan.count = static_cast<int>(count);
  for (int i = 0; i < plan.count; i++) {
    Segment &s = plan.segments[i];
    if (!read_hex(text, s.vaddr) || !read_hex(text, s.memsz) || !read_hex(text, s.offset) ||
        !read_hex(text, s.filesz) || !read_hex(text, s.flags))
      return false;
  }
  return *text == 0;
}

u32 page_down(u32 address) { return address & ~(page_size - 1); }
u32 page_up(u32 address) { return (address + page_size - 1) & ~(page_size - 1); }

long protection(u32 flags) {
  return ((flags & pf_r) ? prot_read : 0) | ((flags & pf_w) ? prot_write : 0) | ((flags & pf_x) ? prot_exec : 0);
}

bool failed(long answer) { return static_cast<unsigned long>(answer) > -4096UL; }

// Maps one segment as Linux's own loader would: its file bytes from the
// image open at fd 0, zeros for the rest of its last file page, and
// anonymous memory beyond.  No mapping may replace another.
long map_segment(const Segment &s) {
  if (s.memsz == 0) return 0;
  const long prot = protection(s.flags);
  const u32 start = page_down(s.vaddr), file_end = s.vaddr + s.filesz, mem_end = s.vaddr + s.memsz;
  u32 anonymous_start = start;
  if (s.filesz > 0) {
    const u32 length = s.vaddr - start + s.filesz;
    const bool zero_tail = s.memsz > s.filesz && file_end % page_size != 0;
    const long mapped_prot = zero_tail ? prot | prot_write : prot;
    // Its pages come in as they are touched: the first fault maps those
    // around it that are in the page cache too.
    long answer = setup_call(VORLAN_X86_64_MMAP, start, length, mapped_prot, map_private | map_fixed_noreplace, 0,
                             s.offset - (s.vaddr - start));
    if (failed(answer)) return answer;
    if (zero_tail) {
      for (char *p = reinterpret_cast<char *>(file_end); reinterpret_cast<u32>(p) % page_size != 0; p++) *p = 0;
      if (mapped_prot != prot && failed(answer = setup_call(VORLAN_X86_64_MPROTECT, start, length, prot)))
        return answer;
    }
    anonymous_start = page_up(file_end);
  }
  const u32 anonymous_end = page_up(mem_end);
  if (anonymous_end > anonymous_start) {
    long answer = setup_call(VORLAN_X86_64_MMAP, anonymous_start, anonymous_end - anonymous_start, prot,
                             map_private | map_anonymous | map_fixed_noreplace, -1, 0);
    if (failed(answer)) return answer;
  }
  return 0;
}

long install_trap_handler() {
  const SignalStack64 stack{reinterpret_cast<u32>(vorlan_signal_stack), 0, 0, 0, signal_stack_size, 0};
  long answer = setup_call(VORLAN_X86_64_SIGALTSTACK, reinterpret_cast<long>(&stack), 0);
  if (failed(answer)) return answer;
  // Every other signal stays blocked from the launch on (but SIGCHLD: a user
  // process has no children); the fault signals stay open in the handler,
  // which catches its own faults.
  const KernelSigaction64 action{reinterpret_cast<u32>(vorlan_trap_entry),
                                 0,
                                 sa_siginfo | sa_restorer | sa_onstack | sa_nodefer,
                                 0,
                                 reinterpret_cast<u32>(vorlan_restorer),
                                 0,
                                 0,
                                 0};
  for (int signal : fault_signals) {
    answer = setup_call(VORLAN_X86_64_RT_SIGACTION, signal, reinterpret_cast<long>(&action), 0, 8);
    if (failed(answer)) return answer;
  }
  return 0;
}

// The process's name, as ps and top show it: the last path component of the
// program's first word (Linux keeps its first 15 bytes, as for an exec).
long name_process(const char *first_word) {
  const char *name = first_word;
  for (const char *c = first_word; *c != 0; c++)
    if (*c == '/') name = c + 1;
  return setup_call(VORLAN_X86_64_PRCTL, VORLAN_PR_SET_NAME, reinterpret_cast<long>(name));
}

// Whether the two texts are the same, byte for byte.
bool same_text(const char *a, const char *b) {
  for (; *a != 0 && *a == *b; a++, b++) continue;
  return *a == *b;
}

u32 text_length(const char *text) {
  u32 length = 0;
  while (text[length] != 0) length++;
  return length;
}

void put_word(u32 address, u32 word) { *reinterpret_cast<u32 *>(address) = word; }

// Lays out, below TOP, the return-address slot (0), argc, argv, the argv
// array with a null entry after it, and the words themselves, so that _start
// reads them as an ordinary routine reads its return address and two
// arguments.  esp + 4 is a multiple of 16, as the compiler expects at a
// routine's entry.  Answers that esp.
u32 lay_out_entry_stack(u32 top, u32 argc, const char *const *argv) {
  u32 strings_size = 0;
  for (u32 i = 0; i < argc; i++) strings_size += text_length(argv[i]) + 1;
  const u32 strings = (top - strings_size) & ~3u;
  const u32 array = strings - 4 * (argc + 1);
  const u32 esp = ((array - 8) & ~15u) - 4;
  for (u32 address = esp; address < top; address++) *reinterpret_cast<char *>(address) = 0;
  put_word(esp + 4, argc);
  put_word(esp + 8, array);
  u32 next = strings;
  for (u32 i = 0; i < argc; i++) {
    put_word(array + 4 * i, next);
    for (const char *c = argv[i];; c++) {
      *reinterpret_cast<char *>(next++) = *c;
      if (*c == 0) break;
    }
  }
  put_word(array + 4 * argc, 0);
  return esp;
}

}  // namespace

// INITIAL_ESP is Linux's: argc, the argv array (the program's words) and
// its null, then the environment: the plan, then words that ask for more:
// "console" when fd 1 is the console, "exit" when a small exit status may
// end the process at once, "debugged" when a debugger takes the process
// before its first instruction.  The entry stack goes just below it.
void vorlan_loader_main(u32 initial_esp) {
  const u32 *stack = reinterpret_cast<const u32 *>(initial_esp);
  const u32 argc = stack[0];
  const char *const *argv = reinterpret_cast<const char *const *>(stack + 1);
  const char *const *environment = argv + argc + 1;
  Plan plan;
  if (!read_plan(environment[0], plan)) fail(VORLAN_LOAD_STEP_PLAN, -22);  // EINVAL
  bool debugged = false;
  for (const char *const *word = environment + 1; *word != nullptr; word++) {
    if (same_text(*word, "console")) vorlan_direct_console = 1;
    if (same_text(*word, "exit")) vorlan_direct_exit = 1;
    if (same_text(*word, "debugged")) debugged = true;
  }
  for (int i = 0; i < plan.count; i++) {
    const long answer = map_segment(plan.segments[i]);
    if (answer != 0) fail(VORLAN_LOAD_STEP_MAP, answer);
  }
  long answer = setup_call(VORLAN_X86_64_CLOSE, 0);
  if (answer != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  if (argc > 0 && (answer = name_process(argv[0])) != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  answer = install_trap_handler();
  if (answer != 0) fail(VORLAN_LOAD_STEP_SIGNALS, answer);

  const u32 entry_esp = lay_out_entry_stack(initial_esp, argc, argv);
  // The sandbox holds only once no code can call through the setup gate.
  // Through the unmap gate, whose call returns to the code page: the setup
  // gate's would return into the page it has just unmapped.
  answer = vorlan_unmap_setup_gate(VORLAN_X86_64_MUNMAP, VORLAN_LOADER_GATE_PAGE, page_size, 0, 0, 0, 0);
  if (answer != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  if (debugged) vorlan_notify(VORLAN_NOTIFY_NR, VORLAN_NOTIFY_READY, static_cast<long>(plan.entry), 0, 0, 0, 0);
  vorlan_start_user(entry_esp, plan.entry);
}
