/* The random formats of the snprintf fuzz and the bounds check that each
   goes through; shared by fmt_fuzz (a user program, checked against the
   engine's own output) and fmt_vs_c (a native program, checked against
   the C library's snprintf).  Needs <stdarg.h>, <stdint.h>, <stdio.h> and
   <string.h>, whichever library's they are.

   Case I of a run depends on SEED, I and the kind of run alone.  A case
   is a format of well-formed conversions with arguments that match them,
   or a malformed one of random bytes (with no '*', so that no argument can
   turn into an enormous width, and with every argument word pointing to a
   string, so that any '%s' in it reads one).  A case comparable with C
   keeps to what C defines the same way as this library (see fmt_vs_c.cc
   for what is left out, and why). */
#ifndef TESTS_FORMAT_FUZZ_CASES_H
#define TESTS_FORMAT_FUZZ_CASES_H

enum
  {
    FORMAT_MAX = 200,           /* Longest format. */
    TAIL = 8,                   /* Bytes after the format's NUL. */
    WORDS_MAX = 96,             /* Argument words of a case. */
    REF_MAX = 4096,             /* Room of the reference output. */
    GUARD = 16,                 /* Guard bytes on each side of the array. */
    REPORTS_MAX = 10,
    INTEGER_PRECISION_MAX = 63  /* Where the engine's digit buffer ends. */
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
    bool comparable;            /* Kept to what C defines alike. */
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

static bool
is_integer_letter (char letter)
{
  return letter != '\0' && strchr ("diouxX", letter) != NULL;
}

/* Whether FLAG may go with LETTER in a case comparable with C: no
   grouping, '#' only on o, x and X, '0' only on integers. */
static bool
flag_comparable (char flag, char letter)
{
  switch (flag)
    {
    case '\'':
      return false;
    case '#':
      return letter == 'o' || letter == 'x' || letter == 'X';
    case '0':
      return is_integer_letter (letter);
    default:
      return true;
    }
}

/* A precision of up to HIGH, or none.  A '*' precision may be negative,
   which counts as none. */
static void
add_precision (struct rng *r, struct fuzz_case *fc, int high)
{
  switch (below (r, 4))
    {
    case 1:
      put_char (fc, '.');
      break;
    case 2:
      put_char (fc, '.');
      put_number (fc, below (r, (uint32_t) high + 1));
      break;
    case 3:
      put_text (fc, ".*");
      put_word (fc, random_int (r, -5, high));
      break;
    }
}

/* One conversion that takes exactly the arguments it is given. */
static void
add_conversion (struct rng *r, struct fuzz_case *fc)
{
  static const char flags[] = "-+ #0'";
  static const char *const modifiers[] =
    {"", "", "", "hh", "h", "l", "ll", "j", "t", "z"};
  static const char letters[] = "diouxXcsp" "diouxXs" "eEfgGn%yqLk";
  static const char c_letters[] = "diouxXcs" "diouxXs";
  const char *modifier = "";
  char letter;

  /* The letter is drawn first, so that a comparable case can choose its
     flags, precision and modifier to suit it. */
  if (fc->comparable)
    letter = c_letters[below (r, sizeof c_letters - 1)];
  else
    letter = letters[below (r, sizeof letters - 1)];

  put_char (fc, '%');
  for (uint32_t n = below (r, 4); n > 0; n--)
    {
      char flag = flags[below (r, sizeof flags - 1)];
      if (!fc->comparable || flag_comparable (flag, letter))
        put_char (fc, flag);
    }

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

  if (!fc->comparable)
    add_precision (r, fc, 70);
  else if (is_integer_letter (letter))
    add_precision (r, fc, INTEGER_PRECISION_MAX);
  else if (letter == 's')
    add_precision (r, fc, 70);

  if (!fc->comparable || is_integer_letter (letter))
    modifier = modifiers[below (r, sizeof modifiers / sizeof *modifiers)];
  put_text (fc, modifier);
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
        /* A null pointer only where C is not compared. */
        uint32_t first = fc->comparable ? 1 : 0;
        uint32_t count = sizeof strings / sizeof *strings + 1;
        uint32_t i = first + below (r, count - first);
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

/* Case INDEX of SEED: one of every kind, or only those comparable with C
   when COMPARABLE. */
static void
make_case (unsigned seed, int index, bool comparable, struct fuzz_case *fc)
{
  struct rng r = {((uint64_t) seed << 32) | (uint32_t) index};

  fc->len = 0;
  fc->word_cnt = 0;
  fc->comparable = comparable;
  if (comparable || below (&r, 4) != 0)
    make_well_formed (&r, fc);
  else
    make_malformed (&r, fc);
  fc->format[fc->len] = '\0';
}

/* Bytes after the format's NUL, which the engine must never read. */
static void
set_tail (struct fuzz_case *fc, const char tail[TAIL])
{
  memcpy (fc->format + fc->len + 1, tail, TAIL);
}

static const char tail_a[TAIL] = {'%', 'd', '%', 's', 'Z', '%', 'c', 'Z'};
static const char tail_b[TAIL] = {'Y', 'Y', '%', '%', 'Y', 'Y', 'Y', 'Y'};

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

/* The vsnprintf under test. */
typedef int checked_vsnprintf (char *buffer, size_t size, const char *format,
                               va_list args);

/* Runs FC through CHECKED into an array of random size, placed in an
   arena of guard bytes, with other bytes after the format's NUL; adds to
   *FAILURES what differs from the REF_LEN bytes of REF: the result, the
   stored prefix and its NUL, the untouched rest of the array and of the
   arena. */
static void
check_bounds (unsigned seed, int index, struct fuzz_case *fc,
              const char *ref, size_t ref_len, checked_vsnprintf *checked,
              int *failures)
{
  static char arena[GUARD + REF_MAX + GUARD];
  struct rng r = {~(((uint64_t) seed << 32) | (uint32_t) index)};
  size_t size, stored;
  char *buffer;
  int result;

  set_tail (fc, tail_b);
  size = choose_size (&r, ref_len);
  memset (arena, guard_byte, sizeof arena);
  memset (arena + GUARD, fill_byte, size);
  buffer = size == 0 && below (&r, 2) == 0 ? NULL : arena + GUARD;
  result = checked (buffer, size, fc->format, (va_list) fc->words);

  if (result != (int) ref_len)
    report (seed, index, "result differs from the reference count", fc,
            size, failures);
  stored = size == 0 ? 0 : ref_len < size - 1 ? ref_len : size - 1;
  if (memcmp (arena + GUARD, ref, stored) != 0)
    report (seed, index, "stored bytes differ from the reference", fc,
            size, failures);
  if (size > 0 && arena[GUARD + stored] != '\0')
    report (seed, index, "no NUL after the stored bytes", fc, size,
            failures);
  for (size_t i = stored + 1; i < size; i++)
    if (arena[GUARD + i] != fill_byte)
      {
        report (seed, index, "a byte past the NUL was written", fc, size,
                failures);
        break;
      }
  for (size_t i = 0; i < sizeof arena; i++)
    if ((i < GUARD || i >= GUARD + size) && arena[i] != guard_byte)
      {
        report (seed, index, "a guard byte was overwritten", fc, size,
                failures);
        break;
      }
}

#endif /* tests/format/fuzz_cases.h */
