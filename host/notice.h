// A message from a user process, decoded by kind: a kernel call, a fault the
// trap handler caught, the loader's failure, the process's own console
// write that failed, or the loader about to enter the program.  The words are the loader's (see loader/layout.h).
#pragma once

#include "messages.h"

#include <array>
#include <cstdint>
#include <variant>

namespace vorlan {

// The words of a message: what it is, then by kind.
enum MessageWord {
  message_kind,
  call_context = 1, call_service = 2, call_args = 3,  // a kernel call
  fault_info = 1, fault_context = 2,                  // a fault
  failed_step = 1, failed_errno = 2,                  // the loader failed
  console_errno = 1, console_bytes_out = 2,           // writing the console failed
  ready_entry = 1,                                    // about to enter the program
};

struct CallNotice {
  std::uint32_t frame_words = 0;  // how many words of the frame the handler could read
  std::uint32_t context = 0;      // the ucontext, in the process's memory
  std::uint32_t service = 0;      // when frame_words >= 1
  std::array<std::uint32_t, 3> args{};  // the next frame_words - 1 of them, at most 3
};

struct TrapNotice {
  int signal = 0;
  std::uint32_t info = 0;     // the siginfo, in the process's memory
  std::uint32_t context = 0;  // the ucontext, in the process's memory
};

struct LoadFailedNotice {
  std::uint32_t step = 0;  // VORLAN_LOAD_STEP_*
  std::uint32_t error = 0;
};

struct ConsoleFailedNotice {
  int error = 0;
  std::uint32_t bytes_out = 0;  // what the process says went out before the error
};

struct ReadyNotice {
  std::uint32_t entry = 0;  // the program's first instruction
};

using Notice = std::variant<CallNotice, TrapNotice, LoadFailedNotice, ConsoleFailedNotice, ReadyNotice>;

Notice decode(const Message &message);

}  // namespace vorlan
