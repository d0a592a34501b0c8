/* Prints 64-bit quotients and remainders, one "OP N D Q R Q2 R2" line per
   pair, all in hexadecimal; the host-side test recomputes them.  Q and R
   come from the quotient and remainder entries called by name, Q2 and R2
   from `/' and `%' written together, which the code generator turns into
   one call of the combined entry.  Printing uses shifts only, so that a
   faulty division cannot disturb the output.

     util_divide u N D s N D ...   the pairs given, OP u or s
     util_divide random SEED COUNT COUNT pseudo-random pairs of each kind
     util_divide digits N          the decimal digits of N, found by % and /
                                   by 10, last first, as printf finds them */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
int64_t __divdi3 (int64_t n, int64_t d);
int64_t __moddi3 (int64_t n, int64_t d);
uint64_t __udivdi3 (uint64_t n, uint64_t d);
uint64_t __umoddi3 (uint64_t n, uint64_t d);
}

static void
print_hex (uint64_t value)
{
  char digits[17];

  for (int i = 15; i >= 0; i--)
    {
      digits[i] = "0123456789abcdef"[value & 15];
      value >>= 4;
    }
  digits[16] = '\0';
  printf (" %s", digits);
}

/* Reads up to 16 hexadecimal digits. */
static bool
parse_hex (const char *s, uint64_t *value)
{
  uint64_t v = 0;
  int count = 0;

  for (; *s != '\0'; s++, count++)
    {
      int digit;
      if (*s >= '0' && *s <= '9')
        digit = *s - '0';
      else if (*s >= 'a' && *s <= 'f')
        digit = *s - 'a' + 10;
      else
        return false;
      v = (v << 4) | (unsigned) digit;
    }
  *value = v;
  return count > 0 && count <= 16;
}

static void
print_unsigned (uint64_t n, uint64_t d)
{
  printf ("u");
  print_hex (n);
  print_hex (d);
  print_hex (__udivdi3 (n, d));
  print_hex (__umoddi3 (n, d));
  print_hex (n / d);
  print_hex (n % d);
  printf ("\n");
}

static void
print_signed (int64_t n, int64_t d)
{
  printf ("s");
  print_hex ((uint64_t) n);
  print_hex ((uint64_t) d);
  print_hex ((uint64_t) __divdi3 (n, d));
  print_hex ((uint64_t) __moddi3 (n, d));
  print_hex ((uint64_t) (n / d));
  print_hex ((uint64_t) (n % d));
  printf ("\n");
}

/* xorshift64*: enough spread for operands, and no division of its own. */
static uint64_t
next_random (uint64_t *state)
{
  uint64_t x = *state;

  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

/* A value of a random bit length, so that both sides of 2^32 and the
   values next to powers of two come up often. */
static uint64_t
random_operand (uint64_t *state)
{
  uint64_t r = next_random (state);
  uint64_t value = next_random (state) >> (r & 63);

  switch ((r >> 6) & 7)
    {
    case 0:
      return value | 1;
    case 1:
      return ~value;
    default:
      return value;
    }
}

static void
print_random (int seed, int count)
{
  uint64_t state = 0x9E3779B97F4A7C15ULL ^ (uint64_t) (unsigned) seed;

  for (int i = 0; i < count; i++)
    {
      uint64_t n = random_operand (&state);
      uint64_t d = random_operand (&state);
      print_unsigned (n, d != 0 ? d : 1);
    }
  for (int i = 0; i < count; i++)
    {
      uint64_t n = random_operand (&state);
      uint64_t d = random_operand (&state);
      if (next_random (&state) & 1)
        n = -n;
      if (next_random (&state) & 1)
        d = -d;
      print_signed ((int64_t) n, d != 0 ? (int64_t) d : 1);
    }
}

static void
print_digits (uint64_t value)
{
  char digits[21];
  int i = 20;

  digits[i] = '\0';
  do
    {
      digits[--i] = (char) ('0' + value % 10);
      value /= 10;
    }
  while (value != 0);
  printf ("%s\n", digits + i);
}

int
main (int argc, char *argv[])
{
  uint64_t n, d;

  if (argc == 4 && !strcmp (argv[1], "random"))
    print_random (atoi (argv[2]), atoi (argv[3]));
  else if (argc == 3 && !strcmp (argv[1], "digits"))
    {
      if (!parse_hex (argv[2], &n))
        return 2;
      print_digits (n);
    }
  else
    for (int i = 1; i < argc; i += 3)
      {
        if (i + 2 >= argc || !parse_hex (argv[i + 1], &n)
            || !parse_hex (argv[i + 2], &d) || d == 0)
          return 2;
        if (!strcmp (argv[i], "u"))
          print_unsigned (n, d);
        else if (!strcmp (argv[i], "s"))
          print_signed ((int64_t) n, (int64_t) d);
        else
          return 2;
      }
  return 0;
}
