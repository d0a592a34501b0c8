// The stack a new user process finds at _start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlan {

struct EntryStack {
  std::uint32_t esp = 0;            // the stack pointer to enter with
  std::vector<std::uint8_t> bytes;  // what goes from esp up to TOP
};

// Lays out, below TOP, the return-address slot (0), argc, argv, the argv
// array with a null entry after it, and the words themselves, so that _start
// reads them as an ordinary routine reads its return address and two
// arguments.  esp + 4 is a multiple of 16, as the compiler expects at a
// routine's entry.
EntryStack lay_out_entry_stack(std::uint32_t top, const std::vector<std::string> &words);

}  // namespace vorlan
