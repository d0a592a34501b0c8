// Bytes as lowercase hexadecimal text, two digits each.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorlan {

inline std::string hex_byte(unsigned byte) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[(byte >> 4) & 0xf], digits[byte & 0xf]};
}

inline std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) text += hex_byte(byte);
  return text;
}

}  // namespace vorlan
