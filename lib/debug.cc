#include <debug.h>
#include <stdio.h>

/* Whether this process has printed the hint on reading call stacks.  The
   only writable static data of a program. */
static bool explained;

extern "C" {

/* Walks the chain of frame records from this routine's own outwards: each
   record holds the caller's record, then the return address into the
   caller.  The record of _start, whose caller's record is the process's
   zero frame pointer, ends the walk and prints nothing. */
void
debug_backtrace (void)
{
  void **frame;

  printf ("Call stack:");
  for (frame = (void **) __builtin_frame_address (0); frame[0] != NULL;
       frame = (void **) frame[0])
    printf (" %p", frame[1]);
  printf (".\n");

  if (!explained)
    {
      explained = true;
      printf ("The `backtrace' program can make call stacks useful.\n"
              "Read \"Backtraces\" in the \"Debugging Tools\" chapter\n"
              "of the Vorlan documentation for more information.\n");
    }
}

}
