// snprintf at the edges of truncation: fmt_snprintf prints, per call, the
// result and the whole region around the array: four '#' guard bytes, the
// array (filled with '~' beforehand), four more '#'.

#include <gtest/gtest.h>
#include <harness.h>

#include <string>

#include "frames.h"

namespace {

using namespace std::string_literals;
using vorlan::testing::program;

const std::string quarter = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

using format_test::Row;

// "hello, 42" is 9 characters long (L).
const Row rows[] = {
    {"size 0", "result 9 ########"},
    {"size 1", "result 9 ####\0####"s},
    {"size 5", "result 9 ####hell\0####"s},
    {"size L", "result 9 ####hello, 4\0####"s},
    {"size L+1", "result 9 ####hello, 42\0####"s},
    {"size L+2", "result 9 ####hello, 42\0~####"s},
    {"empty format", "result 0 ####\0~~~####"s},
    {"NUL from %c", "result 3 ####a\0b\0~~~~####"s},
    {"200 into 128", "result 200 ####" + (quarter + quarter + quarter + quarter).substr(0, 127) + "\0####"s},
    {"null array", "result 9"},
};

TEST(BoundedFormatting, StoresWhatFitsAndCountsEverything) {
  auto result = vorlan::run(program("fmt_snprintf"));
  ASSERT_EQ(result.exit_code, 0) << result.error << result.console;

  format_test::expect_frames(result.console, rows);
}

}  // namespace
