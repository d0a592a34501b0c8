// The abort report, the call stack it prints, and the backtrace tool that
// reads it.
#include "elf_symbols.h"
#include "tool_run.h"
#include "utility_support.h"

#include <charconv>
#include <cstdint>

namespace vorlan::testing {
namespace {

// Three lines of output, which the line counts below build on: a report line, a stack line and
// this hint make five.
const std::string hint =
    "The `backtrace' program can make call stacks useful.\n"
    "Read \"Backtraces\" in the \"Debugging Tools\" chapter\n"
    "of the Vorlan documentation for more information.\n";

const std::string program_source = "tests/utility/util_backtrace.cc";

std::string program_path() { return bin_dir() + "/util_backtrace"; }

// The addresses of a "Call stack: 0x... 0x...." line; fails the test when
// the line is not in that form.
std::vector<std::uint64_t> call_stack(const std::string &line) {
  const std::string heading = "Call stack:";
  std::vector<std::uint64_t> addresses;
  // EXPECT_TRUE records a failure but carries on, so the same conditions are tested again below to
  // return an empty list before the line is cut.
  EXPECT_TRUE(line.starts_with(heading)) << line;
  EXPECT_TRUE(line.ends_with(".")) << line;
  if (!line.starts_with(heading) || !line.ends_with(".")) return addresses;
  std::string_view rest(line);
  rest.remove_prefix(heading.size());
  rest.remove_suffix(1);
  // One address per pass: " 0x8048000 0x8048010" gives 0x8048000, then 0x8048010. A pass drops at
  // least the three bytes of its prefix, so the loop ends on malformed text too.
  while (!rest.empty()) {
    EXPECT_TRUE(rest.starts_with(" 0x")) << line;
    if (!rest.starts_with(" 0x")) break;
    // from_chars in base 16 reads bare digits and accepts no 0x, so the prefix goes first.
    rest.remove_prefix(3);
    std::uint64_t address = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), address, 16);
    EXPECT_EQ(error, std::errc()) << line;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    addresses.push_back(address);
  }
  return addresses;
}

// The routine that holds each return address's call (the byte before the
// address: a call may be the last instruction of its routine).
std::vector<std::string> callers(const std::vector<std::uint64_t> &addresses) {
  auto symbols = function_symbols(program_path());
  std::vector<std::string> names;
  // An address outside the symbols' ranges adds "", so the names stay one for one with the
  // addresses and the comparison with the expected list fails there.
  for (std::uint64_t address : addresses) names.push_back(function_at(symbols, address - 1));
  return names;
}

using Names = std::vector<std::string>;

TEST(AbortReport, FromAFailedCheckNamesItThenWalksTheFramesToStart) {
  RunResult result = run(program("util_backtrace", {"check"}));
  expect_exit(result, 1);
  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_EQ(lines.size(), 5u) << result.console;

  EXPECT_EQ(lines[0], assertion_heading("lib/string.cc", "strlen", "string != NULL"));
  // Innermost frame first: debug_panic heads the list because the stack is printed by a call
  // inside it, and _start, the caller of main, ends it.
  EXPECT_EQ(callers(call_stack(lines[1])),
            (Names{"debug_panic", "strlen", "measure", "measure_nothing", "main", "_start"}));
  EXPECT_TRUE(result.console.ends_with(".\n" + hint)) << result.console;
}

TEST(AbortReport, TakesTheValuesOfItsMessage) {
  RunResult result = run(program("util_backtrace", {"message"}));
  expect_exit(result, 1);
  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_EQ(lines.size(), 5u) << result.console;

  // The expected number is looked up in the source by the text of the call, so edits that shift
  // lines in the test program leave this test valid.
  int line = line_of(program_source, "main", "debug_panic (__FILE__");
  EXPECT_EQ(lines[0], "User process ABORT at ../" + program_source + ":" + std::to_string(line) +
                          " in main(): 42% of the text at 0x1234");
  EXPECT_EQ(callers(call_stack(lines[1])), (Names{"debug_panic", "main", "_start"}));
}

TEST(AbortReport, OfAnUnreachableStatement) {
  RunResult result = run(program("util_backtrace", {"unreachable"}));
  expect_exit(result, 1);
  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_EQ(lines.size(), 5u) << result.console;

  int line = line_of(program_source, "main", "NOT_REACHED ();");
  EXPECT_EQ(lines[0], "User process ABORT at ../" + program_source + ":" + std::to_string(line) +
                          " in main(): executed an unreachable statement");
  EXPECT_EQ(callers(call_stack(lines[1])), (Names{"debug_panic", "main", "_start"}));
}

TEST(Backtrace, FromMainPrintsTwoAddressesAndTheHintOnlyOnce) {
  RunResult result = run(program("util_backtrace", {"twice"}));
  expect_exit(result, 0);
  std::vector<std::string> lines = split_lines(result.console);
  // One stack line, three hint lines, one stack line: the second stack is at index 4.
  ASSERT_EQ(lines.size(), 5u) << result.console;

  EXPECT_EQ(callers(call_stack(lines[0])), (Names{"main", "_start"}));
  EXPECT_EQ(callers(call_stack(lines[4])), (Names{"main", "_start"}));
  EXPECT_EQ(result.console, lines[0] + "\n" + hint + lines[4] + "\n");
}

