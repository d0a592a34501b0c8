// The console writer's write pattern, seen in the host's trace: fmt_console
// makes one call (or a few) and exits with its result.  Every row runs with
// a kernel that takes the writes, one that refuses them and one that takes
// a single byte of each: the results and the writes asked for stay the same.

#include <gtest/gtest.h>
#include <harness.h>
#include <lib/syscall-nr.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using vorlan::testing::program;
using vorlan::testing::root;

struct Row {
  std::vector<std::string> args;
  int status;                       // the call's result
  std::vector<unsigned> writes;     // byte counts asked for, in order
  std::string console;              // with a kernel that takes every byte
  int handle = 1;
};

std::string pattern(std::size_t n) {
  std::string digits;
  while (digits.size() < n) digits += "0123456789";
  return digits.substr(0, n);
}

const Row rows[] = {
    {{"printf", "0"}, 0, {}, ""},
    {{"printf", "1"}, 1, {1}, pattern(1)},
    {{"printf", "63"}, 63, {63}, pattern(63)},
    {{"printf", "64"}, 64, {64}, pattern(64)},
    {{"printf", "65"}, 65, {64, 1}, pattern(65)},
    {{"printf", "128"}, 128, {64, 64}, pattern(128)},
    {{"printf", "130"}, 130, {64, 64, 2}, pattern(130)},
    {{"vprintf", "65"}, 65, {64, 1}, pattern(65)},
    {{"hprintf", "130", "1"}, 130, {64, 64, 2}, pattern(130)},
    {{"vhprintf", "64", "1"}, 64, {64}, pattern(64)},
    {{"hprintf", "70", "2"}, 70, {64, 6}, "", 2},
    {{"vhprintf", "1", "5"}, 1, {1}, "", 5},
    {{"nul"}, 3, {3}, "a\0b"s},
    {{"putchar", "-1"}, -1, {1}, "\xff"},
    {{"putchar", "321"}, 321, {1}, "A"},
    {{"puts"}, 0, {5, 1}, "hello\n"},
    {{"puts-empty"}, 0, {0, 1}, "\n"},
    {{"order"}, 0, {3, 1, 6, 1, 1, 0, 1}, "one\ntwo 2\n34\n"},
};

enum class Kernel { takes_all, refuses, takes_one_byte };

const char *name(Kernel kernel) {
  switch (kernel) {
    case Kernel::takes_all: return "writes taken";
    case Kernel::refuses: return "writes refused";
    case Kernel::takes_one_byte: return "one byte of each write taken";
  }
  return "?";
}

std::string describe(const Row &row) {
  std::string text = "fmt_console";
  for (const auto &arg : row.args) text += " " + arg;
  return text;
}

void check(const Row &row, Kernel kernel) {
  SCOPED_TRACE(describe(row) + ", " + name(kernel));
  auto options = program("fmt_console", row.args);
  if (kernel == Kernel::refuses) options.faults.refuse_write = true;
  if (kernel == Kernel::takes_one_byte) options.faults.short_write = 1;
  auto result = vorlan::run(options);
  ASSERT_EQ(result.error, "");
  ASSERT_FALSE(result.processes.empty());
  EXPECT_EQ(root(result).ending, vorlan::Ending::exit);
  EXPECT_EQ(root(result).status, row.status);

  std::vector<unsigned> sizes;
  for (const auto &call : result.trace) {
    if (call.service != SYS_WRITE) continue;
    ASSERT_EQ(call.args.size(), 3u);
    EXPECT_EQ(call.args[0], static_cast<std::uint32_t>(row.handle));
    sizes.push_back(call.args[2]);
    // The fault is in force: otherwise this row would prove nothing.
    if (kernel == Kernel::refuses && row.handle == 1) {
      EXPECT_EQ(call.answer, -1);
    }
    if (kernel == Kernel::takes_one_byte && row.handle == 1 && call.args[2] > 1) {
      EXPECT_LE(call.answer, 1);
    }
  }
  EXPECT_EQ(sizes, row.writes);

  if (kernel == Kernel::takes_all) {
    EXPECT_EQ(result.console, row.console);
  }
  if (kernel == Kernel::refuses) {
    EXPECT_EQ(result.console, "");
  }
}

// As the command line runs it: the console a file, which the process writes
// itself, through the host's relay; the bytes and the result are the same.
TEST(ConsoleWriter, TheSameWhenTheProcessWritesTheConsoleItself) {
  for (const auto &row : rows) {
    SCOPED_TRACE(describe(row));
    auto options = program("fmt_console", row.args);
    options.keep_trace = false;
    options.console_fd = memfd_create("console", MFD_CLOEXEC);
    ASSERT_GE(options.console_fd, 0);
    auto result = vorlan::run(options);
    std::string console(static_cast<std::size_t>(lseek(options.console_fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(options.console_fd, console.data(), console.size(), 0), static_cast<ssize_t>(console.size()));
    close(options.console_fd);
    ASSERT_EQ(result.error, "");
    ASSERT_FALSE(result.processes.empty());
    EXPECT_EQ(root(result).ending, vorlan::Ending::exit);
    EXPECT_EQ(root(result).status, row.status);
    EXPECT_EQ(console, row.console);
    EXPECT_EQ(result.console_error, "");
  }
}

TEST(ConsoleWriter, WritesAndResultsWhateverTheKernelAnswers) {
  for (const auto &row : rows)
    for (auto kernel : {Kernel::takes_all, Kernel::refuses, Kernel::takes_one_byte})
      check(row, kernel);
}

}  // namespace
