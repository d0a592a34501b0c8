// The framed records that the fmt_* programs print (see fmt_support.h):
// "<key length>:<key><byte count>:<bytes>\n", repeated; split again and
// checked against a table of rows.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace format_test {

struct Frame {
  std::string key;
  std::string bytes;
};

struct Frames {
  std::vector<Frame> frames;
  std::string rest;  // whatever did not parse as a frame; empty when all did
};

// Reads a decimal count ending in ':' at the front of TEXT.
inline std::optional<std::size_t> take_count(std::string_view &text) {
  std::size_t value = 0, i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  if (i == 0 || i >= text.size() || text[i] != ':') return std::nullopt;
  text.remove_prefix(i + 1);
  return value;
}

inline std::optional<std::string> take_bytes(std::string_view &text) {
  auto count = take_count(text);
  if (!count || *count > text.size()) return std::nullopt;
  std::string bytes(text.substr(0, *count));
  text.remove_prefix(*count);
  return bytes;
}

inline Frames parse_frames(std::string_view console) {
  Frames result;
  while (!console.empty()) {
    std::string_view at = console;
    auto key = take_bytes(console);
    auto bytes = key ? take_bytes(console) : std::nullopt;
    if (!bytes || console.empty() || console.front() != '\n') {
      result.rest = std::string(at);
      break;
    }
    console.remove_prefix(1);
    result.frames.push_back({*key, *bytes});
  }
  return result;
}


struct Row {
  const char *key;
  std::string expected;
};

// Checks that CONSOLE is made of frames, one for each row, each with the
// row's expected bytes; a failure names the row (or the stray frame).
template <std::size_t N>
void expect_frames(const std::string &console, const Row (&rows)[N]) {
  auto parsed = parse_frames(console);
  EXPECT_EQ(parsed.rest, "") << "the program printed something that is no frame";

  std::map<std::string, std::string> printed;
  for (const auto &frame : parsed.frames)
    EXPECT_TRUE(printed.emplace(frame.key, frame.bytes).second)
        << "case printed twice: " << frame.key;

  for (const auto &row : rows) {
    auto it = printed.find(row.key);
    if (it == printed.end()) {
      ADD_FAILURE() << "row " << row.key << ": the program printed no such case";
      continue;
    }
    EXPECT_EQ(it->second, row.expected) << "row " << row.key;
    printed.erase(it);
  }
  for (const auto &[key, bytes] : printed)
    ADD_FAILURE() << "case " << key << " has no row; it printed \"" << bytes << "\"";
}

}  // namespace format_test
