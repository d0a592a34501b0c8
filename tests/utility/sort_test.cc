// sort, qsort, binary_search and bsearch: results and the exact sequence of
// comparator calls.
#include "utility_support.h"

#include <algorithm>
#include <sstream>

namespace vorlan::testing {
namespace {

// Each line: the case, the comparator's calls as the tags of their two
// arguments (k for a search's key), and the outcome: the tags in their
// final order, or the tag of the element found ("-" for none).
const char *const expected_lines[] = {
    "sort empty: => ",
    "sort one: => a",
    "sort 312: ba ca bc => bca",
    "sort equal two: ba => ba",
    // Not stable: the second comes first, the third second, the first last.
    "sort equal three: ba ca bc => bca",
    // Of two equal children, the left one is sifted up.
    "sort equal children: ba cb ac => acb",
    "sort 12345: db ed ea ce da bd db cd ab ba cb ba => abcde",
    "search 111 for 1: kb => b",
    "search 1111 for 1: kc => c",
    "search 1234 for 1: kc kb ka => a",
    "search 1234 for 4: kc kd => d",
    "search 1234 for 5: kc kd => -",
    "search 1234 for 0: kc kb ka => -",
    "search empty: => -",
    "search size 0: => -",
    "qsort: => -2147483648 -3 -3 0 5 7 9 2147483647",
    "bsearch 9: => 6",
    "bsearch 4: => -1",
};

std::vector<std::pair<int, int>> numbered(const std::string &line, const std::string &heading) {
  EXPECT_TRUE(line.starts_with(heading)) << line;
  std::vector<std::pair<int, int>> items;
  std::istringstream in(line.substr(heading.size()));
  int key, id;
  char colon;
  while (in >> key >> colon >> id) items.emplace_back(key, id);
  return items;
}

TEST(SortAndSearch, CallTheComparatorInTheirOrderAndGiveTheirResults) {
  RunResult result = run(program("util_sort"));
  expect_exit(result, 0);
  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_EQ(lines.size(), std::size(expected_lines) + 2) << result.console;

  for (std::size_t i = 0; i < std::size(expected_lines); i++) EXPECT_EQ(lines[i], expected_lines[i]);

  // Many repeated keys: ascending, and the same items as before.
  auto before = numbered(lines[std::size(expected_lines)], "many in:");
  auto after = numbered(lines[std::size(expected_lines) + 1], "many out:");
  ASSERT_EQ(before.size(), 150u);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end(),
                             [](auto a, auto b) { return a.first < b.first; }));
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace vorlan::testing
