#ifndef LIB_CTYPE_H
#define LIB_CTYPE_H

#include <sys/cdefs.h>

/* Character tests.  Each module that includes this header gets private
   copies; a value outside 0..255 (a sign-extended byte above 127 among them)
   passes none of them. */

__MAYBE_UNUSED static int
isdigit (int c)
{
  return (unsigned) c - 0x30 <= 9;
}

__MAYBE_UNUSED static int
isspace (int c)
{
  return c == 0x20 || (unsigned) c - 0x09 <= 4;
}

__MAYBE_UNUSED static int
isprint (int c)
{
  return (unsigned) c - 0x20 <= 0x5e;
}

#endif /* lib/ctype.h */
