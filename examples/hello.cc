#include <stdio.h>
#include <stdlib.h>
#include <user/syscall.h>

/* hello [N [WORD...]]: prints its command line and, while N is above 0,
   starts a copy of itself with N one less, waits for it and says how it
   ended.  Ends with status N. */
int
main (int argc, char *argv[])
{
  printf ("pid's command line:");
  for (int i = 0; i < argc; i++)
    printf (" %s", argv[i]);
  printf ("\n");

  int n = argc > 1 ? atoi (argv[1]) : 0;
  if (n > 0)
    {
      char line[128];
      snprintf (line, sizeof line, "hello %d%s%s", n - 1, argc > 2 ? " " : "",
                argc > 2 ? argv[2] : "");
      pid_t child = exec (line);
      printf ("started \"%s\" as pid %d\n", line, child);
      printf ("pid %d ended with status %d\n", child, wait (child));
    }
  return n;
}