TEST(Backtrace, ReportAfterAnEarlierBacktraceHasNoHint) {
  RunResult result = run(program("util_backtrace", {"hint_first"}));
  expect_exit(result, 1);
  std::vector<std::string> lines = split_lines(result.console);
  // Stack, three hint lines, report, stack. This count excludes a second hint, which would make
  // nine lines.
  ASSERT_EQ(lines.size(), 6u) << result.console;

  EXPECT_EQ(callers(call_stack(lines[0])), (Names{"main", "_start"}));
  EXPECT_EQ(lines[4], assertion_heading("lib/string.cc", "strlen", "string != NULL"));
  EXPECT_EQ(callers(call_stack(lines[5])),
            (Names{"debug_panic", "strlen", "measure", "measure_nothing", "main", "_start"}));
  EXPECT_TRUE(result.console.ends_with(".\n")) << result.console;
}

// The backtrace tool.

std::string tool_path() { return std::string(VORLAN_BUILD_DIR) + "/backtrace"; }

// "ROUTINE (.../FILE:LINE)" for the line of the source FILE, after the start
// of ROUTINE, that holds TEXT.
struct Frame {
  std::string routine, file, text;
};

// Line i of the output, addresses[i] and frames[i] describe one frame, so ADDRESSES must have at
// least as many entries as FRAMES. The line count is asserted first because the loop indexes the
// lines by frame.
void expect_frames(const std::string &output, const std::vector<std::uint64_t> &addresses,
                   const std::vector<Frame> &frames) {
  std::vector<std::string> lines = split_lines(output);
  ASSERT_EQ(lines.size(), frames.size()) << output;
  for (std::size_t i = 0; i < frames.size(); i++) {
    char address[32];
    // Padded to eight digits: 0x8048abc is expected as 0x08048abc.
    std::snprintf(address, sizeof address, "0x%08llx: ",
                  static_cast<unsigned long long>(addresses[i]));
    std::string where = frames[i].file + ":" +
                        std::to_string(line_of(frames[i].file, frames[i].routine, frames[i].text));
    EXPECT_TRUE(lines[i].starts_with(address + frames[i].routine + " (")) << lines[i];
    // The directory before FILE is left open; the slash keeps a longer name such as
    // mylib/string.cc from passing for lib/string.cc.
    EXPECT_TRUE(lines[i].ends_with("/" + where + ")")) << lines[i] << " is not at " << where;
  }
}

// The frames of the "check" case, innermost first, in the order of the names that the first
// AbortReport test expects. Each text is the call or check that the routine was in. This must stay
// below program_source, whose value it copies: the file's variables are initialised in order of
// definition.
const std::vector<Frame> check_frames = {
    {"debug_panic", "lib/user/debug.cc", "debug_backtrace ();"},
    {"strlen", "lib/string.cc", "ASSERT (string != NULL);"},
    {"measure", program_source, "return strlen (string);"},
    {"measure_nothing", program_source, "return measure (NULL) + 1;"},
    {"main", program_source, "return (int) measure_nothing ();"},
    {"_start", "lib/user/entry.cc", "exit (main (argc, argv));"},
};

TEST(BacktraceTool, NamesEachRoutineAndLineOfAReportOnItsInput) {
  RunResult result = run(program("util_backtrace", {"check"}));
  expect_exit(result, 1);
  auto addresses = call_stack(split_lines(result.console).at(1));

  ToolResult tool = run_tool(tool_path(), {program_path()}, result.console);
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.err, "");
  expect_frames(tool.out, addresses, check_frames);

  std::vector<std::string> words;
  // The same addresses once more as arguments, here without 0x; the output must match what the
  // report on standard input gave.
  for (std::uint64_t address : addresses) {
    char word[32];
    std::snprintf(word, sizeof word, "%llx", static_cast<unsigned long long>(address));
    words.push_back(word);
  }
  words.insert(words.begin(), program_path());
  ToolResult by_arguments = run_tool(tool_path(), words);
  EXPECT_EQ(by_arguments.status, 0) << by_arguments.err;
  EXPECT_EQ(by_arguments.out, tool.out);
}

TEST(BacktraceTool, GivesOneLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string input, error;
  } cases[] = {
      {{"/nonexistent/program", "0x8048000"}, "", "backtrace: /nonexistent/program: no such program\n"},
      {{program_path(), "0x80zz"}, "", "backtrace: bad address '0x80zz': expected a hexadecimal number such as 0x8048abc\n"},
      {{program_path()}, "no report here\n", "backtrace: no \"Call stack:\" line on standard input\n"},
      {{program_path()}, "Call stack: 0x8048000 main.\n", "backtrace: bad address 'main' in the call stack\n"},
  };
  // Two cases pass an address argument and the other two leave the tool to read its input. The
  // last has a valid address ahead of the bad word, so the empty output also shows that no frame
  // is printed before the error.
  for (const Case &c : cases) {
    ToolResult tool = run_tool(tool_path(), c.args, c.input);
    EXPECT_EQ(tool.status, 1) << c.error;
    EXPECT_EQ(tool.err, c.error);
    EXPECT_EQ(tool.out, "");
  }
}

}  // namespace
}  // namespace vorlan::testing
