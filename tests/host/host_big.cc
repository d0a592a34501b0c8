#include "line_out.h"

/* host_big: an image with a 64 MiB zero-filled segment, touched at both
   ends, for the memory budget. */
static char big[64 << 20];

int
main (void)
{
  volatile char *bytes = big;
  bytes[0] = 1;
  bytes[sizeof big - 1] = 2;
  return bytes[0] + bytes[sizeof big - 1] - 3;
}
