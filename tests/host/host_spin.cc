#include "line_out.h"

/* host_spin N: starts N children that spin, then spins itself, never making
   another kernel call: only a timeout, a halt or the host's end stops it. */
int
main (int argc, char *argv[])
{
  int children = argc > 1 ? parse_int (argv[1]) : 0;
  for (int i = 0; i < children; i++)
    exec ("host_spin 0");
  for (;;)
    asm volatile ("" ::: "memory");
}
