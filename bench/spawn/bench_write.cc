#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <user/syscall.h>

/* bench-write [printf] COUNT: COUNT one-byte writes to the console, each its
   own kernel call (the host's side of the kernel-call benchmark); or COUNT
   short printf lines, as a program that reports as it goes makes them. */
int
main (int argc, char *argv[])
{
  const bool lines = argc > 2 && strcmp (argv[1], "printf") == 0;
  int count = argc > 1 ? atoi (argv[argc - 1]) : 0;
  for (int i = 0; i < count; i++)
    if (lines)
      printf ("line %d of %d\n", i, count);
    else
      write (1, "+", 1);
  return 0;
}
