/*
 * Computes addresses from the top down, first the strings, then the pointer array, then esp, and
 * afterwards fills a zeroed buffer in which address A sits at index A - esp.
 */
#include "entry_stack.h"

#include <cstring>

namespace vorlan {
namespace {

void put_word(std::vector<std::uint8_t> &bytes, std::size_t offset, std::uint32_t word) {
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace

EntryStack lay_out_entry_stack(std::uint32_t top, const std::vector<std::string> &words) {
  std::uint32_t strings_size = 0;
  for (const auto &word : words) strings_size += static_cast<std::uint32_t>(word.size()) + 1;

  const std::uint32_t argc = static_cast<std::uint32_t>(words.size());
  // Rounding down keeps the pointer array word-aligned. With top 0x1000 and the words "ls" and
  // "a", five string bytes give strings 0xff8, array 0xfec and esp 0xfdc, so the buffer holds 36
  // bytes.
  const std::uint32_t strings = (top - strings_size) & ~3u;
  const std::uint32_t array = strings - 4 * (argc + 1);
  // The three words of the frame sit just below the array, with esp + 4
  // rounded down to a multiple of 16.
  const std::uint32_t esp = ((array - 8) & ~15u) - 4;

  EntryStack stack;
  stack.esp = esp;
  stack.bytes.assign(top - esp, 0);
  put_word(stack.bytes, 0, 0);         // return-address slot
  put_word(stack.bytes, 4, argc);
  put_word(stack.bytes, 8, array);     // argv
  std::uint32_t next = strings;
  for (std::uint32_t i = 0; i < argc; i++) {
    put_word(stack.bytes, array - esp + 4 * i, next);
    std::memcpy(&stack.bytes[next - esp], words[i].c_str(), words[i].size() + 1);
    next += static_cast<std::uint32_t>(words[i].size()) + 1;
  }
  put_word(stack.bytes, array - esp + 4 * argc, 0);
  return stack;
}

}  // namespace vorlan
