/* One call of a console routine, chosen on the command line:

     fmt_console printf|vprintf N          N characters to handle 1
     fmt_console hprintf|vhprintf N H      N characters to handle H
     fmt_console nul                       "a", a NUL, "b"
     fmt_console putchar C
     fmt_console puts | puts-empty
     fmt_console order                     puts, printf and putchar mixed

   The process exits with the result of the (last) call, so the host-side
   test sees the result next to the writes in the trace. */

#include <stdarg.h>
#include "fmt_support.h"

#define TEN "0123456789"
#define FIFTY TEN TEN TEN TEN TEN
static const char pattern[] = FIFTY FIFTY FIFTY FIFTY;

static int
via_vprintf (const char *format, ...)
{
  va_list args;
  int retval;

  va_start (args, format);
  retval = vprintf (format, args);
  va_end (args);
  return retval;
}

static int
via_vhprintf (int handle, const char *format, ...)
{
  va_list args;
  int retval;

  va_start (args, format);
  retval = vhprintf (handle, format, args);
  va_end (args);
  return retval;
}

static int
mixed_order (void)
{
  puts ("one");
  printf ("two %d\n", 2);
  putchar ('3');
  printf ("%s", "4");
  return puts ("");
}

int
main (int argc, char *argv[])
{
  const char *scenario = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? parse_int (argv[2]) : 0;
  int handle = argc > 3 ? parse_int (argv[3]) : 1;

  int len = n >= 0 && n < (int) sizeof pattern ? n : 0;

  if (strcmp (scenario, "printf") == 0)
    return printf ("%.*s", len, pattern);
  if (strcmp (scenario, "vprintf") == 0)
    return via_vprintf ("%.*s", len, pattern);
  if (strcmp (scenario, "hprintf") == 0)
    return hprintf (handle, "%.*s", len, pattern);
  if (strcmp (scenario, "vhprintf") == 0)
    return via_vhprintf (handle, "%.*s", len, pattern);
  if (strcmp (scenario, "nul") == 0)
    return printf ("a%cb", 0);
  if (strcmp (scenario, "putchar") == 0)
    return putchar (n);
  if (strcmp (scenario, "puts") == 0)
    return puts ("hello");
  if (strcmp (scenario, "puts-empty") == 0)
    return puts ("");
  if (strcmp (scenario, "order") == 0)
    return mixed_order ();
  printf ("fmt_console: unknown scenario \"%s\"\n", scenario);
  return 99;
}
