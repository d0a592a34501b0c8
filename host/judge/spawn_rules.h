// What one treespawner process must do, as far as it depends on its own words:
// its messages, the numbers it reads and the command line of its children.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::judge {

// The most children that one process starts.
inline constexpr int max_spawn = 100;

// The longest command line that fits the driver's 128-character buffer.
inline constexpr std::size_t max_line = 127;

inline constexpr std::string_view plus_message = "+";
inline constexpr std::string_view usage_message =
    "usage: treespawner <string> <depth> <waitp>\n";
inline constexpr std::string_view max_spawn_message = "Greater than MAX_SPAWN\n";
inline constexpr std::string_view failure_message = "YOU HAVE FAILED\n";

// The number the user library's atoi reads from WORD: optional white space, an
// optional sign, then decimal digits, wrapping modulo 2^32.
std::int32_t read_number(std::string_view word);

// The command line that a process with the words ARGV (program name first,
// four words) hands to exec for each child, cut to what the buffer holds.
std::string child_command_line(const std::vector<std::string> &argv);

// The words that the host makes of a command line: it splits at runs of blanks (spaces and tabs).
std::vector<std::string> split_command_line(std::string_view line);

// N(d): the processes that a root of depth d grows when every exec succeeds.
// Saturates at the largest 64-bit value.
std::uint64_t full_tree_size(int depth);

}  // namespace vorlan::judge
