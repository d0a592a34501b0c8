/*
 * Finds each call stack heading in a report, splits the rest of its line at spaces and parses the
 * words up to a closing period as hexadecimal; one bad word throws, which loses the lists gathered
 * before it.
 */
#include "call_stack.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace vorlan::backtrace {

std::optional<std::uint64_t> parse_address(std::string_view text) {
  // from_chars takes no 0x prefix in base 16: it would stop after the 0.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Over 64 bits sets error; "12g" stops at the g, short of the end.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

namespace {

constexpr std::string_view heading = "Call stack:";

// The addresses after a heading, up to the period that ends the list or
// the end of the line.
std::vector<std::uint64_t> addresses_in(std::string_view line) {
  std::vector<std::uint64_t> addresses;
  bool ended = false;
  while (!ended) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::string_view word = line.substr(0, line.find(' '));
    line.remove_prefix(word.size());
    // "0x10. 0x20" yields only 0x10; a lone period adds no address.
    if (word.ends_with('.')) {
      word.remove_suffix(1);
      ended = true;
      if (word.empty()) break;
    }
    auto address = parse_address(word);
    if (!address) throw std::runtime_error("bad address '" + std::string(word) + "' in the call stack");
    addresses.push_back(*address);
  }
  return addresses;
}

}  // namespace

std::vector<std::vector<std::uint64_t>> call_stacks_in(std::string_view text) {
  std::vector<std::vector<std::uint64_t>> stacks;
  for (std::size_t at = text.find(heading); at != std::string_view::npos;
       at = text.find(heading, at)) {
    at += heading.size();
    std::size_t end = text.find('\n', at);
    // A heading with nothing after it still adds an empty list.
    stacks.push_back(addresses_in(text.substr(at, end == std::string_view::npos ? end : end - at)));
  }
  return stacks;
}

}  // namespace vorlan::backtrace
