// The conversion engine, case by case: fmt_cases prints each case's output
// keyed by the case's source text (its CASE arguments), and this table holds
// what each must be.

#include <gtest/gtest.h>
#include <harness.h>

#include <string>

#include "frames.h"

namespace {

using namespace std::string_literals;
using vorlan::testing::program;

using format_test::Row;  // key: the arguments of CASE in fmt_cases.cc, as written

// Checks the formatter by comparing one program's console with a table of expected texts, a row
// for each case. The test runs fmt_cases once, requires exit code 0, then passes the console and
// the table together to expect_frames. The key is what ties a row to its case, so a changed format
// or argument needs the same edit on both sides. The string here is shared by the rows that end
// inside a conversion; its s suffix keeps the NUL and the text after it, where a plain literal
// turned into a string would stop at the percent sign.
const std::string unfinished = "<<no %\0 conversion>>"s;

// Keys are raw literals, so \0 in a key is two source characters, while an output holds the real
// byte. Precision is capped at 63, separators included: %.100d of 5 gives 62 zeros and the 5, and
// the grouped octal number of 29 characters gets 34 zeros. 4294967301 is 2^32 + 5, so a precision
// that wrapped would give 00005 instead. A negative * width justifies to the left; a negative *
// precision counts as none and leaves the 0 flag in force, so %08.*d with -3 and 42 gives
// 00000042.
const Row rows[] = {
    // Integers and zero.
    {R"("%d", 0)", "0"},
    {R"("%.0d", 0)", ""},
    {R"("%5.0d", 0)", "     "},
    {R"("%+.0d", 0)", "+"},
    {R"("% .0d", 0)", " "},
    {R"("%+d", 0)", "+0"},
    {R"("%#o", 0)", "0"},
    {R"("%#.0o", 0)", "0"},
    {R"("%#o", 8)", "010"},
    {R"("%#.5o", 8)", "00010"},
    {R"("%#8.0o", 0)", "       0"},
    {R"("%#x", 0)", "0"},
    {R"("%#.0x", 0)", ""},
    {R"("%#x", 255)", "0xff"},
    {R"("%#X", 255)", "0XFF"},
    {R"("%#07x", 255)", "0x000ff"},
    {R"("%-#10x", 255)", "0xff      "},
    {R"("%#.3x", 1)", "0x001"},
    {R"("%05d", -42)", "-0042"},
    {R"("%5d", -42)", "  -42"},
    {R"("% 05d", 3)", " 0003"},
    {R"("%-+5d", 3)", "+3   "},
    {R"("%+ d", 42)", "+42"},
    {R"("% +d", 42)", "+42"},
    {R"("%+u", 42)", "42"},
    {R"("% u", 42)", "42"},
    {R"("%+o", 8)", "10"},
    {R"("%05.3d", 7)", "  007"},
    {R"("%08.*d", -3, 42)", "00000042"},
    {R"("%*d", -5, 42)", "42   "},
    {R"("%0*d", -5, 42)", "42   "},
    {R"("%*.*d", 8, 3, 42)", "     042"},
    {R"("%-05d|", 42)", "42   |"},
    {R"("%--+-5d|", 42)", "+42  |"},
    {R"("%i %d", INT32_MIN, INT32_MAX)", "-2147483648 2147483647"},
    {R"("%u %x %X %o", -1, -1, 0xabcdef, -1)", "4294967295 ffffffff ABCDEF 37777777777"},
    {R"("%lld", INT64_MIN)", "-9223372036854775808"},
    {R"("%jd", INT64_MIN)", "-9223372036854775808"},
    {R"("%llu", UINT64_MAX)", "18446744073709551615"},
    {R"("%llx", 0x123456789abcdef0ULL)", "123456789abcdef0"},
    {R"("%llo", UINT64_MAX)", "1777777777777777777777"},
    {R"("%#'llo", UINT64_MAX)", "01,777,777,777,777,777,777,777"},
    {R"("%.100d", 5)", std::string(62, '0') + "5"},
    {R"("%#.100o", 8)", std::string(61, '0') + "10"},
    {R"("%#'.100llo", UINT64_MAX)", std::string(34, '0') + "1,777,777,777,777,777,777,777"},
    {R"("%-+#'70.100lld|", INT64_MIN)",
     "-" + std::string(38, '0') + "9,223,372,036,854,775,808" + std::string(6, ' ') + "|"},
    {R"("%.4294967301d", 5)", std::string(62, '0') + "5"},
    {R"("%.99999999999999999999u", 5)", std::string(62, '0') + "5"},

    // Grouping: the precision counts separators, the zeros it adds get none.
    {R"("%'d", 1234)", "1,234"},
    {R"("%'o", 512)", "1,000"},
    {R"("%'x", 0x12345)", "1,2345"},
    {R"("%#'o", 512)", "01,000"},
    {R"("%'#010x", 0x12345)", "0x001,2345"},
    {R"("%'.8d", 12345)", "0012,345"},
    {R"("%'07d", 1000)", "001,000"},
    {R"("%'d %'d %'d", 0, 123, -1234567)", "0 123 -1,234,567"},
    {R"("%'llu", UINT64_MAX)", "18,446,744,073,709,551,615"},

    // Length modifiers.
    {R"("%hhd", 255)", "-1"},
    {R"("%hhu", 511)", "255"},
    {R"("%hhx", 511)", "ff"},
    {R"("%hd", 98304)", "-32768"},
    {R"("%hu", 98304)", "32768"},
    {R"("%zd", SIZE_MAX)", "-1"},
    {R"("%zu", SIZE_MAX)", "4294967295"},
    {R"("%td", -1)", "-1"},
    {R"("%tu", -1)", "4294967295"},
    {R"("%ld %lu", -1L, -1L)", "-1 4294967295"},
    {R"("%qd")", "<<no %q conversion>>d"},
    {R"("%Ld")", "<<no %L conversion>>d"},
    {R"("%hhhd")", "<<no %h conversion>>d"},
    {R"("%lllx")", "<<no %l conversion>>x"},
    {R"("%lld %d", 1LL << 40, 7)", "1099511627776 7"},
    {R"("%jx %x", (uintmax_t) 0x1122334455667788ULL, 0x99)", "1122334455667788 99"},
    {R"("%hhd %hd %d", 0x1ff, 0x1ffff, 5)", "-1 -1 5"},

    // Characters, strings, pointers.
    {R"("%5c", 'a')", "    a"},
    {R"("%-5c", 'a')", "a    "},
    {R"("%c", 321)", "A"},
    {R"("%.5c", 'a')", "a"},
    {R"("%-3c", 0)", "\0  "s},
    {R"("%05c%+c%#c", 'x', 'y', 'z')", "    xyz"},
    {R"("%s", NULL)", "(null)"},
    {R"("%.3s", NULL)", "(nu"},
    {R"("%05s", "ab")", "   ab"},
    {R"("%5.1s", "abc")", "    a"},
    {R"("%3s", "abcdef")", "abcdef"},
    {R"("%.0s", "abc")", ""},
    {R"("%.10s|%-6s|%.*s", "abc", "x", 2, "wxyz")", "abc|x     |wx"},
    {R"("%.*s|", -1, "abc")", "abc|"},
    {R"("%lls", "abc")", "abc"},
    {R"("%p", NULL)", "0"},
    {R"("%p", (void *) 0x12)", "0x12"},
    {R"("%-10p", (void *) 0x12)", "      0x12"},
    {R"("%010p", (void *) 0x12)", "      0x12"},
    {R"("%.5p", (void *) 0x12)", "0x00012"},
    {R"("%+ '#p", (void *) 0x12345)", "0x12345"},
    {R"("%jp %d", (void *) 0x12, 7)", "0x12 7"},
    {R"("%p", (void *) 0xfffffffc)", "0xfffffffc"},

    // Unsupported and odd specifications take no argument.
    {R"("%e %d", 7)", "<<no %e in kernel>> 7"},
    {R"("%E%f%g%G")", "<<no %E in kernel>><<no %f in kernel>><<no %g in kernel>><<no %G in kernel>>"},
    {R"("%n%d", 5)", "<<no %n in kernel>>5"},
    {R"("%y")", "<<no %y conversion>>"},
    {R"("%5%")", "<<no %% conversion>>"},
    {R"("%%")", "%"},
    {R"("100%% sure")", "100% sure"},
    {R"("%5-d")", "<<no %- conversion>>d"},
    {R"("%*5d", 3)", "<<no %5 conversion>>d"},
    {R"("%-08.3hhy")", "<<no %y conversion>>"},
    {R"("%\xff|")", "<<no %\xff conversion>>|"},
    {R"("")", ""},
    {R"("plain text")", "plain text"},
    {R"("%s=%d%c", "x", 5, '!')", "x=5!"},

    // A format that ends inside a conversion: its NUL is the letter, and the
    // "ZZ" after it is never read.
    {R"("abc%")", "abc" + unfinished},
    {R"("%\0ZZ")", unfinished},
    {R"("%-\0ZZ")", unfinished},
    {R"("%5\0ZZ")", unfinished},
    {R"("%.\0ZZ")", unfinished},
    {R"("%.5\0ZZ")", unfinished},
    {R"("%ll\0ZZ")", unfinished},
    {R"("%h\0ZZ")", unfinished},
    {R"("%*\0ZZ", 3)", unfinished},
    {R"("%.*\0ZZ", 3)", unfinished},
};

// Some rows put a plain conversion after the one they are about, which shows how far the arguments
// have advanced: %d must still read 7 after a 64-bit %lld, and must read 7 after %e because the
// unsupported letter takes no argument. An engine that took too few or too many bytes would print
// a wrong second value.
TEST(ConversionEngine, EachCaseGivesItsOutput) {
  auto result = vorlan::run(program("fmt_cases"));
  // Stops before the comparison, since a run that ended early would leave later cases without
  // output; the error and the console are shown instead.
  ASSERT_EQ(result.exit_code, 0) << result.error << result.console;

  // A NUL may occur inside a case's output, as %-3c of 0 gives a NUL and two spaces, so the
  // console has to be handled by length and not as a C string.
  format_test::expect_frames(result.console, rows);
}

}  // namespace
