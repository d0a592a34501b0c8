#include <debug.h>
#include <stdarg.h>
#include <stdio.h>
#include <user/syscall.h>

extern "C" {

/* The abort report of a user process.  Delivered alone as debug.o too, so
   it calls nothing but printf, vprintf, debug_backtrace and exit. */
void
debug_panic (const char *file, int line, const char *function,
             const char *message, ...)
{
  va_list args;

  printf ("User process ABORT at %s:%d in %s(): ", file, line, function);

  va_start (args, message);
  vprintf (message, args);
  va_end (args);
  printf ("\n");

  debug_backtrace ();
  exit (1);
}

}
