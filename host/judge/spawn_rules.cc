/*
 * Works out, from a process's words alone, the number it reads, the command line it hands on and
 * the tree size that a depth implies. The functions share no state: child_command_line builds its
 * line through read_number, and split_command_line cuts such a line back into words.
 */
#include "spawn_rules.h"

#include <limits>

namespace vorlan::judge {

static bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::int32_t read_number(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size() && is_space(static_cast<unsigned char>(word[at]))) ++at;
  bool negative = false;
  if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
  // Unsigned, so that the wrap modulo 2^32 is defined as it is on the target.
  std::uint32_t value = 0;
  while (at < word.size() && is_digit(static_cast<unsigned char>(word[at])))
    value = value * 10 + static_cast<std::uint32_t>(word[at++] - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::string child_command_line(const std::vector<std::string> &argv) {
  // Widening to 64 bits keeps the subtraction from overflowing: a depth of -2147483648 gives
  // -2147483649. With fewer than four words, at() throws std::out_of_range.
  std::string line = "treespawner " + argv.at(1) + " " +
                     std::to_string(std::int64_t{read_number(argv.at(2))} - 1) + " " + argv.at(3);
  if (line.size() > max_line) line.resize(max_line);
  return line;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    const std::size_t begin = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    if (at > begin) words.emplace_back(line.substr(begin, at - begin));
  }
  return words;
}

std::uint64_t full_tree_size(int depth) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t size = 1;
  for (int d = 1; d <= depth; ++d) {
    const auto width = static_cast<std::uint64_t>(d);
    // Tested before multiplying, so nothing wraps, and a saturated size stays saturated. Depths 0
    // to 3 give 1, 2, 5 and 16.
    size = size > (most - 1) / width ? most : 1 + width * size;
  }
  return size;
}

}  // namespace vorlan::judge
