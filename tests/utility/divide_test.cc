// The 64-bit division entries against the host's own 64-bit arithmetic.
#include "utility_support.h"

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <limits>

namespace vorlan::testing {
namespace {

struct Line {
  char op = 0;  // 'u' or 's'
  std::uint64_t n = 0, d = 0;
  std::uint64_t q = 0, r = 0;    // from the entries called by name
  std::uint64_t q2 = 0, r2 = 0;  // from `/' and `%' together
};

Line parse(const std::string &text) {
  Line line;
  std::uint64_t *fields[] = {&line.n, &line.d, &line.q, &line.r, &line.q2, &line.r2};
  std::size_t at = 1;
  line.op = text.empty() ? 0 : text[0];
  for (std::uint64_t *field : fields) {
    if (at + 17 > text.size() || text[at] != ' ') throw std::runtime_error("bad line: " + text);
    auto [end, error] = std::from_chars(text.data() + at + 1, text.data() + at + 17, *field, 16);
    if (error != std::errc() || end != text.data() + at + 17)
      throw std::runtime_error("bad line: " + text);
    at += 17;
  }
  if (at != text.size()) throw std::runtime_error("bad line: " + text);
  return line;
}

// What the host computes for the line's operands.  C++ leaves
// INT64_MIN / -1 undefined; the library wraps it to INT64_MIN, remainder 0.
void expect_right(const Line &line, const std::string &text) {
  std::uint64_t q, r;
  if (line.op == 'u') {
    q = line.n / line.d;
    r = line.n % line.d;
  } else {
    ASSERT_EQ(line.op, 's') << text;
    auto n = static_cast<std::int64_t>(line.n), d = static_cast<std::int64_t>(line.d);
    if (n == std::numeric_limits<std::int64_t>::min() && d == -1) {
      q = line.n;
      r = 0;
    } else {
      q = static_cast<std::uint64_t>(n / d);
      r = static_cast<std::uint64_t>(n % d);
    }
  }
  EXPECT_EQ(line.q, q) << "quotient: " << text;
  EXPECT_EQ(line.r, r) << "remainder: " << text;
  EXPECT_EQ(line.q2, q) << "combined quotient: " << text;
  EXPECT_EQ(line.r2, r) << "combined remainder: " << text;
}

std::vector<Line> run_divide(const std::vector<std::string> &args) {
  RunResult result = run(program("util_divide", args));
  expect_exit(result, 0);
  std::vector<Line> lines;
  for (const std::string &text : split_lines(result.console)) {
    lines.push_back(parse(text));
    expect_right(lines.back(), text);
  }
  return lines;
}

TEST(Division, EdgeCases) {
  const char *pairs[][3] = {
      {"u", "ffffffffffffffff", "1"},
      {"u", "ffffffffffffffff", "100000000"},  // 2^32: the second case with s = 31
      {"u", "ffffffffffffffff", "ffffffff"},
      {"u", "ffffffffffffffff", "ffffffffffffffff"},
      {"u", "fffffffffffffffe", "ffffffffffffffff"},
      {"u", "ffffffffffffffff", "8000000000000000"},  // s = 0
      {"u", "10100000005", "200000000"},              // 128, 2^32 + 5
      {"u", "5", "100000000"},                        // divisor above the dividend
      {"u", "ffffffff", "100000000"},
      {"u", "0", "7"},
      {"u", "ffffffff00000000", "ffffffff"},
      {"u", "7fffffffffffffff", "100000001"},
      {"u", "123456789abcdef0", "fedcba98"},
      {"u", "123456789abcdef0", "123456789"},
      {"u", "fffffffeffffffff", "ffffffff"},  // high half equal to the divisor
      {"s", "fffffffffffffff9", "2"},                 // -7 / 2
      {"s", "7", "fffffffffffffffe"},                 // 7 / -2
      {"s", "fffffffffffffff9", "fffffffffffffffe"},  // -7 / -2
      {"s", "8000000000000000", "ffffffffffffffff"},  // INT64_MIN / -1 wraps
      {"s", "8000000000000000", "1"},
      {"s", "8000000000000000", "8000000000000000"},
      {"s", "7fffffffffffffff", "8000000000000000"},
      {"s", "8000000000000000", "100000000"},
      {"s", "fffffefefffffffb", "200000000"},  // -(2^40 + 2^32 + 5) % 2^33
      {"s", "ffffffffffffffff", "7fffffffffffffff"},
  };
  std::vector<std::string> args;
  for (const auto &pair : pairs) args.insert(args.end(), std::begin(pair), std::end(pair));

  // Divisors whose high half lies on either side of each step of the
  // leading-zero count, which picks the normalising shift.
  for (const char *high : {"ffff", "10000", "ffffff", "1000000", "fffffff", "10000000",
                           "3fffffff", "40000000", "7fffffff", "80000000"})
    for (const char *low : {"00000000", "ffffffff"})
      for (const char *n : {"ffffffffffffffff", "c0000000ffffffff"})
        args.insert(args.end(), {"u", n, std::string(high) + low});

  std::vector<Line> lines = run_divide(args);
  EXPECT_EQ(lines.size(), args.size() / 3);
}

TEST(Division, RandomOperands) {
  for (const char *seed : {"1", "20261222"}) {
    std::vector<Line> lines = run_divide({"random", seed, "1000"});
    ASSERT_EQ(lines.size(), 2000u) << "seed " << seed;

    // Both of the unsigned division's cases, and every sign pairing of the
    // signed one, must have come up often.
    int wide = 0, narrow = 0, signs[4] = {};
    for (const Line &line : lines) {
      if (line.op == 'u') (line.d >> 32 ? wide : narrow)++;
      if (line.op == 's') signs[(line.n >> 63) * 2 + (line.d >> 63)]++;
    }
    EXPECT_GT(wide, 200) << "seed " << seed;
    EXPECT_GT(narrow, 200) << "seed " << seed;
    for (int count : signs) EXPECT_GT(count, 100) << "seed " << seed;
  }
}

TEST(Division, DecimalDigitsByRepeatedDivision) {
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10},
                              std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(value));
    RunResult result = run(program("util_divide", {"digits", hex}));
    expect_exit(result, 0);
    EXPECT_EQ(result.console, std::to_string(value) + "\n");
  }
}

}  // namespace
}  // namespace vorlan::testing
