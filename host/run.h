// The host as a library: run a Vorlan user program tree and get back what
// happened, without parsing text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlan {

// Test facilities: ways to make the stand-in kernel misbehave on purpose.
struct Faults {
  std::set<std::uint64_t> fail_exec_calls;  // by order in the run, from 1
  std::set<int> fail_exec_pids;             // every exec made by these pids
  std::set<std::uint64_t> fail_wait_calls;  // by order in the run, from 1
  std::set<int> fail_wait_pids;             // every wait made by these pids
  std::map<int, std::uint32_t> fixed_answers;  // service number -> answer word
  std::optional<std::uint32_t> short_write;    // accept at most this many bytes
  bool refuse_write = false;                   // write puts nothing out, answers -1
  bool return_from_halt = false;               // halt answers 0 and the process goes on
  bool return_from_exit = false;               // exit records nothing and answers 0
};

// How far a run has come, for a progress display.
struct Progress {
  std::size_t started = 0;  // processes started so far
  int alive = 0;            // processes alive now
  double seconds = 0;
};

struct ProcessRecord;

struct Options {
  std::filesystem::path program;   // the root program, a path or a name
  std::vector<std::string> args;   // the words after the program name
  std::optional<std::filesystem::path> dir;  // program directory; default: the root's
  unsigned max_procs = 16384;      // most processes alive at once
  // Most bytes the run's processes may hold together (their images' segments
  // and their stack allowances); 0: the default, half of the machine's memory.
  std::uint64_t memory_limit = 0;
  std::optional<double> timeout;   // seconds
  unsigned threads = 0;            // worker threads; 0: one per available CPU, at least 16, started as needed
  // Where the console goes: a file descriptor (the command line passes 1),
  // or, when negative, into RunResult::console.
  int console_fd = -1;
  bool keep_trace = false;         // fill RunResult::trace
  // With keep_trace: false leaves the writes out of the trace (the other
  // calls, exec and wait among them, stay), so that processes still put
  // small writes on a console_fd themselves, as the command line runs them.
  bool trace_writes = true;
  // SIGINT, SIGTERM and SIGHUP end the run (every process interrupted, the
  // result whole) instead of the host; the calling thread takes them while
  // the run lasts.  The command line sets it.
  bool catch_signals = false;
  // The calling thread drops the capabilities it could hand on (its
  // bounding set, its inheritable and ambient ones; it keeps those it
  // holds) once the first worker has started, so that the workers it starts
  // later have none to drop (some forty calls each, under a root host).  It
  // keeps them otherwise.  The commands, whose thread serves nothing else,
  // set it.
  bool shed_calling_thread = false;
  // The loader turns the library's kernel call sites (int $0x30 and the addl
  // after it) into calls of its own, which serve the call without the
  // fault: the same calls, answers and reports, at a fraction of the cost.
  // False keeps every call a trap, as the Vorlan kernel takes it.  A
  // debugged process always keeps its traps.
  bool rewrite_call_sites = true;
  // Answer every exec only once its child has exec'd the loader, also far
  // from the machine's process limits (near them it always is).
  bool answer_exec_after_start = false;
  // Debugging with gdb: process gdb_pid waits before its first instruction
  // until gdb connects to 127.0.0.1:gdb_port (0: any free port).
  std::optional<int> gdb_port;
  int gdb_pid = 1;
  Faults faults;
  // Called from the calling thread about four times a second while the run goes on.
  std::function<void(const Progress &)> on_progress;
  // Keep every process's record for RunResult::processes.  When false, an
  // ended process's record leaves the host's memory as soon as no wait can
  // come for it, so that the host holds what is alive, not all the run had.
  bool keep_records = true;
  // Called with each process's record once the process has ended (it changes
  // no more after), from a worker thread, one call at a time.
  std::function<void(const ProcessRecord &)> on_process_record;
};

enum class Ending { exit, fault, halt, timeout, interrupted, not_started };

struct ProcessRecord {
  int pid = 0;
  int parent = 0;                  // 0 for the root
  std::string command_line;
  std::int32_t status = 0;         // -1 for every ending but exit
  Ending ending = Ending::not_started;
  std::string fault;               // what caused a fault ending, in words
  std::uint32_t fault_address = 0; // the instruction (or data) address involved
  double start = 0, end = 0;       // seconds since the run began
};

// How the run's processes ended, counted also when their records are not kept.
struct ProcessCounts {
  std::size_t started = 0;                // every pid given, also to processes that could not start
  std::map<Ending, std::size_t> endings;  // by how they ended
  std::size_t nonzero_exits = 0;          // of those that ended with exit
};

struct TraceRecord {
  int pid = 0;
  int service = 0;                 // may lie outside 0..19 for a bad call
  std::vector<std::uint32_t> args; // the argument words the service takes
  std::int32_t answer = 0;
  bool answered = false;           // false when the call ended the process
  std::uint32_t bytes = 0;         // for write: bytes put on the console
};

struct RunResult {
  int exit_code = 125;             // as the command line exits
  std::string error;               // why the host could not run (exit_code 125)
  std::string console;             // when Options::console_fd < 0
  std::string console_error;       // why writing to Options::console_fd failed, if it did
  std::vector<ProcessRecord> processes;  // ordered by pid; root first; empty unless Options::keep_records
  ProcessRecord root;              // the root's record, kept whatever Options::keep_records says
  ProcessCounts counts;
  std::size_t most_records = 0;    // most process records the host held at once
  std::vector<TraceRecord> trace;  // in the order the calls were served
  bool halted = false;
  bool timed_out = false;
  int interrupted_by = 0;          // the signal (SIGINT, SIGTERM, SIGHUP) that ended the run, or 0
  std::uint64_t peak_memory = 0;   // most bytes the processes held together, as counted for memory_limit
  double seconds = 0;
};

// Runs the program tree to its end, its halt or its timeout.
RunResult run(const Options &options);

// The service's name ("write"), or "unknown" outside 0..19.
const char *service_name(int service);

const char *ending_name(Ending ending);

}  // namespace vorlan
