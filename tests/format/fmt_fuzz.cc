/* Random conversion specifications through snprintf:

     fmt_fuzz SEED CASES [trace]

   Case I of a run depends on SEED and I alone.  A case is a format of
   well-formed conversions with arguments that match them, or a malformed
   one of random bytes (with no '*', so that no argument can turn into an
   enormous width, and with every argument word pointing to a string, so
   that any '%s' in it reads one).  It is formatted twice:

   - through the engine into a sink of our own with room to spare: the
     reference bytes;
   - through vsnprintf into an array of random size, placed in an arena of
     guard bytes, with other bytes after the format's NUL, which the engine
     must never read.

   Checked: vsnprintf's result against the reference count, the stored
   prefix and its NUL, the untouched rest of the array and of the arena.
   "trace" prints each case's number before it runs, to find a crash.
   Prints each failure (the first few), then a summary; exits 1 on any. */

#include <stdarg.h>
#include <stdint.h>
#include "fmt_support.h"

enum
  {
    FORMAT_MAX = 200,           /* Longest format. */
    TAIL = 8,                   /* Bytes after the format's NUL. */
    WORDS_MAX = 96,             /* Argument words of a case. */
    REF_MAX = 4096,             /* Room of the reference sink. */
    GUARD = 16,                 /* Guard bytes on each side of the array. */
    REPORTS_MAX = 10
  };

static const char guard_byte = (char) 0xa5;
static const char fill_byte = (char) 0x5a;

/* splitmix64: no division, so the library's 64-bit division plays no part
   in choosing the cases. */
struct rng
  {
    uint64_t state;
  };

static uint32_t
next_random (struct rng *r)
{
  uint64_t z = r->state += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return (uint32_t) ((z ^ (z >> 31)) >> 32);
}

/* A number below N, N > 0. */
static uint32_t
below (struct rng *r, uint32_t n)
{
  return next_random (r) % n;
}

struct fuzz_case
  {
    char format[FORMAT_MAX + 1 + TAIL];
    size_t len;
    uint32_t words[WORDS_MAX];
    size_t word_cnt;
  };

static const char *const strings[] =
  {
    "", "a", "hello", "(null)", "%d%s", "\xff\x80\x01 high and low",
    "a string of forty characters, more or..",
  };

static void
put_char (struct fuzz_case *fc, char ch)
{
  if (fc->len < FORMAT_MAX)
    fc->format[fc->len++] = ch;
}

static void
put_text (struct fuzz_case *fc, const char *s)
{
  for (; *s != '\0'; s++)
    put_char (fc, *s);
}

static void
put_number (struct fuzz_case *fc, unsigned n)
{
  char digits[12];
  snprintf (digits, sizeof digits, "%u", n);
  put_text (fc, digits);
}

static void
put_word (struct fuzz_case *fc, uint32_t word)
{
  if (fc->word_cnt < WORDS_MAX)
    fc->words[fc->word_cnt++] = word;
}

/* A value with the edges of the integer types well represented. */
static uint32_t
random_word (struct rng *r)
{
  switch (below (r, 8))
    {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 0xffffffff;
    case 3:
      return 0x80000000;
    case 4:
      return 0x7fffffff;
    case 5:
      return next_random (r) & 0xff;
    case 6:
      return next_random (r) & 0xffff;
    default:
      return next_random (r);
    }
}

/* A number from LOW to HIGH as an argument word. */
static uint32_t
random_int (struct rng *r, int low, int high)
{
  return (uint32_t) (low + (int) below (r, (uint32_t) (high - low + 1)));
}

static void
add_literal (struct rng *r, struct fuzz_case *fc)
{
  static const char text[] = "abc XYZ,.:\n\t\x7f\x80\xfe";

  for (uint32_t n = below (r, 4); n > 0; n--)
    put_char (fc, text[below (r, sizeof text - 1)]);
  if (below (r, 8) == 0)
    put_text (fc, "%%");
}

/* One conversion that takes exactly the arguments it is given. */
static void
add_conversion (struct rng *r, struct fuzz_case *fc)
{
  static const char flags[] = "-+ #0'";
  static const char *const modifiers[] =
    {"", "", "", "hh", "h", "l", "ll", "j", "t", "z"};
  static const char letters[] = "diouxXcsp" "diouxXs" "eEfgGn%yqLk";
  const char *modifier;
  char letter;

  put_char (fc, '%');
  for (uint32_t n = below (r, 4); n > 0; n--)
    put_char (fc, flags[below (r, sizeof flags - 1)]);

  switch (below (r, 3))
    {
    case 1:
      put_number (fc, below (r, 100));
      break;
    case 2:
      put_char (fc, '*');
      put_word (fc, random_int (r, -40, 40));
      break;
    }

  switch (below (r, 4))
    {
    case 1:
      put_char (fc, '.');
      break;
    case 2:
      put_char (fc, '.');
      put_number (fc, below (r, 71));
      break;
    case 3:
      put_text (fc, ".*");
      put_word (fc, random_int (r, -5, 70));
      break;
    }

  modifier = modifiers[below (r, sizeof modifiers / sizeof *modifiers)];
  put_text (fc, modifier);
  letter = letters[below (r, sizeof letters - 1)];
  put_char (fc, letter);

  switch (letter)
    {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      put_word (fc, random_word (r));
      if (strcmp (modifier, "ll") == 0 || strcmp (modifier, "j") == 0)
        put_word (fc, random_word (r));
      break;
    case 'c':
    case 'p':
      put_word (fc, random_word (r));
      break;
    case 's':
      {
        uint32_t i = below (r, sizeof strings / sizeof *strings + 1);
        put_word (fc, i == 0 ? 0 : (uint32_t) (uintptr_t) strings[i - 1]);
      }
      break;
    default:
      /* Unsupported: takes nothing. */
      break;
    }
}

