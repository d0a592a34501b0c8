// The remote protocol's text: hex numbers, hex bytes (words little-endian,
// as the target keeps them) and the fields of a packet.
#pragma once

#include "hex_text.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::gdb {

int digit_value(char c);  // a hex digit's, -1 for any other character
std::string hex_word(std::uint32_t word);
std::optional<std::vector<std::uint8_t>> hex_to_bytes(std::string_view text);
std::uint32_t word_from(const std::vector<std::uint8_t> &bytes, std::size_t at);

// Each takes a field from the front of TEXT, which then starts after it.
std::optional<std::uint64_t> take_number(std::string_view &text);  // hex
bool take_char(std::string_view &text, char c);
// "ADDRESS,LENGTH" within the 32-bit address space.
bool take_range(std::string_view &text, std::uint32_t &address, std::uint32_t &length);

}  // namespace vorlan::gdb
