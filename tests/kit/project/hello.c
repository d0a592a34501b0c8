/*
 * Greets the first argument or "world"; the count includes the program's name.
 */
#include <stdio.h>

int
main (int argc, char *argv[])
{
  printf ("hello, %s: %d words\n", argc > 1 ? argv[1] : "world", argc);
  return 0;
}