static void
make_well_formed (struct rng *r, struct fuzz_case *fc)
{
  add_literal (r, fc);
  for (uint32_t n = 1 + below (r, 8); n > 0; n--)
    {
      add_conversion (r, fc);
      add_literal (r, fc);
    }
}

/* Random bytes, rich in the format language's own characters.  Runs of
   digits stay short, so that no width grows large. */
static void
make_malformed (struct rng *r, struct fuzz_case *fc)
{
  static const char alphabet[] =
    "%%%%%%-+ #0'.123456789hhlljtzqLdiouxXcspeEfgGny";
  int digit_run = 0;

  for (uint32_t n = 1 + below (r, 40); n > 0; n--)
    {
      char ch = below (r, 4) == 0 ? (char) (1 + below (r, 255))
                                  : alphabet[below (r, sizeof alphabet - 1)];
      if (ch == '*')
        ch = '+';
      if (ch >= '0' && ch <= '9' && ++digit_run > 2)
        ch = 'd';
      if (ch < '0' || ch > '9')
        digit_run = 0;
      put_char (fc, ch);
    }
  while (fc->word_cnt < WORDS_MAX)
    put_word (fc, (uint32_t) (uintptr_t) strings[2]);
}

static void
make_case (unsigned seed, int index, struct fuzz_case *fc)
{
  struct rng r = {((uint64_t) seed << 32) | (uint32_t) index};

  fc->len = 0;
  fc->word_cnt = 0;
  if (below (&r, 4) == 0)
    make_malformed (&r, fc);
  else
    make_well_formed (&r, fc);
  fc->format[fc->len] = '\0';
}

/* Bytes after the format's NUL; a different set for each run. */
static void
set_tail (struct fuzz_case *fc, const char tail[TAIL])
{
  memcpy (fc->format + fc->len + 1, tail, TAIL);
}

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

/* The array size for a case whose output is LEN long: around the edges
   of truncation more often than not. */
static size_t
choose_size (struct rng *r, size_t len)
{
  switch (below (r, 6))
    {
    case 0:
      return below (r, 3);
    case 1:
      return len;
    case 2:
      return len + 1;
    case 3:
      return len > 0 ? len - 1 : 0;
    default:
      return below (r, len + 17);
    }
}

static void
report (unsigned seed, int index, const char *what,
        const struct fuzz_case *fc, size_t size, int *failures)
{
  if (++*failures > REPORTS_MAX)
    return;
  printf ("FAIL seed %u case %d: %s; size %zu; format \"", seed, index, what,
          size);
  for (size_t i = 0; i < fc->len; i++)
    {
      unsigned char ch = (unsigned char) fc->format[i];
      if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\')
        printf ("%c", ch);
      else
        printf ("\\x%02x", ch);
    }
  printf ("\"\n");
}

/* Runs case INDEX; adds to *FAILURES what goes wrong. */
static void
run_case (unsigned seed, int index, int *failures)
{
  static const char tail_a[TAIL] = {'%', 'd', '%', 's', 'Z', '%', 'c', 'Z'};
  static const char tail_b[TAIL] = {'Y', 'Y', '%', '%', 'Y', 'Y', 'Y', 'Y'};
  static struct fuzz_case fc;
  static struct collect ref;
  static char arena[GUARD + REF_MAX + GUARD];
  struct rng r = {~(((uint64_t) seed << 32) | (uint32_t) index)};
  size_t size, stored;
  char *buffer;
  int result;

  make_case (seed, index, &fc);

  set_tail (&fc, tail_a);
  ref.len = 0;
  __vprintf (fc.format, (va_list) fc.words, collect_char, &ref);
  if (ref.len >= REF_MAX)
    {
      report (seed, index, "reference output too long", &fc, ref.len,
              failures);
      return;
    }

  set_tail (&fc, tail_b);
  size = choose_size (&r, ref.len);
  memset (arena, guard_byte, sizeof arena);
  memset (arena + GUARD, fill_byte, size);
  buffer = size == 0 && below (&r, 2) == 0 ? NULL : arena + GUARD;
  result = vsnprintf (buffer, size, fc.format, (va_list) fc.words);

  if (result != (int) ref.len)
    report (seed, index, "result differs from the reference count", &fc,
            size, failures);
  stored = size == 0 ? 0 : ref.len < size - 1 ? ref.len : size - 1;
  if (memcmp (arena + GUARD, ref.buf, stored) != 0)
    report (seed, index, "stored bytes differ from the reference", &fc,
            size, failures);
  if (size > 0 && arena[GUARD + stored] != '\0')
    report (seed, index, "no NUL after the stored bytes", &fc, size,
            failures);
  for (size_t i = stored + 1; i < size; i++)
    if (arena[GUARD + i] != fill_byte)
      {
        report (seed, index, "a byte past the NUL was written", &fc, size,
                failures);
        break;
      }
  for (size_t i = 0; i < sizeof arena; i++)
    if ((i < GUARD || i >= GUARD + size) && arena[i] != guard_byte)
      {
        report (seed, index, "a guard byte was overwritten", &fc, size,
                failures);
        break;
      }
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
