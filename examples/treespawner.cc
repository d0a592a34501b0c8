#include <stdio.h>
#include <stdlib.h>
#include <user/syscall.h>

/* The most children that one process starts, and the size of its table of
   their identifiers. */
#define MAX_SPAWN 100

/* A stress test of exec and wait: prints "+", starts <depth> copies of itself
   with a depth one less and, unless <waitp> reads as 0, waits for each of
   them.  One start grows a whole tree; the console and the exit statuses tell
   whether every wait succeeded. */
int
main (int argc, char *argv[])
{
  char buffer[128];
  pid_t pid[MAX_SPAWN];
  int spawn;
  int i;
  int ret;

  if (argc != 4)
    {
      printf ("usage: treespawner <string> <depth> <waitp>\n");
      exit (1);
    }

  /* Before any child starts, so that a parent's "+" always comes first. */
  printf ("+");

  spawn = atoi (argv[2]);
  if (spawn > MAX_SPAWN)
    {
      printf ("Greater than MAX_SPAWN\n");
      exit (-1);
    }
  if (spawn == 0)
    exit (0);

  /* The answer of exec is stored unexamined: a failed start shows up, if at
     all, as a failed wait. */
  for (i = 0; i < spawn; i++)
    {
      snprintf (buffer, sizeof buffer, "treespawner %s %d %s", argv[1],
                spawn - 1, argv[3]);
      pid[i] = exec (buffer);
    }

  if (atoi (argv[3]) == 0)
    exit (0);

  /* Every child is waited for, even after a failed wait. */
  ret = 0;
  for (i = 0; i < spawn; i++)
    if (wait (pid[i]) < 0)
      ret = 1;

  if (ret == 1)
    printf ("YOU HAVE FAILED\n");
  exit (ret);
}
