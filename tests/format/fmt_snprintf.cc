/* snprintf into arrays of chosen sizes, each between canary bytes: prints,
   for each call, its result and every byte of the region, canaries
   included, so that the host-side test sees what was stored and where. */

#include <stdarg.h>
#include "fmt_support.h"

enum { CANARY = 4, MAX_SIZE = 160 };

/* Runs vsnprintf on a buffer of SIZE bytes filled with '~', between
   CANARY bytes of '#' on each side, and prints the result and the
   region. */
static void
bounded (const char *key, size_t size, const char *format, ...)
{
  char region[CANARY + MAX_SIZE + CANARY];
  char frame[32 + sizeof region];
  size_t region_len = CANARY + size + CANARY;
  va_list args;
  int result, head;

  memset (region, '#', region_len);
  memset (region + CANARY, '~', size);
  va_start (args, format);
  result = vsnprintf (region + CANARY, size, format, args);
  va_end (args);

  head = snprintf (frame, sizeof frame, "result %d ", result);
  memcpy (frame + head, region, region_len);
  print_frame (key, frame, head + region_len);
}

int
main (void)
{
  static const char quarter[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

  /* "hello, 42" is 9 characters long. */
  bounded ("size 0", 0, "%s, %d", "hello", 42);
  bounded ("size 1", 1, "%s, %d", "hello", 42);
  bounded ("size 5", 5, "%s, %d", "hello", 42);
  bounded ("size L", 9, "%s, %d", "hello", 42);
  bounded ("size L+1", 10, "%s, %d", "hello", 42);
  bounded ("size L+2", 11, "%s, %d", "hello", 42);
  bounded ("empty format", 4, "");
  bounded ("NUL from %c", 8, "a%cb", 0);
  bounded ("200 into 128", 128, "%s%s%s%s", quarter, quarter, quarter,
           quarter);

  /* A null array is fine when nothing may be stored. */
  {
    char frame[32];
    int head = snprintf (frame, sizeof frame, "result %d",
                         snprintf (NULL, 0, "%s, %d", "hello", 42));
    print_frame ("null array", frame, head);
  }
  return 0;
}
