/* A native i386 Linux program whose division calls divide-count single-steps.
   Before each call it raises a breakpoint with the call's code in eax
   (entry << 8 | operand kind << 4 | 0 for ours, 1 for libgcc's) and after
   it another; then it exits through Linux's int $0x80. */

#include "divide_operands.h"

enum
  {
    PAIRS = 64
  };

static uint64_t numerators[PAIRS], divisors[PAIRS];

/* Kept in memory, so that no result is thrown away. */
static volatile uint64_t sink;

static void
step_call (unsigned code, uint64_t (*function) (uint64_t, uint64_t),
           uint64_t n, uint64_t d)
{
  asm volatile ("int3" : : "a" (code) : "memory");
  uint64_t result = function (n, d);
  asm volatile ("int3" : : : "memory");
  sink = result;
}

extern "C" [[noreturn]] void
_start (void)
{
  for (unsigned e = 0; e < sizeof division_entries / sizeof *division_entries;
       e++)
    {
      const division_entry *entry = &division_entries[e];
      for (int kind = 0; kind < OPERAND_KINDS; kind++)
        {
          if ((kind == SIGNED_MIXED) != entry->is_signed)
            continue;
          make_operands ((operand_kind) kind, numerators, divisors, PAIRS);
          for (unsigned i = 0; i < PAIRS; i++)
            {
              unsigned code = e << 8 | (unsigned) kind << 4;
              step_call (code, entry->ours, numerators[i], divisors[i]);
              step_call (code | 1, entry->libgcc, numerators[i], divisors[i]);
            }
        }
    }

  asm volatile ("int $0x80" : : "a" (1), "b" (0));
  for (;;)
    continue;
}
