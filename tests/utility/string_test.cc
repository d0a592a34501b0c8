// The memory and string routines' results, as util_string prints them.
#include "utility_support.h"

#include <map>

namespace vorlan::testing {
namespace {

struct Expected {
  const char *name;
  const char *result;
};

// util_string prints "NAME: RESULT"; pointers as offsets into their block.
const Expected expected[] = {
    {"memmove up", "+2 1 2 1 2 3"},
    {"memmove down", "+0 3 4 5 4 5"},
    {"memmove same", "+0 7 8 9"},
    {"memcpy", "+1 \"zabczzz\\x00\""},
    {"memset", "+2 \"zaAAAzz\\x00\""},
    // Exactly 1 or -1, with 0x80 above 0x7f; 0 for size 0.
    {"memcmp", "1 -1 -1 0 0"},
    {"strcmp", "1 -1 -1 1 0 0 -1"},
    {"size 0, null pointers", "0 null null null null 0"},
    {"memchr", "+2 +2 null +6 +1"},
    {"strchr", "+6 +1 +1 null +1 +1"},
    {"strrchr", "+4 null null +3"},
    {"strpbrk", "+3 null null"},
    {"spans", "2 3 4 0 3"},
    {"strstr", "+2 +0 +0 null +1 +4 null"},
    {"strlen", "0 3"},
    {"strnlen", "2 3 3"},
    {"strlcpy 0", "6 \"zzzzzzz\\x00\""},
    {"strlcpy 1", "6 \"\\x00zzzzzz\\x00\""},
    {"strlcpy 4", "6 \"abc\\x00zzz\\x00\""},
    {"strlcpy 8", "6 \"abcdef\\x00\\x00\""},
    {"strlcat ab+cde 4", "5 \"abc\\x00zzz\\x00\""},
    // The result counts all of dst, even where it fills the buffer.
    {"strlcat abc+de 2", "5 \"abc\\x00zzz\\x00\""},
    {"strlcat abc+d 3", "4 \"abc\\x00zzz\\x00\""},
    {"strlcat ab+cd 8", "4 \"abcd\\x00zz\\x00\""},
    {"strlcat ab+cd 0", "4 \"ab\\x00zzzz\\x00\""},
    // Token@offset/save pointer after the call, then the string's bytes.
    {"strtok_r a,,b", "[a]@0/2 [b]@3/4 null/4 null/4 \"a\\x00,b\\x00\""},
    {"strtok_r empty", "null/0 null/0 \"\\x00\""},
    {"strtok_r delimiters only", "null/3 null/3 \",,,\\x00\""},
    {"strtok_r no delimiters", "[a b]@0/3 null/3 \"a b\\x00\""},
    {"strtok_r two sets", "[x]@1/3 [y]@3/5 [z]@5/7 null/7 \" x\\x00y\\x00z\\x00\\x00\""},
};

TEST(StringRoutines, GiveTheirResultsOnTheEdgeCases) {
  RunResult result = run(program("util_string"));
  expect_exit(result, 0);

  std::map<std::string, std::string> printed;
  for (const std::string &line : split_lines(result.console)) {
    std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    printed[line.substr(0, colon)] = line.substr(colon + 2);
  }
  for (const Expected &row : expected) {
    auto found = printed.find(row.name);
    if (found == printed.end())
      ADD_FAILURE() << row.name << ": not printed";
    else
      EXPECT_EQ(found->second, row.result) << row.name;
  }
  EXPECT_EQ(printed.size(), std::size(expected)) << result.console;
}

}  // namespace
}  // namespace vorlan::testing
