/* util_backtrace CASE: the abort report and the backtrace.

     twice        debug_backtrace from main, twice; returns 0
     check        a failed check in strlen, two calls below main
     message      debug_panic with a message that takes values
     unreachable  NOT_REACHED in main
     hint_first   debug_backtrace, then a failed check: the report's call
                  stack comes without the hint */

#include <debug.h>
#include <string.h>

/* Kept out of line and unspecialised, so that the call stack has a frame
   of their own for each, and with C linkage, so that their symbols read as
   their names. */
extern "C" {

[[gnu::noipa]] static size_t
measure (const char *string)
{
  return strlen (string);
}

[[gnu::noipa]] static size_t
measure_nothing (void)
{
  return measure (NULL) + 1;
}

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
  else if (!strcmp (argv[1], "message"))
    debug_panic (__FILE__, __LINE__, __func__, "%d%% of %s at %p", 42,
                 "the text", (void *) 0x1234);
  else if (!strcmp (argv[1], "unreachable"))
    NOT_REACHED ();

  /* One call site for both cases, so that its line is that of the call. */
  bool hint_first = !strcmp (argv[1], "hint_first");
  if (hint_first)
    debug_backtrace ();
  if (hint_first || !strcmp (argv[1], "check"))
    return (int) measure_nothing ();
  return 3;
}
