// atoi on its table of texts, and the null text.
#include "utility_support.h"

#include <cstdio>

namespace vorlan::testing {
namespace {

struct Row {
  std::string text;
  int value;
};

// util_atoi's form of a text: "=" and each byte, those that a command line
// might not carry as themselves written \xHH.
std::string encoded(const std::string &text) {
  std::string word = "=";
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      word += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      word += hex;
    }
  }
  return word;
}

const Row rows[] = {
    {"", 0},
    {"-", 0},
    {"+", 0},
    {"-0", 0},
    {"   42", 42},
    {"\t\n\v\f\r42", 42},
    {"\b42", 0},
    {"\xa0" "42", 0},
    {"+42", 42},
    {"-42", -42},
    {"+-42", 0},
    {"-+42", 0},
    {"- 42", 0},
    {"42abc", 42},
    {"4 2", 4},
    {"0x10", 0},
    {"007", 7},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    // Beyond 32 bits the number wraps modulo 2^32.
    {"2147483648", -2147483647 - 1},
    {"-2147483649", 2147483647},
    {"4294967296", 0},
    {"4294967297", 1},
    {"-4294967295", 1},
    {"99999999999", 1215752191},
    {" \t-12x34", -12},
};

TEST(Atoi, ReadsEachTextOfTheTable) {
  std::vector<std::string> words;
  for (const Row &row : rows) words.push_back(encoded(row.text));
  RunResult result = run(program("util_atoi", words));
  expect_exit(result, 0);

  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_EQ(lines.size(), std::size(rows)) << result.console;
  for (std::size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ(lines[i], std::to_string(rows[i].value)) << "text " << words[i];
}

}  // namespace
}  // namespace vorlan::testing
