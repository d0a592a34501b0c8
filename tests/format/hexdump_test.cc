// hex_dump, line by line and byte for byte; every piece of a line is a
// printf of its own, so the writes in the trace count the pieces.

#include <gtest/gtest.h>
#include <harness.h>
#include <lib/syscall-nr.h>

#include <string>
#include <vector>

namespace {

using vorlan::testing::program;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

struct Row {
  std::vector<std::string> args;
  std::string expected;
  std::size_t writes;
};

const Row rows[] = {
    {{"hello", "1"},
     "00000020  " + spaces(30) + "48 65 6c 6c 6f 2c |" + spaces(10) + "Hello,|\n" +
         "00000030  20 77 6f 72 6c 64 21 0a-" + spaces(24) + "| world!." + spaces(8) + "|\n",
     72},
    {{"hello", "0"},
     "00000020  " + spaces(30) + "48 65 6c 6c 6f 2c \n" +
         "00000030  20 77 6f 72 6c 64 21 0a-\n",
     28},
    {{"sixteen"},
     "00000100  41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50 |ABCDEFGHIJKLMNOP|\n",
     36},
    {{"empty"}, "", 0},
    // The offset is 32-bit: the second line is at 0 again.
    {{"wrap"},
     "fffffff0  " + spaces(24) + "00 01 02 03 04 05 06 07 |" + spaces(8) + "........|\n" +
         "00000000  08 09 0a 0b 0c 0d 0e 0f-" + spaces(24) + "|........" + spaces(8) + "|\n",
     72},
    // Column 7 has no byte, so no '-'; 0x20 and 0x7e print, their
    // neighbours do not.
    {{"chars"},
     "00000000  " + spaces(24) + "00 1f 20 41 7e 7f 80 ff |" + spaces(8) + ".. A~...|\n",
     36},
};

TEST(HexDump, LinesAndWrites) {
  for (const auto &row : rows) {
    SCOPED_TRACE("fmt_hexdump " + row.args.at(0) + (row.args.size() > 1 ? " " + row.args[1] : ""));
    auto result = vorlan::run(program("fmt_hexdump", row.args));
    ASSERT_EQ(result.exit_code, 0) << result.error << result.console;
    EXPECT_EQ(result.console, row.expected);

    std::size_t writes = 0;
    for (const auto &call : result.trace) writes += call.service == SYS_WRITE;
    EXPECT_EQ(writes, row.writes);
  }
}

}  // namespace
