#include "line_out.h"

#include <host/loader/layout.h>

/* host_console CASE [ARG...]: writes that test how the console keeps them.

     mix BIG COUNT N K     starts N children "small I K", puts out COUNT lines
                           of BIG bytes, each in one write, waits for the
                           children and ends with "mix done\n"
     small I K             K lines of 100 bytes, each in one write
     flood SIZE            writes of SIZE bytes for ever
     halt_flood SIZE       starts "flood SIZE", lets it write a while, halts
     lines_then_halt K     K lines of 100 bytes, then halt
     claim ERRNO           tells the host, as the trap handler would, that a
                           write to the console failed with ERRNO, then
                           writes "claimed\n"
     gate_write SIZE       writes SIZE bytes "g" through the loader's console
                           gate itself, as the trap handler does
     refused K             K writes of 6 bytes; ends with how many of them
                           were not answered 6

   A line is "TAG I J " and a filler letter up to its length, newline
   included, so that a test can tell every write apart. */

static char big[1 << 20];

static void
fill_line (char *text, unsigned length, const char *tag, int id, int number)
{
  struct line_out line;
  line_begin (&line);
  line_str (&line, tag);
  line_char (&line, ' ');
  line_int (&line, id);
  line_char (&line, ' ');
  line_int (&line, number);
  line_char (&line, ' ');
  unsigned used = line.length;
  for (unsigned i = 0; i < used; i++)
    text[i] = line.text[i];
  for (unsigned i = used; i + 1 < length; i++)
    text[i] = (char) ('a' + id % 26);
  text[length - 1] = '\n';
}

static void
small_lines (int id, int count)
{
  char text[100];
  for (int j = 0; j < count; j++)
    {
      fill_line (text, sizeof text, "small", id, j);
      write (1, text, sizeof text);
    }
}

static int
mix (int size, int count, int children, const char *lines)
{
  pid_t pids[64];
  if (size < 32 || size > (int) sizeof big || children < 0 || children > 64)
    return 2;
  for (int i = 0; i < children; i++)
    {
      struct line_out line;
      line_begin (&line);
      line_str (&line, "host_console small ");
      line_int (&line, i);
      line_char (&line, ' ');
      line_str (&line, lines);
      line.text[line.length] = '\0';
      pids[i] = exec (line.text);
    }
  for (int j = 0; j < count; j++)
    {
      fill_line (big, (unsigned) size, "big", 0, j);
      if (write (1, big, (unsigned) size) != size)
        return 3;
    }
  int failed = 0;
  for (int i = 0; i < children; i++)
    if (wait (pids[i]) != 0)
      failed++;
  write (1, "mix done\n", 9);
  return failed;
}

static int
flood (int size)
{
  if (size < 2 || size > (int) sizeof big)
    return 2;
  for (int j = 0;; j++)
    {
      fill_line (big, (unsigned) size, "flood", 0, j);
      write (1, big, (unsigned) size);
    }
}

static void
halt_flood (const char *size)
{
  char command[64];
  struct line_out line;
  line_begin (&line);
  line_str (&line, "host_console flood ");
  line_str (&line, size);
  for (unsigned i = 0; i < line.length; i++)
    command[i] = line.text[i];
  command[line.length] = '\0';
  exec (command);
  spin (200u * 1000 * 1000);
  halt ();
}

static void
claim (int errno_value)
{
  uint32_t number = VORLAN_NOTIFY_NR;
  asm volatile ("lcall %[code64], %[gate]"
                : "+a" (number)
                : [code64] "i" (VORLAN_USER_CODE64), [gate] "i" (VORLAN_LOADER_NOTIFY_GATE),
                  "b" (VORLAN_NOTIFY_CONSOLE_FAILED), "c" (errno_value), "d" (0)
                : "memory", "cc");
  write (1, "claimed\n", 8);
}

static int
gate_write (int size)
{
  if (size < 0 || size > (int) sizeof big)
    return 2;
  for (int i = 0; i < size; i++)
    big[i] = 'g';
  uint32_t answer = VORLAN_X86_64_WRITE;
  asm volatile ("lcall %[code64], %[gate]"
                : "+a" (answer)
                : [code64] "i" (VORLAN_USER_CODE64), [gate] "i" (VORLAN_LOADER_CONSOLE_GATE),
                  "b" (1), "c" (big), "d" (size)
                : "memory", "cc");
  return answer == (uint32_t) size ? 0 : 3;
}

static int
refused (int count)
{
  int refused = 0;
  for (int i = 0; i < count; i++)
    if (write (1, "write\n", 6) != 6)
      refused++;
  return refused;
}

int
main (int argc, char *argv[])
{
  if (argc < 2)
    return 2;
  const char *name = argv[1];
  if (words_equal (name, "mix") && argc == 6)
    return mix (parse_int (argv[2]), parse_int (argv[3]), parse_int (argv[4]), argv[5]);
  if (words_equal (name, "small") && argc == 4)
    small_lines (parse_int (argv[2]), parse_int (argv[3]));
  else if (words_equal (name, "flood") && argc == 3)
    return flood (parse_int (argv[2]));
  else if (words_equal (name, "halt_flood") && argc == 3)
    halt_flood (argv[2]);
  else if (words_equal (name, "lines_then_halt") && argc == 3)
    {
      small_lines (0, parse_int (argv[2]));
      halt ();
    }
  else if (words_equal (name, "gate_write") && argc == 3)
    return gate_write (parse_int (argv[2]));
  else if (words_equal (name, "refused") && argc == 3)
    return refused (parse_int (argv[2]));
  else if (words_equal (name, "claim") && argc == 3)
    claim (parse_int (argv[2]));
  else
    return 2;
  return 0;
}
