#include <stdio.h>
#include <user/syscall.h>

/* Prints its command line and, while the first word is not "0", starts a copy
   of itself with that number one less, and waits for it. */
int
main (int argc, char *argv[])
{
  for (int i = 0; i < argc; i++)
    printf ("%s%s", i > 0 ? " " : "", argv[i]);
  printf ("\n");
  return 0;
}
