/* Times the library's 64-bit division entries against libgcc's on the same
   operands, in one run, with the processor's time-stamp counter, and prints
   cycles per call and their ratio.  Each figure is the best of many rounds,
   the two contenders taking turns. */

#include <stdio.h>
#include "divide_operands.h"

enum
  {
    PAIRS = 1024,
    ROUNDS = 200
  };

static uint64_t numerators[PAIRS], divisors[PAIRS];

static inline uint64_t
read_tsc (void)
{
  uint32_t lo, hi;

  asm volatile ("lfence; rdtsc; lfence" : "=a" (lo), "=d" (hi) :: "memory");
  return ((uint64_t) hi << 32) | lo;
}

/* Cycles for one pass of FUNCTION over the pairs.  The results are summed
   into *SUM, so that no call can be left out and the two contenders'
   answers can be compared. */
static uint64_t
time_pass (uint64_t (*function) (uint64_t, uint64_t), uint64_t *sum)
{
  uint64_t total = 0;
  uint64_t start = read_tsc ();

  for (unsigned i = 0; i < PAIRS; i++)
    total += function (numerators[i], divisors[i]);

  uint64_t cycles = read_tsc () - start;
  *sum = total;
  return cycles;
}

/* Prints X / 100 with two decimals. */
static void
print_hundredths (uint64_t x)
{
  printf ("%6u.%02u", (unsigned) (x / 100), (unsigned) (x % 100));
}

/* Returns false when the two disagree on any pass. */
static bool
bench_entry (const division_entry *entry, operand_kind kind)
{
  uint64_t best_ours = UINT64_MAX, best_libgcc = UINT64_MAX;
  bool agree = true;

  for (int round = 0; round < ROUNDS; round++)
    {
      uint64_t ours_sum, libgcc_sum;
      uint64_t ours = time_pass (entry->ours, &ours_sum);
      uint64_t libgcc = time_pass (entry->libgcc, &libgcc_sum);
      agree = agree && ours_sum == libgcc_sum;
      if (ours < best_ours)
        best_ours = ours;
      if (libgcc < best_libgcc)
        best_libgcc = libgcc;
    }

  printf ("%-10s %-16s", entry->name, operand_kind_names[kind]);
  print_hundredths (best_ours * 100 / PAIRS);
  print_hundredths (best_libgcc * 100 / PAIRS);
  print_hundredths (best_ours * 100 / best_libgcc);
  printf ("%s\n", agree ? "" : "  results differ!");
  return agree;
}

int
main (void)
{
  bool agree = true;

  printf ("64-bit division: cycles per call, best of %d rounds of %d calls\n",
          ROUNDS, PAIRS);
  printf ("%-10s %-16s %9s %9s %9s\n", "entry", "operands", "ours",
          "libgcc", "ratio");
  for (const division_entry &entry : division_entries)
    for (int kind = 0; kind < OPERAND_KINDS; kind++)
      {
        if ((kind == SIGNED_MIXED) != entry.is_signed)
          continue;
        make_operands ((operand_kind) kind, numerators, divisors, PAIRS);
        agree = bench_entry (&entry, (operand_kind) kind) && agree;
      }
  printf ("ratio: ours / libgcc; below 1 is faster\n");
  return agree ? 0 : 1;
}
