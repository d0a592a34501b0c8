#include <user/syscall.h>

extern "C" int main (int argc, char *argv[]);

/* The kernel enters here with a return-address slot, argc and argv on the
   stack, where an ordinary routine finds its return address and its two
   arguments, and with a zero frame pointer, which ends the chain of frame
   records that a backtrace walks. */
extern "C" [[noreturn]] void
_start (int argc, char *argv[])
{
  exit (main (argc, argv));
}
