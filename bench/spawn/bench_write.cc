#include <stdlib.h>
#include <user/syscall.h>

/* COUNT one-byte writes to the console, each its own kernel call: the host's
   side of the kernel-call benchmark. */
int
main (int argc, char *argv[])
{
  int count = argc > 1 ? atoi (argv[1]) : 0;
  for (int i = 0; i < count; i++)
    write (1, "+", 1);
  return 0;
}
