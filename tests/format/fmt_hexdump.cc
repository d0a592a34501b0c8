/* One hex dump, chosen on the command line:

     fmt_hexdump hello 0|1     "Hello, world!\n" at 0x2a, character column or not
     fmt_hexdump sixteen       0x41..0x50 at 0x100, with the character column
     fmt_hexdump empty         size 0
     fmt_hexdump wrap          16 bytes at 0xfffffff8, across the 32-bit end
     fmt_hexdump chars         the edges of the printable range, from column 8 */

#include <stdint.h>
#include "fmt_support.h"

int
main (int argc, char *argv[])
{
  static const char hello[] = "Hello, world!\n";
  static const uint8_t chars[] = {0x00, 0x1f, 0x20, 0x41, 0x7e, 0x7f, 0x80, 0xff};
  const char *scenario = argc > 1 ? argv[1] : "";
  uint8_t bytes[16];

  for (int i = 0; i < 16; i++)
    bytes[i] = (uint8_t) i;

  if (strcmp (scenario, "hello") == 0)
    hex_dump (0x2a, hello, sizeof hello - 1, argc > 2 && parse_int (argv[2]));
  else if (strcmp (scenario, "sixteen") == 0)
    {
      for (int i = 0; i < 16; i++)
        bytes[i] = (uint8_t) (0x41 + i);
      hex_dump (0x100, bytes, sizeof bytes, true);
    }
  else if (strcmp (scenario, "empty") == 0)
    hex_dump (0x100, bytes, 0, true);
  else if (strcmp (scenario, "wrap") == 0)
    hex_dump (0xfffffff8, bytes, sizeof bytes, true);
  else if (strcmp (scenario, "chars") == 0)
    hex_dump (8, chars, sizeof chars, true);
  else
    {
      printf ("fmt_hexdump: unknown scenario \"%s\"\n", scenario);
      return 99;
    }
  return 0;
}
