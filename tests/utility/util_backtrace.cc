/* util_backtrace CASE: the abort report and the backtrace.

     twice        debug_backtrace from main, twice; returns 0
     check        a failed check in strlen, two calls below main
     message      debug_panic with a message that takes values
     unreachable  NOT_REACHED in main
     hint_first   debug_backtrace, then a failed check: the report's call
                  stack comes without the hint */

#include <debug.h>
#include <string.h>

/* Kept out of line, so that the call stack has a frame of its own for
   each. */
[[gnu::noinline]] static size_t
measure (const char *string)
{
  return strlen (string);
}

[[gnu::noinline]] static size_t
measure_nothing (void)
{
  return measure (NULL) + 1;
}

int
main (int argc, char *argv[])
{
  if (argc != 2)
    return 3;

  if (!strcmp (argv[1], "twice"))
    {
      debug_backtrace ();
      debug_backtrace ();
      return 0;
    }
  else if (!strcmp (argv[1], "check"))
    return (int) measure_nothing ();
  else if (!strcmp (argv[1], "message"))
    debug_panic (__FILE__, __LINE__, __func__, "%d%% of %s at %p", 42,
                 "the text", (void *) 0x1234);
  else if (!strcmp (argv[1], "unreachable"))
    NOT_REACHED ();
  else if (!strcmp (argv[1], "hint_first"))
    {
      debug_backtrace ();
      return (int) measure_nothing ();
    }
  return 3;
}
