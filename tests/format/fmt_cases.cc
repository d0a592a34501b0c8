/* Runs each case of the conversion engine's table through vsnprintf and
   prints the output framed, keyed by the case's own source text; the
   host-side test holds the expected outputs. */

#include <stdarg.h>
#include <stdint.h>
#include "fmt_support.h"

/* No format attribute: many formats here are malformed on purpose. */
static void
run_case (const char *key, const char *format, ...)
{
  char out[256];
  va_list args;
  int len;

  va_start (args, format);
  len = vsnprintf (out, sizeof out, format, args);
  va_end (args);
  if (len < 0 || len >= (int) sizeof out)
    {
      printf ("%s: %d characters do not fit\n", key, len);
      return;
    }
  print_frame (key, out, len);
}

#define CASE(...) run_case (#__VA_ARGS__, __VA_ARGS__)

static void
integers (void)
{
  CASE ("%d", 0);
  CASE ("%.0d", 0);
  CASE ("%5.0d", 0);
  CASE ("%+.0d", 0);
  CASE ("% .0d", 0);
  CASE ("%+d", 0);
  CASE ("%#o", 0);
  CASE ("%#.0o", 0);
  CASE ("%#o", 8);
  CASE ("%#.5o", 8);
  CASE ("%#8.0o", 0);
  CASE ("%#x", 0);
  CASE ("%#.0x", 0);
  CASE ("%#x", 255);
  CASE ("%#X", 255);
  CASE ("%#07x", 255);
  CASE ("%-#10x", 255);
  CASE ("%#.3x", 1);
  CASE ("%05d", -42);
  CASE ("%5d", -42);
  CASE ("% 05d", 3);
  CASE ("%-+5d", 3);
  CASE ("%+ d", 42);
  CASE ("% +d", 42);
  CASE ("%+u", 42);
  CASE ("% u", 42);
  CASE ("%+o", 8);
  CASE ("%05.3d", 7);
  CASE ("%08.*d", -3, 42);
  CASE ("%*d", -5, 42);
  CASE ("%0*d", -5, 42);
  CASE ("%*.*d", 8, 3, 42);
  CASE ("%-05d|", 42);
  CASE ("%--+-5d|", 42);
  CASE ("%i %d", INT32_MIN, INT32_MAX);
  CASE ("%u %x %X %o", -1, -1, 0xabcdef, -1);
  CASE ("%lld", INT64_MIN);
  CASE ("%jd", INT64_MIN);
  CASE ("%llu", UINT64_MAX);
  CASE ("%llx", 0x123456789abcdef0ULL);
  CASE ("%llo", UINT64_MAX);
  CASE ("%#'llo", UINT64_MAX);
  CASE ("%.100d", 5);
  CASE ("%#.100o", 8);
  CASE ("%#'.100llo", UINT64_MAX);
  CASE ("%-+#'70.100lld|", INT64_MIN);
  /* Precision digits past an int saturate instead of wrapping to 5. */
  CASE ("%.4294967301d", 5);
  CASE ("%.99999999999999999999u", 5);
}

static void
grouping (void)
{
  CASE ("%'d", 1234);
  CASE ("%'o", 512);
  CASE ("%'x", 0x12345);
  CASE ("%#'o", 512);
  CASE ("%'#010x", 0x12345);
  CASE ("%'.8d", 12345);
  CASE ("%'07d", 1000);
  CASE ("%'d %'d %'d", 0, 123, -1234567);
  CASE ("%'llu", UINT64_MAX);
}

static void
length_modifiers (void)
{
  CASE ("%hhd", 255);
  CASE ("%hhu", 511);
  CASE ("%hhx", 511);
  CASE ("%hd", 98304);
  CASE ("%hu", 98304);
  CASE ("%zd", SIZE_MAX);
  CASE ("%zu", SIZE_MAX);
  CASE ("%td", -1);
  CASE ("%tu", -1);
  CASE ("%ld %lu", -1L, -1L);
  CASE ("%qd");
  CASE ("%Ld");
  CASE ("%hhhd");
  CASE ("%lllx");
  /* What each modifier takes from the list shows in the next value. */
  CASE ("%lld %d", 1LL << 40, 7);
  CASE ("%jx %x", (uintmax_t) 0x1122334455667788ULL, 0x99);
  CASE ("%hhd %hd %d", 0x1ff, 0x1ffff, 5);
}

static void
characters_strings_pointers (void)
{
  CASE ("%5c", 'a');
  CASE ("%-5c", 'a');
  CASE ("%c", 321);
  CASE ("%.5c", 'a');
  CASE ("%-3c", 0);
  CASE ("%05c%+c%#c", 'x', 'y', 'z');
  CASE ("%s", NULL);
  CASE ("%.3s", NULL);
  CASE ("%05s", "ab");
  CASE ("%5.1s", "abc");
  CASE ("%3s", "abcdef");
  CASE ("%.0s", "abc");
  CASE ("%.10s|%-6s|%.*s", "abc", "x", 2, "wxyz");
  CASE ("%.*s|", -1, "abc");
  CASE ("%lls", "abc");
  CASE ("%p", NULL);
  CASE ("%p", (void *) 0x12);
  CASE ("%-10p", (void *) 0x12);
  CASE ("%010p", (void *) 0x12);
  CASE ("%.5p", (void *) 0x12);
  CASE ("%+ '#p", (void *) 0x12345);
  CASE ("%jp %d", (void *) 0x12, 7);
  CASE ("%p", (void *) 0xfffffffc);
}

static void
unsupported (void)
{
  CASE ("%e %d", 7);
  CASE ("%E%f%g%G");
  CASE ("%n%d", 5);
  CASE ("%y");
  CASE ("%5%");
  CASE ("%%");
  CASE ("100%% sure");
  CASE ("%5-d");
  CASE ("%*5d", 3);
  CASE ("%-08.3hhy");
  CASE ("%\xff|");
  CASE ("");
  CASE ("plain text");
  CASE ("%s=%d%c", "x", 5, '!');
}

/* The format's NUL stands in for the letter, and what lies after it must
   never show. */
static void
unfinished (void)
{
  CASE ("abc%");
  CASE ("%\0ZZ");
  CASE ("%-\0ZZ");
  CASE ("%5\0ZZ");
  CASE ("%.\0ZZ");
  CASE ("%.5\0ZZ");
  CASE ("%ll\0ZZ");
  CASE ("%h\0ZZ");
  CASE ("%*\0ZZ", 3);
  CASE ("%.*\0ZZ", 3);
}

int
main (void)
{
  integers ();
  grouping ();
  length_modifiers ();
  characters_strings_pointers ();
  unsupported ();
  unfinished ();
  return 0;
}
