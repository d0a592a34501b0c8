/* Random conversion specifications through snprintf:

     fmt_fuzz SEED CASES [trace]

   Each case of fuzz_cases.h, of every kind, is formatted twice:

   - through the engine into a sink of our own with room to spare: the
     reference bytes;
   - through vsnprintf into an array of random size, placed in an arena of
     guard bytes, with other bytes after the format's NUL, which the engine
     must never read.

   Checked: vsnprintf's result against the reference count, the stored
   prefix and its NUL, the untouched rest of the array and of the arena.
   What the bytes must be, fmt_vs_c checks against the C library.
   "trace" prints each case's number before it runs, to find a crash.
   Prints each failure (the first few), then a summary; exits 1 on any. */

#include <stdarg.h>
#include <stdint.h>
#include "fmt_support.h"
#include "fuzz_cases.h"

/* The reference sink: keeps what fits and counts everything. */
struct collect
  {
    char buf[REF_MAX];
    size_t len;
  };

static void
collect_char (char ch, void *aux_)
{
  struct collect *aux = (struct collect *) aux_;

  if (aux->len < sizeof aux->buf)
    aux->buf[aux->len] = ch;
  aux->len++;
}

/* Runs case INDEX; adds to *FAILURES what goes wrong. */
static void
run_case (unsigned seed, int index, int *failures)
{
  static struct fuzz_case fc;
  static struct collect ref;

  make_case (seed, index, false, &fc);

  set_tail (&fc, tail_a);
  ref.len = 0;
  __vprintf (fc.format, (va_list) fc.words, collect_char, &ref);
  if (ref.len >= REF_MAX)
    {
      report (seed, index, "reference output too long", &fc, ref.len,
              failures);
      return;
    }
  check_bounds (seed, index, &fc, ref.buf, ref.len, vsnprintf, failures);
}

int
main (int argc, char *argv[])
{
  unsigned seed;
  int cases, failures = 0;
  bool trace;

  if (argc < 3)
    {
      printf ("usage: fmt_fuzz SEED CASES [trace]\n");
      return 2;
    }
  seed = (unsigned) parse_int (argv[1]);
  cases = parse_int (argv[2]);
  trace = argc > 3 && strcmp (argv[3], "trace") == 0;

  for (int i = 0; i < cases; i++)
    {
      if (trace)
        printf ("case %d\n", i);
      run_case (seed, i, &failures);
    }
  printf ("fmt_fuzz: seed %u, %d cases, %d failures\n", seed, cases,
          failures);
  return failures == 0 ? 0 : 1;
}
