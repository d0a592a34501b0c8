// Policy: what each kernel service does, one routine per row of the
// contract.  The mechanism (messages, memory, threads) is the worker's.
#pragma once

#include "program_directory.h"
#include "run_state.h"
#include "process_memory.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan {

constexpr int service_count = 20;

// How many argument words SERVICE takes (0 outside 0..19).
int service_arg_count(std::uint32_t service);

struct Call {
  int pid = 0;                         // the caller
  std::uint32_t service = 0;
  std::array<std::uint32_t, 3> args{};  // service_arg_count(service) of them are set
};

// A child for the worker to start: the caller waits for its pid.  PROGRAM is
// open in the file table of the thread that checked it; another worker (each
// has a table of its own) opens the image again by name.  The root's is open
// in its worker's table (copied from the run's thread, which checked it).
struct SpawnRequest {
  int parent = 0;
  int pid = 0;  // given when its exec was answered; 0 for the root, until it starts
  SharedFd program;
  SharedFd rewritten;  // its copy with the call sites rewritten, if any
  std::string load_plan;
  std::optional<ProgramDirectory::FileKey> program_key;  // the image's file as its exec found it
  std::vector<std::string> words;
  std::string command_line;
  std::uint64_t memory = 0;  // taken from the run's memory budget for it
};

struct Outcome {
  enum class Kind {
    answer,   // put WORD in eax and go on
    nothing,  // go on, eax untouched
    exit,     // end the caller with status WORD
    fault,    // end the caller with status -1 for FAULT
    halt,     // end the whole run
    spawn,    // start SPAWN; the answer is its pid or -1
    block,    // the caller waits for a child; the answer comes when it ends
  } kind = Kind::answer;
  std::int32_t word = 0;
  std::string fault;
  std::uint32_t bytes = 0;  // write: bytes put on the console
  std::optional<std::uint64_t> order;  // write: its place in the trace, taken with the console
  std::unique_ptr<SpawnRequest> spawn;

  static Outcome answered(std::int32_t word, std::uint32_t bytes = 0) {
    Outcome o;
    o.word = word;
    o.bytes = bytes;
    return o;
  }
  static Outcome of(Kind kind) {
    Outcome o;
    o.kind = kind;
    return o;
  }
  static Outcome faulted(std::string why) {
    Outcome o = of(Kind::fault);
    o.fault = std::move(why);
    return o;
  }
};

// Serves CALL made by the process whose memory is CALLER.
Outcome serve(const Call &call, const ProcessMemory &caller, RunState &run);

// Splits a command line at runs of blanks; empty when it has no word or more
// than the kernel takes.
std::vector<std::string> split_command_line(const std::string &line);

}  // namespace vorlan
