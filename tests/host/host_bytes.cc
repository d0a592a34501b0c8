#include "line_out.h"

/* Starts a child whose command line is not UTF-8 (a lone 0xff, a cut
   three-byte sequence, an overlong '/', then a proper "é"), waits for it and
   prints "exec PID wait STATUS". */
int
main (void)
{
  pid_t pid = exec ("host_args \xff \xe2\x82 \xc0\xaf \xc3\xa9");
  line_exec_wait (pid, wait (pid));
  return 0;
}
