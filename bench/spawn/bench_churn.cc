#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <user/syscall.h>

/* The host's side of the host-memory benchmark; every command line it
   makes is LEN bytes long, padded with a last word of x's.

     churn COUNT ALIVE LEN   COUNT children, at most ALIVE alive at once
     chain DEPTH LEN         DEPTH descendants alive at once, each waiting
     end ...                 a child that ends at once */

static char line[4096];

static void
pad_to (unsigned length)
{
  unsigned used = strlen (line);
  if (length >= sizeof line || used + 1 >= length)
    return;
  line[used++] = ' ';
  while (used < length)
    line[used++] = 'x';
  line[used] = '\0';
}

static int
churn (int count, int alive, int length)
{
  pid_t pids[16];
  if (alive < 1 || alive > 16)
    return 2;
  snprintf (line, sizeof line, "bench-churn end");
  pad_to ((unsigned) length);
  int failures = 0;
  for (int i = 0; i < count; i++)
    {
      if (i >= alive && wait (pids[i % alive]) != 0)
        failures++;
      pids[i % alive] = exec (line);
    }
  for (int i = count > alive ? count - alive : 0; i < count; i++)
    if (wait (pids[i % alive]) != 0)
      failures++;
  return failures == 0 ? 0 : 1;
}

static int
chain (int depth, int length)
{
  if (depth <= 0)
    return 0;
  snprintf (line, sizeof line, "bench-churn chain %d %d", depth - 1, length);
  pad_to ((unsigned) length);
  return wait (exec (line)) == 0 ? 0 : 1;
}

int
main (int argc, char *argv[])
{
  if (argc >= 2 && strcmp (argv[1], "end") == 0)
    return 0;
  if (argc >= 5 && strcmp (argv[1], "churn") == 0)
    return churn (atoi (argv[2]), atoi (argv[3]), atoi (argv[4]));
  if (argc >= 4 && strcmp (argv[1], "chain") == 0)
    return chain (atoi (argv[2]), atoi (argv[3]));
  return 2;
}
