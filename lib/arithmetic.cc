/* 64-bit division and remainder for the 32-bit target.  The code generator
   calls the entries below for `/' and `%' on 64-bit operands, so nothing in
   this file may use those operators on 64-bit values itself.  Every
   division costs one or two hardware divides, never a loop. */

#include <stddef.h>
#include <stdint.h>

/* Returns floor (N / D).  Requires D != 0 and N's high half below D, so that
   the quotient fits in 32 bits and the hardware divide cannot fault. */
static inline uint32_t
divl (uint64_t n, uint32_t d)
{
  uint32_t n1 = (uint32_t) (n >> 32);
  uint32_t n0 = (uint32_t) n;
  uint32_t q, r;

  asm ("divl %4"
       : "=d" (r), "=a" (q)
       : "0" (n1), "1" (n0), "rm" (d)
       : "cc");
  return q;
}

/* Returns the number of leading zero bits of X, 0 to 31.  Requires X != 0
   (0 would give 31). */
static int
nlz (uint32_t x)
{
  int n = 0;

  if (x <= 0x0000FFFF)
    {
      n += 16;
      x <<= 16;
    }
  if (x <= 0x00FFFFFF)
    {
      n += 8;
      x <<= 8;
    }
  if (x <= 0x0FFFFFFF)
    {
      n += 4;
      x <<= 4;
    }
  if (x <= 0x3FFFFFFF)
    {
      n += 2;
      x <<= 2;
    }
  if (x <= 0x7FFFFFFF)
    n++;

  return n;
}

/* Returns floor (N / D). */
static uint64_t
udiv64 (uint64_t n, uint64_t d)
{
  if ((d >> 32) == 0)
    {
      /* Schoolbook division by one 32-bit digit: the remainder of the high
         half is below D0, so the second divide fits in 32 bits. */
      uint32_t d0 = (uint32_t) d;
      uint32_t n1 = (uint32_t) (n >> 32);
      uint32_t n0 = (uint32_t) n;
      uint32_t q1 = n1 / d0;
      uint32_t r1 = n1 % d0;
      uint32_t q0 = divl (((uint64_t) r1 << 32) | n0, d0);

      return ((uint64_t) q1 << 32) | q0;
    }
  else
    {
      if (n < d)
        return 0;
      else
        {
          /* Dividing N / 2 by the top 32 bits of D, normalised so that
             their highest bit is set, keeps the hardware quotient within
             32 bits; shifted back it is the true quotient or one more
             (and at least 1, since N >= D). */
          uint32_t d1 = (uint32_t) (d >> 32);
          int s = nlz (d1);
          uint32_t d_top = (uint32_t) ((d << s) >> 32);
          uint32_t q = divl (n >> 1, d_top) >> (31 - s);

          return n - (uint64_t) (q - 1) * d < d ? q - 1 : q;
        }
    }
}

/* Returns N mod D. */
static uint64_t
umod64 (uint64_t n, uint64_t d)
{
  return n - d * udiv64 (n, d);
}

/* Returns N / D, truncated toward zero.  The magnitudes are taken in
   unsigned arithmetic, so -2^63 has magnitude 2^63 and -2^63 / -1 wraps to
   -2^63 instead of trapping. */
static int64_t
sdiv64 (int64_t n, int64_t d)
{
  uint64_t n_abs = n >= 0 ? (uint64_t) n : -(uint64_t) n;
  uint64_t d_abs = d >= 0 ? (uint64_t) d : -(uint64_t) d;
  uint64_t q_abs = udiv64 (n_abs, d_abs);

  return (int64_t) ((n < 0) != (d < 0) ? -q_abs : q_abs);
}

/* Returns N mod D, zero or with the sign of N. */
static int64_t
smod64 (int64_t n, int64_t d)
{
  return (int64_t) ((uint64_t) n - (uint64_t) d * (uint64_t) sdiv64 (n, d));
}

extern "C" {

/* The entries that the code generator calls, with its own names and
   argument order (dividend, divisor). */

int64_t __divdi3 (int64_t n, int64_t d);
int64_t __moddi3 (int64_t n, int64_t d);
uint64_t __udivdi3 (uint64_t n, uint64_t d);
uint64_t __umoddi3 (uint64_t n, uint64_t d);
int64_t __divmoddi4 (int64_t n, int64_t d, int64_t *r);
uint64_t __udivmoddi4 (uint64_t n, uint64_t d, uint64_t *r);

/* Returns N / D, truncated toward zero. */
int64_t
__divdi3 (int64_t n, int64_t d)
{
  return sdiv64 (n, d);
}

/* Returns N % D, zero or with the sign of N. */
int64_t
__moddi3 (int64_t n, int64_t d)
{
  return smod64 (n, d);
}

/* Returns floor (N / D). */
uint64_t
__udivdi3 (uint64_t n, uint64_t d)
{
  return udiv64 (n, d);
}

/* Returns N mod D. */
uint64_t
__umoddi3 (uint64_t n, uint64_t d)
{
  return umod64 (n, d);
}

/* Returns N / D, truncated toward zero, and stores N % D in *R unless R is
   null.  The code generator calls this instead of the two above where a
   routine needs both quotient and remainder of the same operands. */
int64_t
__divmoddi4 (int64_t n, int64_t d, int64_t *r)
{
  int64_t q = sdiv64 (n, d);

  if (r != NULL)
    *r = (int64_t) ((uint64_t) n - (uint64_t) d * (uint64_t) q);
  return q;
}

/* Returns floor (N / D) and stores N mod D in *R unless R is null; the
   unsigned twin of __divmoddi4. */
uint64_t
__udivmoddi4 (uint64_t n, uint64_t d, uint64_t *r)
{
  uint64_t q = udiv64 (n, d);

  if (r != NULL)
    *r = n - d * q;
  return q;
}

}
