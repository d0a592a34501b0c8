#include "line_out.h"

/* Prints its argc, each argv word between brackets, whether argv ends with a
   null entry and whether the process started with a zero frame pointer (the
   one that _start saved in the outermost frame record). */
int
main (int argc, char *argv[])
{
  struct line_out line;
  line_begin (&line);
  line_str (&line, "argc ");
  line_int (&line, argc);
  line_end (&line);
  for (int i = 0; i < argc; i++)
    {
      line_str (&line, "[");
      line_str (&line, argv[i]);
      line_str (&line, "]");
      line_end (&line);
    }
  line_str (&line, argv[argc] == nullptr ? "null" : "not null");
  line_end (&line);

  void **main_frame = (void **) __builtin_frame_address (0);
  void **start_frame = (void **) main_frame[0];
  line_str (&line, start_frame[0] == nullptr ? "fp zero" : "fp not zero");
  line_end (&line);
  return 0;
}
