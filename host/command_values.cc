/*
 * Converts option text into numbers, sizes, times and service answers, taking the text whole or
 * not at all. The integer conversions rest on digits(), which gives nothing for malformed text;
 * the public functions turn that into a BadValue saying what was wanted. CheckedValue::parse()
 * runs the conversion its option was built with and turns a BadValue into a UsageError that names
 * the option and quotes the text.
 */
#include "command_values.h"

#include "run.h"
#include "services.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace vorlan::command {
namespace {

std::string range_text(std::uint64_t least, std::uint64_t most) {
  return "from " + std::to_string(least) + " to " + std::to_string(most);
}

// Digits in BASE and nothing else: no sign, blank or suffix.
std::optional<std::uint64_t> digits(std::string_view text, int base = 10) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char *end = text.data() + text.size();
  // For an unsigned type from_chars takes no sign, blank or 0x prefix, and reports overflow as an
  // error. It stops quietly at the first foreign character, so "12x" is caught only by comparing
  // stop with end.
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// -2147483648 to 4294967295, or 0x0 to 0xffffffff.
std::optional<std::uint32_t> word(std::string_view text) {
  // The prefix is cut off because from_chars does not know it; "0x" alone leaves an empty text,
  // which is refused.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const auto value = digits(text.substr(2), 16);
    if (!value || *value > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  const bool negative = text.starts_with('-');
  const auto magnitude = digits(negative ? text.substr(1) : text);
  if (!magnitude || *magnitude > (negative ? 0x80000000u : 0xffffffffu)) return std::nullopt;
  // Negation is done in 64 bits and the cast keeps the low 32: -1 becomes 0xffffffff, the same
  // word as 4294967295.
  return static_cast<std::uint32_t>(negative ? 0 - *magnitude : *magnitude);
}

// Names are tried first, then the number, which has to be below service_count.
std::optional<int> service(std::string_view text) {
  for (int number = 0; number < service_count; number++)
    if (text == service_name(number)) return number;
  const auto number = digits(text);
  if (!number || *number >= service_count) return std::nullopt;
  return static_cast<int>(*number);
}

// What a size's last character multiplies it by: 1 unless it is K, M or G.
std::uint64_t unit_of(char suffix) {
  // Lower case is no unit: "2k" gets 1, keeps its k and then fails as digits.
  switch (suffix) {
    case 'K':
      return std::uint64_t{1} << 10;
    case 'M':
      return std::uint64_t{1} << 20;
    case 'G':
      return std::uint64_t{1} << 30;
    default:
      return 1;
  }
}

}  // namespace

std::uint64_t whole_number(std::string_view text, std::uint64_t least, std::uint64_t most) {
  const auto value = digits(text);
  if (!value || *value < least || *value > most) throw BadValue("a whole number " + range_text(least, most));
  return *value;
}

std::vector<std::uint64_t> whole_numbers(std::string_view text, std::uint64_t least, std::uint64_t most) {
  std::vector<std::uint64_t> values;
  // The <= lets an empty last item be read and refused: in "3," the second round starts at 2, the
  // text's size. Without a comma left, start becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const auto value = digits(text.substr(start, comma - start));
    if (!value || *value < least || *value > most)
      throw BadValue("a list of whole numbers " + range_text(least, most) + " (N[,N...])");
    values.push_back(*value);
    start = comma + 1;
  }
  return values;
}

double seconds(std::string_view text) {
  double value = 0;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars reads "inf", "nan" and negative numbers as doubles, so these need refusing here.
  if (error != std::errc() || stop != end || !std::isfinite(value) || !(value > 0))
    throw BadValue("a positive number of seconds");
  return value;
}

std::uint64_t size_in_bytes(std::string_view text) {
  const std::uint64_t unit = text.empty() ? 1 : unit_of(text.back());
  const auto count = digits(unit == 1 ? text : text.substr(0, text.size() - 1));
  // Dividing the maximum by the unit tests for overflow before the multiplication: 17179869183G
  // still fits in 64 bits, 17179869184G does not.
  if (!count || *count == 0 || *count > std::numeric_limits<std::uint64_t>::max() / unit)
    throw BadValue("a size of at least 1 byte and below 16 EiB, in bytes or with K, M or G (1024-based)");
  return *count * unit;
}

std::pair<int, std::uint32_t> service_answer(std::string_view text) {
  const std::size_t equals = text.find('=');
  const auto number = service(text.substr(0, equals));
  // Has to come before the word is read: with no "=", equals + 1 wraps to 0 and the whole text
  // would be taken for the word.
  if (equals == std::string_view::npos || !number)
    throw BadValue("SERVICE=WORD with a service's name or number from 0 to 19");
  const auto answer = word(text.substr(equals + 1));
  if (!answer) throw BadValue("SERVICE=WORD with a 32-bit word (-2147483648 to 4294967295, or 0x0 to 0xffffffff)");
  return {*number, *answer};
}

CheckedValue::CheckedValue(std::string option, Kind kind, Land land)
    : option_(std::move(option)), kind_(kind), land_(std::move(land)) {}

// cxxopts parses into clones. Nothing is lost with them, as the value goes out through land_,
// whose copy writes to the same place.
std::shared_ptr<cxxopts::Value> CheckedValue::clone() const { return std::make_shared<CheckedValue>(*this); }

void CheckedValue::parse(const std::string &text) const {
  try {
    // cxxopts hands a bare flag its implicit value, "true"; another text can only come from
    // "--flag=text".
    if (kind_ == Kind::flag && text != get_implicit_value()) throw BadValue("a flag, which takes no value");
    land_(text);
  } catch (const BadValue &wanted) {
    // Reads, for example: --max-procs: not a whole number from 1 to 2147483647: '0'.
    throw UsageError("--" + option_ + ": not " + wanted.what() + ": '" + text + "'");
  }
}

}  // namespace vorlan::command
