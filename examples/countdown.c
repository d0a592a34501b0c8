#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <user/syscall.h>

/* countdown N [WORD]: a program in C.  Prints N and WORD (or "liftoff"),
   then, while N is above 0, starts "countdown N-1 WORD", waits for it and
   checks that it ended with status N-1.  Ends with status N, or 1 when a
   child did not do its part. */

static bool
child_counts_down (int n, const char *word)
{
  char line[128];
  snprintf (line, sizeof line, "countdown %d %s", n - 1, word);
  pid_t child = exec (line);
  if (child == -1)
    {
      printf ("countdown %d: cannot start \"%s\"\n", n, line);
      return false;
    }
  int status = wait (child);
  if (status != n - 1)
    {
      printf ("countdown %d: pid %d ended with status %d, not %d\n", n, child,
              status, n - 1);
      return false;
    }
  return true;
}

int
main (int argc, char *argv[])
{
  if (argc < 2 || argc > 3)
    {
      printf ("usage: countdown N [WORD]\n");
      return 1;
    }
  int n = atoi (argv[1]);
  const char *word = argc == 3 ? argv[2] : "liftoff";
  if (n < 0 || n > 20 || strlen (word) > 64)
    {
      printf ("countdown: N goes from 0 to 20, WORD up to 64 characters\n");
      return 1;
    }

  printf ("%d %s\n", n, n == 0 ? word : "...");
  if (n > 0 && !child_counts_down (n, word))
    return 1;
  return n;
}
