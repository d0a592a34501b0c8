// The library called from C: c_families (C) and c_families_cxx (the same
// source as C++) must print exactly these bytes, make these kernel calls and
// end as these cases say.
#include <tool_run.h>
#include <utility_support.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorlan::testing {
namespace {

// Runs the C and the C++ build through the same checks of console, call trace and process records.
// The parameter of CFamilies is the program's name, so each TEST_P runs once for either build, and
// a difference between them fails just one of the pair. The two texts are whole consoles in print
// order: a changed print in the program needs the same change here. The last test stands apart,
// reading the debug information of the built files to show that the pair really differs in
// language.
const char tour_console[] =
    "printf: [-42] [    7] [3    ] [beef] [0XBEEF] [10] [q] [str] [cu] [%]\n"
    "printf: 70 characters\n"
    "printf: [-9223372036854775808] [18446744073709551615] [44] [4464] [8] [-3] "
    "[1099511627776] [1,234,567] [+0012] [ 5]\n"
    "printf: [0x1234] [0] [(null)]\n"
    "vprintf: [via 2]\n"
    "hprintf: [to the console]\n"
    "vhprintf: [to the console]\n"
    "hprintf to handle 2: 4\n"
    "pc\n"
    "puts: one line\n"
    "snprintf: 7 [abc-] [#]\n"
    "vsnprintf: 5 [00abc]\n"
    "snprintf into nothing: 6\n"
    "00000020  43 09 66 61 6d 69 6c 69-65 73 01 7f 20 68 65 78 |C.families.. hex|\n"
    "00000030  00                                              |.               |\n"
    "00000010                                            43 09 \n"
    "00000020  66 61 6d \n"
    "memmove: 0101234789\n"
    "memcpy, memset: ab01234...\n"
    "memcmp: 1 0; strcmp: 1 1 0\n"
    "memchr: two;three; strchr: ,two;three; strrchr: e; strpbrk: ,two;three; strstr: three\n"
    "strchr of NUL: 1; strstr absent: null\n"
    "strspn: 3; strcspn: 7; strlen: 13; strnlen: 4 2\n"
    "strtok_r: [one] [two] [three]\n"
    "strlcat: 8 [abcde]\n"
    "strlcpy: 15 [longe]\n"
    "ctype: 111 000 00\n"
    "atoi: -123 77 0 42 -2147483648 1\n"
    "qsort: -40 -3 0 5 5 7 12 99\n"
    "bsearch: index 5; missing: null\n"
    "sort descending: 99 12 7 5 5 0 -3 -40\n"
    "binary_search: index 6\n";

// The 22 leaves out the message's NUL, and 4294967295 is an answer of -1 seen through tell's
// unsigned result.
const char calls_console[] =
    "write: to the console\n"
    "write: 22\n"
    "write to handle 5: -1\n"
    "exec: a pid\n"
    "wait: 7; again: -1\n"
    "exec of nothing: -1\n"
    "create 0, remove 0, open -1, filesize -1, read -1\n"
    "tell 4294967295, mmap -1\n"
    "chdir 0, mkdir 0, readdir 0, isdir 0, inumber -1\n"
    "services: 0..19\n";

class CFamilies : public ::testing::TestWithParam<const char *> {};

TEST_P(CFamilies, TourPrintsWhatEachFamilyGives) {
  RunResult result = run(program(GetParam(), {"tour"}));
  expect_exit(result, 0);
  EXPECT_EQ(result.console, tour_console);
}

TEST_P(CFamilies, EveryWrapperMakesItsCall) {
  RunResult result = run(program(GetParam(), {"calls"}));
  expect_exit(result, 0);
  EXPECT_EQ(result.console, calls_console);

  // Only calls of process 1 count, so the child's exit cannot stand in for the parent's own, which
  // _start makes when main returns.
  std::set<int> services;
  for (const TraceRecord &call : result.trace)
    if (call.pid == 1) services.insert(call.service);
  // Starts at SYS_EXIT because a halt would end the run before the other calls were made;
  // HaltEndsTheRun covers that service.
  for (int service = SYS_EXIT; service <= SYS_INUMBER; service++)
    EXPECT_TRUE(services.contains(service)) << service_name(service);

  // Exactly two records: the parent and the child. The exec of a program that does not exist must
  // leave none.
  ASSERT_EQ(result.processes.size(), 2u);
  EXPECT_EQ(result.processes[1].command_line, std::string(GetParam()) + " child");
  EXPECT_EQ(result.processes[1].ending, Ending::exit);
  EXPECT_EQ(result.processes[1].status, 7);
}

TEST_P(CFamilies, HaltEndsTheRun) {
  RunResult result = run(program(GetParam(), {"halt"}));
  EXPECT_TRUE(result.halted);
  // back() on an empty trace is undefined, so the test stops here if nothing was recorded.
  ASSERT_FALSE(result.trace.empty());
  EXPECT_EQ(result.trace.back().service, SYS_HALT);
  EXPECT_EQ(root(result).ending, Ending::halt);
}

TEST_P(CFamilies, FailedAssertPrintsTheAbortReport) {
  RunResult result = run(program(GetParam(), {"assert"}));
  // debug_panic ends the process with status 1 after the report.
  expect_exit(result, 1);
  std::vector<std::string> lines = split_lines(result.console);
  ASSERT_EQ(lines.size(), 5u) << result.console;
  EXPECT_EQ(lines[0], assertion_heading("tests/c/c_families.c", "check_positive", "value > 0"));
  // Only the start is compared, since the addresses depend on how the program was built.
  EXPECT_TRUE(lines[1].starts_with("Call stack: 0x")) << lines[1];
  EXPECT_EQ(lines[2], "The `backtrace' program can make call stacks useful.");
  EXPECT_EQ(lines[3], "Read \"Backtraces\" in the \"Debugging Tools\" chapter");
  EXPECT_EQ(lines[4], "of the Vorlan documentation for more information.");
}

INSTANTIATE_TEST_SUITE_P(Library, CFamilies, ::testing::Values("c_families", "c_families_cxx"),
                         [](const auto &info) {
                           // The names become part of the test names, which may hold only letters,
                           // digits and underscores, so the case is named by language and not by
                           // file.
                           return std::string(info.param) == "c_families" ? "C" : "Cxx";
                         });

// The main module's language, as the compiler recorded it in the debug
// information: the C program must really be compiled as C.
std::string first_producer(const std::string &name) {
  ToolResult readelf = run_tool(VORLAN_READELF, {"--debug-dump=info", bin_dir() + "/" + name});
  EXPECT_EQ(readelf.status, 0) << readelf.err;
  std::size_t at = readelf.out.find("DW_AT_producer");
  if (at == std::string::npos) return "";
  std::size_t start = readelf.out.find("GNU ", at);
  // Searching from start + 4 skips the space within "GNU " and stops at the next one, so "GNU C17"
  // is cut off before the compiler version and the options that follow it.
  return readelf.out.substr(start, readelf.out.find(' ', start + 4) - start);
}

TEST(CFamiliesBuild, TheCProgramIsCompiledAsC17AndItsTwinAsCxx20) {
  EXPECT_EQ(first_producer("c_families"), "GNU C17");
  EXPECT_EQ(first_producer("c_families_cxx"), "GNU C++20");
}

}  // namespace
}  // namespace vorlan::testing
