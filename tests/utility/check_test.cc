// Every precondition check of the string and stdlib modules: util_check
// breaks one and the report must name that check.
#include "utility_support.h"

namespace vorlan::testing {
namespace {

struct Check {
  const char *name;      // util_check's case
  const char *file;      // the source of the check, in the source tree
  const char *function;  // the routine that reports
  const char *condition;
};

void PrintTo(const Check &check, std::ostream *out) { *out << check.name; }

class FailedCheck : public ::testing::TestWithParam<Check> {};

TEST_P(FailedCheck, ReportsItsConditionFileLineAndRoutine) {
  const Check &check = GetParam();
  RunResult result = run(program("util_check", {check.name}));
  expect_exit(result, 1);

  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], assertion_heading(check.file, check.function, check.condition));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Call stack: 0x")) << lines[1];
}

const Check checks[] = {
    {"memcpy_dst", "lib/string.cc", "memcpy", "dst != NULL || size == 0"},
    // With both pointers null, the first argument's check comes first.
    {"memcpy_both", "lib/string.cc", "memcpy", "dst != NULL || size == 0"},
    {"memcpy_src", "lib/string.cc", "memcpy", "src != NULL || size == 0"},
    {"memmove_dst", "lib/string.cc", "memmove", "dst != NULL || size == 0"},
    {"memmove_src", "lib/string.cc", "memmove", "src != NULL || size == 0"},
    {"memcmp_a", "lib/string.cc", "memcmp", "a != NULL || size == 0"},
    {"memcmp_b", "lib/string.cc", "memcmp", "b != NULL || size == 0"},
    {"strcmp_a", "lib/string.cc", "strcmp", "a != NULL"},
    {"strcmp_b", "lib/string.cc", "strcmp", "b != NULL"},
    {"memchr_block", "lib/string.cc", "memchr", "block != NULL || size == 0"},
    {"strchr_string", "lib/string.cc", "strchr", "string != NULL"},
    // The set routines check nothing themselves: strchr finds the null set.
    {"strcspn_stop", "lib/string.cc", "strchr", "string != NULL"},
    {"strspn_skip", "lib/string.cc", "strchr", "string != NULL"},
    {"strpbrk_stop", "lib/string.cc", "strchr", "string != NULL"},
    {"strtok_r_delimiters", "lib/string.cc", "strtok_r", "delimiters != NULL"},
    {"strtok_r_save_ptr", "lib/string.cc", "strtok_r", "save_ptr != NULL"},
    {"strtok_r_s", "lib/string.cc", "strtok_r", "s != NULL"},
    {"memset_dst", "lib/string.cc", "memset", "dst != NULL || size == 0"},
    {"strlen_string", "lib/string.cc", "strlen", "string != NULL"},
    // strstr measures its arguments first, so strlen reports.
    {"strstr_haystack", "lib/string.cc", "strlen", "string != NULL"},
    {"strstr_needle", "lib/string.cc", "strlen", "string != NULL"},
    // Unlike the block routines, these take no null dst even for size 0.
    {"strlcpy_dst", "lib/string.cc", "strlcpy", "dst != NULL"},
    {"strlcpy_src", "lib/string.cc", "strlcpy", "src != NULL"},
    {"strlcat_dst", "lib/string.cc", "strlcat", "dst != NULL"},
    {"strlcat_src", "lib/string.cc", "strlcat", "src != NULL"},
    {"atoi_s", "lib/stdlib.cc", "atoi", "s != NULL"},
    // sort checks on every call, whatever the count.
    {"sort_array", "lib/stdlib.cc", "sort", "array != NULL || cnt == 0"},
    {"sort_compare", "lib/stdlib.cc", "sort", "compare != NULL"},
    {"sort_size", "lib/stdlib.cc", "sort", "size > 0"},
    {"qsort_size", "lib/stdlib.cc", "sort", "size > 0"},
};

INSTANTIATE_TEST_SUITE_P(Library, FailedCheck, ::testing::ValuesIn(checks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlan::testing
