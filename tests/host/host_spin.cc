#include "line_out.h"

/* host_spin N [PAUSE]: starts N children that spin, then spins itself, never
   making another kernel call: only a timeout, a halt or the host's end stops
   it.  PAUSE (millions of empty turns) comes between the first child's start
   and the next. */
int
main (int argc, char *argv[])
{
  int children = argc > 1 ? parse_int (argv[1]) : 0;
  int pause = argc > 2 ? parse_int (argv[2]) : 0;
  for (int i = 0; i < children; i++)
    {
      exec ("host_spin 0");
      if (i == 0)
        for (int m = 0; m < pause; m++)
          for (int turn = 0; turn < 1000000; turn++)
            asm volatile ("" ::: "memory");
    }
  for (;;)
    asm volatile ("" ::: "memory");
}
