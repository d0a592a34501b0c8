/* The library's snprintf against the C library's, on random formats:

     fmt_vs_c SEED CASES

   A native 32-bit Linux program: the library's own objects of the engine,
   the 64-bit division and the string routines, as built for user programs,
   are linked in with every symbol they define renamed to vorlan_NAME, so
   that they meet nothing of the C library's and it meets nothing of
   theirs.  Both run on the same i386 argument words, so the types are the
   same on both sides: int, long and size_t of 32 bits, long long and
   intmax_t of 64.

   Each case of fuzz_cases.h that is comparable with C is formatted by the
   C library's vsnprintf, the reference, and by the library's, whose
   output must be the same bytes and count, first with room to spare and
   then through the bounds check of the fuzz (random array sizes in an
   arena of guard bytes, other bytes after the format's NUL).

   Left out, where the library is not C or C does not define the result:
   - the ' flag: the library groups every base with ','; C groups decimal
     digits as the locale says, and the C locale does not;
   - e, E, f, g, G, n and letters of no conversion: the library prints a
     message in their place and takes no argument;
   - p: its form is the implementation's in C (this C library writes
     "(nil)" and keeps the flags that the library replaces by '#');
   - an integer precision above 63, where the library's digit buffer ends;
   - a null pointer for s, a precision for c, a length modifier on c or s
     (wide characters in C), '#' on d, i, c and s and '0' on c and s, all
     undefined in C;
   - malformed specifications, undefined in C (fmt_fuzz checks their
     bounds).
   Prints each failure (the first few), then a summary; exits 1 on any. */

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_cases.h"

extern "C" int vorlan_vsnprintf (char *buffer, size_t size, const char *format,
                                 va_list args);

/* A failed check inside the library's routines, which end a user program
   with this report: here it ends the comparison. */
extern "C" [[noreturn]] void
debug_panic (const char *file, int line, const char *function,
             const char *message, ...)
{
  va_list args;

  fprintf (stderr, "fmt_vs_c: the library aborted at %s:%d in %s(): ", file,
           line, function);
  va_start (args, message);
  vfprintf (stderr, message, args);
  va_end (args);
  fprintf (stderr, "\n");
  abort ();
}

/* Prints LEN bytes of TEXT between quotes, every byte outside printable
   ASCII escaped. */
static void
print_escaped (const char *text, size_t len)
{
  printf ("\"");
  for (size_t i = 0; i < len; i++)
    {
      unsigned char ch = (unsigned char) text[i];
      if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\')
        printf ("%c", ch);
      else
        printf ("\\x%02x", ch);
    }
  printf ("\"");
}

/* Runs case INDEX; adds to *FAILURES what goes wrong. */
static void
run_case (unsigned seed, int index, int *failures)
{
  static struct fuzz_case fc;
  static char ref[REF_MAX], got[REF_MAX];
  int ref_len, got_len;

  make_case (seed, index, true, &fc);

  set_tail (&fc, tail_a);
  ref_len = vsnprintf (ref, sizeof ref, fc.format, (va_list) fc.words);
  if (ref_len < 0 || ref_len >= REF_MAX)
    {
      report (seed, index, "the C library's output is too long", &fc,
              sizeof ref, failures);
      return;
    }

  set_tail (&fc, tail_b);
  got_len = vorlan_vsnprintf (got, sizeof got, fc.format,
                              (va_list) fc.words);
  if (got_len != ref_len || memcmp (got, ref, (size_t) ref_len) != 0)
    {
      report (seed, index, "differs from the C library", &fc, sizeof got,
              failures);
      if (*failures <= REPORTS_MAX)
        {
          printf ("  C:       %d ", ref_len);
          print_escaped (ref, (size_t) ref_len);
          printf ("\n  library: %d ", got_len);
          print_escaped (got, got_len < REF_MAX ? (size_t) got_len : 0);
          printf ("\n");
        }
      return;
    }

  check_bounds (seed, index, &fc, ref, (size_t) ref_len, vorlan_vsnprintf,
                failures);
}

int
main (int argc, char *argv[])
{
  unsigned seed;
  int cases, failures = 0;

  if (argc != 3)
    {
      fprintf (stderr, "usage: fmt_vs_c SEED CASES\n");
      return 2;
    }
  seed = (unsigned) strtoul (argv[1], NULL, 10);
  cases = atoi (argv[2]);

  for (int i = 0; i < cases; i++)
    run_case (seed, i, &failures);
  printf ("fmt_vs_c: seed %u, %d cases, %d failures\n", seed, cases,
          failures);
  return failures == 0 ? 0 : 1;
}
