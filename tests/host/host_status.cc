#include "line_out.h"

/* host_status N: main returns N, which must become the exit status whole,
   all 32 bits of it. */
int
main (int argc, char *argv[])
{
  return argc > 1 ? parse_int (argv[1]) : 0;
}
