// Reading return addresses from the command line or from an abort report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorlan::backtrace {

// A hexadecimal address, with or without 0x, as the report's %p prints it.
std::optional<std::uint64_t> parse_address(std::string_view text);

// The addresses of every "Call stack:" line in TEXT, one list per line, in
// order.  Throws std::runtime_error naming the first word that is not an
// address.
std::vector<std::vector<std::uint64_t>> call_stacks_in(std::string_view text);

}  // namespace vorlan::backtrace
