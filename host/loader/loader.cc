// The loader: the first program of every user process.  It maps the user's
// image as the host's plan says, names the process after its program,
// installs the trap handler, lays out the entry stack and enters the program.  It makes its Linux calls only
// through the setup gates, whose page it unmaps before the program runs: as
// x86_64 calls, but for rt_sigaction and the unmapping (see layout.h).
#include "i386_signals.h"
#include "layout.h"

namespace {

using u32 = unsigned int;

constexpr u32 page_size = VORLAN_LOADER_PAGE;
constexpr int most_segments = 16;
constexpr u32 signal_stack_size = VORLAN_LOADER_SIGNAL_STACK_SIZE;

// Linux's ABI, the same for i386 and x86_64.
constexpr long prot_read = 1, prot_write = 2, prot_exec = 4;
constexpr long map_private = 0x02, map_anonymous = 0x20, map_populate = 0x8000, map_fixed_noreplace = 0x100000;
constexpr int fault_signals[] = {4, 5, 7, 8, 11};  // SIGILL SIGTRAP SIGBUS SIGFPE SIGSEGV
constexpr u32 pf_x = 1, pf_w = 2, pf_r = 4;

using namespace i386_signals;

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
long vorlan_setup_call_i386(long number, long a, long b, long c, long d, long e, long f);
long vorlan_notify(long number, long kind, long a, long b, long c, long d, long e);
void vorlan_trap_handler();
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
    // Pages that are only read come in at once, sparing a fault each; a
    // writable one would be copied whether written or not.
    const long populate = (mapped_prot & prot_write) ? 0 : map_populate;
    long answer = setup_call(VORLAN_X86_64_MMAP, start, length, mapped_prot,
                             map_private | map_fixed_noreplace | populate, 0, s.offset - (s.vaddr - start));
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
  // Every other signal stays blocked from the launch on; the fault signals
  // stay open in the handler, which catches its own faults.
  KernelSigaction action{vorlan_trap_handler, sa_siginfo | sa_restorer | sa_onstack | sa_nodefer, vorlan_restorer,
                         {0, 0}};
  for (int signal : fault_signals) {
    answer = vorlan_setup_call_i386(VORLAN_I386_RT_SIGACTION, signal, reinterpret_cast<long>(&action), 0, 8, 0, 0);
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

// Where an entry stack's words lie: [start, end).
struct Words {
  u32 start, end;
};

// Lays out, below TOP, the return-address slot (0), argc, argv, the argv
// array with a null entry after it, and the words themselves, so that _start
// reads them as an ordinary routine reads its return address and two
// arguments.  esp + 4 is a multiple of 16, as the compiler expects at a
// routine's entry.  Answers that esp, and where the words went in WORDS.
u32 lay_out_entry_stack(u32 top, u32 argc, const char *const *argv, Words &words) {
  u32 strings_size = 0;
  for (u32 i = 0; i < argc; i++) strings_size += text_length(argv[i]) + 1;
  const u32 strings = (top - strings_size) & ~3u;
  words = {strings, strings + strings_size};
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

// A zygote's order for its next child, which the host writes into the
// zygote's memory before each fork (see layout.h).
struct ZygoteOrder {
  u32 host_pid;
  u32 argc;
  char text[VORLAN_ZYGOTE_ORDER_SIZE - 8];
};
// Last in the loader's writable memory (see loader.ld), past the variables
// that share the signal stack's top page.
__attribute__((section(".bss.zygote_order"))) ZygoteOrder zygote_order;

constexpr u32 most_words = 64;

// prctl(PR_SET_MM, PR_SET_MM_MAP)'s struct prctl_mm_map, in 32-bit halves.
struct MemoryMap {
  u32 start_code, start_code_high, end_code, end_code_high, start_data, start_data_high, end_data, end_data_high;
  u32 start_brk, start_brk_high, brk, brk_high, start_stack, start_stack_high;
  u32 arg_start, arg_start_high, arg_end, arg_end_high, env_start, env_start_high, env_end, env_end_high;
  u32 auxv, auxv_high, auxv_size, exe_fd;
};

[[noreturn]] void end_now(int status) {
  for (;;) setup_call(VORLAN_X86_64_EXIT_GROUP, status);
}

// Forks a child for each order of the host's, and answers in the child.
void serve_as_zygote() {
  long last = 0;
  for (;;) {
    const long order = vorlan_notify(VORLAN_NOTIFY_NR, VORLAN_NOTIFY_ZYGOTE, last,
                                     reinterpret_cast<long>(&zygote_order), sizeof zygote_order, 0, 0);
    if (order != VORLAN_ZYGOTE_FORK) {
      last = -22;  // EINVAL
      continue;
    }
    last = setup_call(VORLAN_X86_64_CLONE, VORLAN_ZYGOTE_CLONE_FLAGS);
    if (last == 0) return;
  }
}

// A zygote's child becomes a process of its own, as a launched one is: it
// leads a process group and dies with its worker thread, which must still
// be its parent (else the host is gone, nobody would hear of a failure, and
// it ends at once).
void stand_alone() {
  long answer = setup_call(VORLAN_X86_64_SETPGID, 0, 0);
  if (answer == 0) answer = setup_call(VORLAN_X86_64_PRCTL, VORLAN_PR_SET_PDEATHSIG, VORLAN_SIGKILL);
  if (static_cast<u32>(setup_call(VORLAN_X86_64_GETPPID)) != zygote_order.host_pid) end_now(127);
  if (answer != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
}

// Reads the order's plan and words into PLAN, ARGC and ARGV.
bool read_order(Plan &plan, u32 &argc, const char **argv) {
  const char *text = zygote_order.text;
  const char *const end = text + sizeof zygote_order.text;
  argc = zygote_order.argc;
  if (argc > most_words) return false;
  for (u32 i = 0; i <= argc; i++) {
    if (i > 0) argv[i - 1] = text;
    while (text < end && *text != 0) text++;
    if (text == end) return false;
    text++;
  }
  argv[argc] = nullptr;
  return read_plan(zygote_order.text, plan);
}

// Its command line, as /proc/PID/cmdline shows it, is its words on its entry
// stack, not the zygote's arguments; the rest describes its program.
long take_memory_map(const Plan &plan, u32 entry_esp, const Words &words) {
  MemoryMap map{};
  u32 lowest = 0xffffffff, highest = 0;
  for (int i = 0; i < plan.count; i++) {
    const Segment &segment = plan.segments[i];
    if (segment.memsz == 0) continue;
    lowest = segment.vaddr < lowest ? segment.vaddr : lowest;
    const u32 end = page_up(segment.vaddr + segment.memsz);
    highest = end > highest ? end : highest;
  }
  if (highest == 0) lowest = highest = entry_esp;
  map.start_code = lowest;
  map.end_code = highest > lowest ? highest : lowest + 1;
  map.start_data = map.end_data = map.start_brk = map.brk = highest;
  map.start_stack = entry_esp;
  map.arg_start = words.start;
  map.arg_end = map.env_start = map.env_end = words.end;
  map.exe_fd = 0xffffffff;  // the loader, as it is
  return setup_call(VORLAN_X86_64_PRCTL, VORLAN_PR_SET_MM, VORLAN_PR_SET_MM_MAP, reinterpret_cast<long>(&map),
                    sizeof map);
}

}  // namespace

// INITIAL_ESP is Linux's: argc, the argv array (the program's words) and
// its null, then the environment: the plan, then words that ask for more:
// "console" when fd 1 is the console, "exit" when a small exit status may
// end the process at once, "debugged" when a debugger takes the process
// before its first instruction, "zygote" when it is to fork the host's
// processes rather than run a program (each child then takes its program and
// words from the host's order).  The entry stack goes just below it.
void vorlan_loader_main(u32 initial_esp) {
  const u32 *stack = reinterpret_cast<const u32 *>(initial_esp);
  u32 argc = stack[0];
  const char *const *argv = reinterpret_cast<const char *const *>(stack + 1);
  const char *const *environment = argv + argc + 1;
  Plan plan;
  if (!read_plan(environment[0], plan)) fail(VORLAN_LOAD_STEP_PLAN, -22);  // EINVAL
  bool debugged = false, zygote = false;
  for (const char *const *word = environment + 1; *word != nullptr; word++) {
    if (same_text(*word, "console")) vorlan_direct_console = 1;
    if (same_text(*word, "exit")) vorlan_direct_exit = 1;
    if (same_text(*word, "debugged")) debugged = true;
    if (same_text(*word, "zygote")) zygote = true;
  }
  const char *order_words[most_words + 1];
  if (zygote) {
    // Its children inherit the trap handler, and get their image at fd 0.
    long answer = setup_call(VORLAN_X86_64_CLOSE, 0);
    if (answer == 0 && argc > 0) answer = name_process(argv[0]);
    if (answer != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
    if ((answer = install_trap_handler()) != 0) fail(VORLAN_LOAD_STEP_SIGNALS, answer);
    serve_as_zygote();
    stand_alone();
    if (!read_order(plan, argc, order_words)) fail(VORLAN_LOAD_STEP_PLAN, -22);
    argv = order_words;
  }
  for (int i = 0; i < plan.count; i++) {
    const long answer = map_segment(plan.segments[i]);
    if (answer != 0) fail(VORLAN_LOAD_STEP_MAP, answer);
  }
  long answer = setup_call(VORLAN_X86_64_CLOSE, 0);
  if (answer != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  if (argc > 0 && (answer = name_process(argv[0])) != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  if (!zygote && (answer = install_trap_handler()) != 0) fail(VORLAN_LOAD_STEP_SIGNALS, answer);

  Words words;
  const u32 entry_esp = lay_out_entry_stack(initial_esp, argc, argv, words);
  if (zygote && (answer = take_memory_map(plan, entry_esp, words)) != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  // The sandbox holds only once no code can call through the setup gate.
  // Through the i386 gate, whose call returns to the code page: a 64-bit
  // gate's would return into the page it has just unmapped.
  answer = vorlan_setup_call_i386(VORLAN_I386_MUNMAP, VORLAN_LOADER_GATE_PAGE, page_size, 0, 0, 0, 0);
  if (answer != 0) fail(VORLAN_LOAD_STEP_SETUP, answer);
  if (debugged) vorlan_notify(VORLAN_NOTIFY_NR, VORLAN_NOTIFY_READY, static_cast<long>(plan.entry), 0, 0, 0, 0);
  vorlan_start_user(entry_esp, plan.entry);
}
