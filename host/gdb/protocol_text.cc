/*
 * Converts between packet text and numbers or bytes. The take_ functions consume a string_view
 * from the front, so a handler parses a packet by calling them in field order, and each reports
 * failure in its return value.
 */
#include "gdb/protocol_text.h"

namespace vorlan::gdb {

// Lowest byte first: 0x12345678 is laid out as 78 56 34 12.
std::string hex_word(std::uint32_t word) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                 static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  return hex_bytes(bytes);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> take_number(std::string_view &text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && digit_value(text[digits]) >= 0; digits++) {
    // Sixteen digits fill the 64 bits; a seventeenth fails rather than shifting the first one out,
    // and TEXT is left untouched.
    if (digits == 16) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit_value(text[digits]));
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool take_char(std::string_view &text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

bool take_range(std::string_view &text, std::uint32_t &address, std::uint32_t &length) {
  const std::optional<std::uint64_t> start = take_number(text);
  if (!start || !take_char(text, ',')) return false;
  const std::optional<std::uint64_t> size = take_number(text);
  // Compared in 64 bits, so the sum cannot wrap: from fffffff0 a length of 10 (hex) passes and 11
  // fails. The outputs are set only on success, though TEXT may already have advanced.
  if (!size || *start > 0xffffffffu || *size > 0x100000000u - *start) return false;
  address = static_cast<std::uint32_t>(*start);
  length = static_cast<std::uint32_t>(*size);
  return true;
}

// Empty text gives an empty vector, not a failure.
std::optional<std::vector<std::uint8_t>> hex_to_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]), low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// The caller must ensure that four bytes exist from AT. The top byte is widened to unsigned before
// its shift, to keep it out of an int's sign bit.
std::uint32_t word_from(const std::vector<std::uint8_t> &bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace vorlan::gdb
