/* The operands of the division benchmarks, shared by the timing program and
   the program whose divides are counted: three kinds of pair, drawn from a
   fixed pseudo-random sequence so that every run sees the same ones. */
#ifndef BENCH_DIVISION_DIVIDE_OPERANDS_H
#define BENCH_DIVISION_DIVIDE_OPERANDS_H

#include <stdint.h>

extern "C" {
uint64_t __udivdi3 (uint64_t n, uint64_t d);
uint64_t __umoddi3 (uint64_t n, uint64_t d);
int64_t __divdi3 (int64_t n, int64_t d);
int64_t __moddi3 (int64_t n, int64_t d);

/* The same routines from the compiler's own runtime library, libgcc, with
   their symbols renamed when the benchmark is built. */
uint64_t libgcc_udivdi3 (uint64_t n, uint64_t d);
uint64_t libgcc_umoddi3 (uint64_t n, uint64_t d);
int64_t libgcc_divdi3 (int64_t n, int64_t d);
int64_t libgcc_moddi3 (int64_t n, int64_t d);
}

enum operand_kind
  {
    NARROW_DIVISOR,   /* unsigned, divisor below 2^32 */
    WIDE_DIVISOR,     /* unsigned, divisor of 2^32 or more */
    SIGNED_MIXED,     /* signed, both signs, both divisor widths */
    OPERAND_KINDS
  };

static const char *const operand_kind_names[OPERAND_KINDS] =
  { "divisor < 2^32", "divisor >= 2^32", "signed, mixed" };

/* One entry as it is measured: ours and libgcc's, called alike. */
struct division_entry
{
  const char *name;
  bool is_signed;
  uint64_t (*ours) (uint64_t, uint64_t);
  uint64_t (*libgcc) (uint64_t, uint64_t);
};

/* The signed entries take and give the same 64 bits as the unsigned ones;
   these adapters let one table hold all four. */
static uint64_t
ours_divdi3 (uint64_t n, uint64_t d)
{
  return (uint64_t) __divdi3 ((int64_t) n, (int64_t) d);
}

static uint64_t
ours_moddi3 (uint64_t n, uint64_t d)
{
  return (uint64_t) __moddi3 ((int64_t) n, (int64_t) d);
}

static uint64_t
theirs_divdi3 (uint64_t n, uint64_t d)
{
  return (uint64_t) libgcc_divdi3 ((int64_t) n, (int64_t) d);
}

static uint64_t
theirs_moddi3 (uint64_t n, uint64_t d)
{
  return (uint64_t) libgcc_moddi3 ((int64_t) n, (int64_t) d);
}

static const division_entry division_entries[] = {
  { "__udivdi3", false, __udivdi3, libgcc_udivdi3 },
  { "__umoddi3", false, __umoddi3, libgcc_umoddi3 },
  { "__divdi3", true, ours_divdi3, theirs_divdi3 },
  { "__moddi3", true, ours_moddi3, theirs_moddi3 },
};

/* xorshift64*. */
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

/* Fills N and D with CNT pairs of KIND; no divisor is 0. */
static void
make_operands (operand_kind kind, uint64_t *n, uint64_t *d, unsigned cnt)
{
  uint64_t state = 0x5DEECE66DULL + (uint64_t) kind;

  for (unsigned i = 0; i < cnt; i++)
    {
      uint64_t a = next_random (&state);
      uint64_t b = next_random (&state);
      uint64_t shift = next_random (&state) & 31;

      n[i] = a;
      switch (kind)
        {
        case NARROW_DIVISOR:
          d[i] = (b >> 32 >> shift) | 1;
          break;
        case WIDE_DIVISOR:
          d[i] = (b >> shift) | (1ULL << 32);
          break;
        default:
          d[i] = (i & 1 ? b >> 32 >> shift : b >> shift) | 1;
          if (i & 2)
            d[i] = -d[i];
          break;
        }
    }
}

#endif /* bench/division/divide_operands.h */
