/* Helpers shared by the fmt_* user programs. */
#ifndef TESTS_FORMAT_FMT_SUPPORT_H
#define TESTS_FORMAT_FMT_SUPPORT_H

#include <stdio.h>
#include <string.h>
#include <user/syscall.h>

/* Prints one record that the host-side tests split again: the key's
   length, ':', the key, the length of BYTES, ':', the LEN bytes themselves
   (NULs included) and a newline.  The bytes go out in a write of their
   own, so they do not depend on the formatting under test. */
[[maybe_unused]] static void
print_frame (const char *key, const char *bytes, size_t len)
{
  printf ("%zu:%s%zu:", strlen (key), key, len);
  write (1, bytes, len);
  printf ("\n");
}

/* The decimal number S, with an optional leading '-'; 0 for anything
   else.  Wraps like unsigned arithmetic instead of overflowing. */
[[maybe_unused]] static int
parse_int (const char *s)
{
  bool negative = *s == '-';
  unsigned value = 0;

  if (negative)
    s++;
  for (; *s >= '0' && *s <= '9'; s++)
    value = value * 10 + (unsigned) (*s - '0');
  return (int) (negative ? 0 - value : value);
}

#endif /* tests/format/fmt_support.h */
