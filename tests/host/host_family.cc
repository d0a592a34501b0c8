#include "line_out.h"

/* host_family CASE [ARG...]: the exec and wait cases.  Every case that
   starts a child reports "exec PID wait STATUS" in one line after its wait,
   so that the console does not depend on how processes interleave.

     spawn WORD...         exec the words joined by single blanks
     again WORD...         the same, twice, one after the other
     line NAME             exec one of the command lines of make_line
     twice                 wait for the same child twice
     others                wait for pids that name no child, then the child
     late                  wait for a child that has long ended
     orphan                start a busy child and end without waiting
     busy                  keep the CPU busy a while, then print "busy done"
     chain DEPTH           a chain of DEPTH descendants, each waiting
     tower DEPTH           the same, whose last spins for ever
     sequential COUNT      COUNT children one after the other
     churn COUNT ALIVE LEN COUNT children with LEN-byte command lines, at
                           most ALIVE of them alive at once
     stack KIB             grow the stack by KIB KiB, then end
     writers N K LEN       N writers of K lines of LEN bytes each
     writer I K LEN        one of them
     halt N                start N spinning children, then halt
     calls                 make kernel calls for ever
     death_while_busy      start "calls", then wait for a child that makes
                           a Linux call, then halt */

static const unsigned LINE_MAX = 6000;

static void
spawn_and_wait (const char *command)
{
  pid_t pid = exec (command);
  line_exec_wait (pid, wait (pid));
}

static unsigned
append (char *line, unsigned length, const char *word)
{
  while (*word != '\0' && length + 1 < LINE_MAX)
    line[length++] = *word++;
  line[length] = '\0';
  return length;
}

static unsigned
append_repeated (char *line, unsigned length, const char *word, unsigned times)
{
  for (unsigned i = 0; i < times; i++)
    length = append (line, length, word);
  return length;
}

/* The command lines that cannot travel as this program's own words. */
static bool
make_line (const char *name, char *line)
{
  unsigned length = append (line, 0, "");
  if (words_equal (name, "spaces"))
    append (line, length, "host_args  a   b");
  else if (words_equal (name, "trailing"))
    append (line, length, "host_args a b   ");
  else if (words_equal (name, "leading"))
    append (line, length, "   host_args a");
  else if (words_equal (name, "words64"))
    append_repeated (line, append (line, length, "host_args"), " w", 63);
  else if (words_equal (name, "words65"))
    append_repeated (line, append (line, length, "host_args"), " w", 64);
  else if (words_equal (name, "long"))
    append_repeated (line, append (line, length, "host_args "), "x", 4000);
  else if (words_equal (name, "too_long"))
    append_repeated (line, append (line, length, "host_args "), "x", 5000);
  else if (words_equal (name, "blank"))
    append (line, length, "    ");
  else if (!words_equal (name, "empty"))
    return false;
  return true;
}

static void
wait_twice (void)
{
  pid_t pid = exec ("host_status 3");
  int first = wait (pid);
  int second = wait (pid);
  struct line_out line;
  line_begin (&line);
  line_str (&line, "exec ");
  line_int (&line, pid);
  line_str (&line, " wait ");
  line_int (&line, first);
  line_str (&line, " then ");
  line_int (&line, second);
  line_end (&line);
}

/* The child starts a grandchild: pids 2 and 3.  Only 2 is ours to wait for. */
static void
wait_for_others (void)
{
  pid_t child = exec ("host_family spawn host_status 0");
  static const pid_t others[] = { 1, 0, -5, 99, 3 };
  struct line_out line;
  line_begin (&line);
  line_str (&line, "others");
  for (unsigned i = 0; i < sizeof others / sizeof others[0]; i++)
    {
      line_char (&line, ' ');
      line_int (&line, wait (others[i]));
    }
  line_str (&line, " child ");
  line_int (&line, wait (child));
  line_end (&line);
}

static void
wait_late (void)
{
  pid_t pid = exec ("host_status 5");
  spin (50000000);
  line_exec_wait (pid, wait (pid));
}

static void
busy (void)
{
  spin (100000000);
  struct line_out line;
  line_begin (&line);
  line_str (&line, "busy done");
  line_end (&line);
}

static void
chain (int depth)
{
  if (depth <= 0)
    return;
  struct line_out line;
  line_begin (&line);
  line_str (&line, "host_family chain ");
  line_int (&line, depth - 1);
  line.text[line.length] = '\0';
  pid_t pid = exec (line.text);
  int status = wait (pid);
  line_begin (&line);
  line_str (&line, "chain ");
  line_int (&line, depth);
  line_str (&line, " exec ");
  line_int (&line, pid);
  line_str (&line, " wait ");
  line_int (&line, status);
  line_end (&line);
}

static void
tower (int depth)
{
  if (depth <= 0)
    for (;;)
      asm volatile ("" ::: "memory");
  struct line_out line;
  line_begin (&line);
  line_str (&line, "host_family tower ");
  line_int (&line, depth - 1);
  line.text[line.length] = '\0';
  wait (exec (line.text));
}

static void
sequential (int count)
{
  for (int i = 0; i < count; i++)
    spawn_and_wait ("host_status 0");
}

/* "churn failed N": how many of the execs and waits answered -1 or a
   status other than 0. */
static void
churn (int count, int alive, int length)
{
  pid_t pids[16];
  static char line[4096];
  if (alive < 1 || alive > 16 || length < 16 || length >= (int) sizeof line)
    exit (2);
  unsigned used = append (line, 0, "host_status 0 ");
  while ((int) used < length)
    line[used++] = 'x';
  line[used] = '\0';
  int failures = 0;
  for (int i = 0; i < count; i++)
    {
      if (i >= alive && wait (pids[i % alive]) != 0)
        failures++;
      pids[i % alive] = exec (line);
      if (pids[i % alive] < 0)
        failures++;
    }
  for (int i = count > alive ? count - alive : 0; i < count; i++)
    if (wait (pids[i % alive]) != 0)
      failures++;
  struct line_out out;
  line_begin (&out);
  line_str (&out, "churn failed ");
  line_int (&out, failures);
  line_end (&out);
}

/* Each frame takes 4 KiB of stack and touches it. */
static int
grow_stack (int kib)
{
  volatile char frame[4096];
  frame[0] = (char) kib;
  if (kib <= 4)
    return frame[0];
  return grow_stack (kib - 4) + frame[0];
}

/* Each line in one write: "w I J " and a filler letter up to LEN bytes,
   the newline included. */
static void
writer (int id, int count, int length)
{
  char text[4096];
  if (length < 16 || length > (int) sizeof text)
    exit (2);
  for (int j = 0; j < count; j++)
    {
      struct line_out line;
      line_begin (&line);
      line_str (&line, "w ");
      line_int (&line, id);
      line_char (&line, ' ');
      line_int (&line, j);
      line_char (&line, ' ');
      int used = (int) line.length;
      for (int i = 0; i < used; i++)
        text[i] = line.text[i];
      for (int i = used; i < length - 1; i++)
        text[i] = (char) ('a' + id % 26);
      text[length - 1] = '\n';
      write (1, text, (unsigned) length);
    }
}

static void
writers (int count, const char *lines, const char *length)
{
  pid_t pids[64];
  if (count < 0 || count > 64)
    exit (2);
  for (int i = 0; i < count; i++)
    {
      struct line_out line;
      line_begin (&line);
      line_str (&line, "host_family writer ");
      line_int (&line, i);
      line_char (&line, ' ');
      line_str (&line, lines);
      line_char (&line, ' ');
      line_str (&line, length);
      line.text[line.length] = '\0';
      pids[i] = exec (line.text);
    }
  int failures = 0;
  for (int i = 0; i < count; i++)
    if (wait (pids[i]) != 0)
      failures++;
  struct line_out line;
  line_begin (&line);
  line_str (&line, "writers failed ");
  line_int (&line, failures);
  line_end (&line);
}

static void
halt_with_children (int count)
{
  for (int i = 0; i < count; i++)
    exec ("host_spin 0");
  halt ();
}

static void
calls_for_ever (void)
{
  for (;;)
    tell (0);
}

/* The busy sibling keeps its worker's messages coming while the other
   child dies of its Linux call. */
static void
death_while_busy (void)
{
  exec ("host_family calls");
  spawn_and_wait ("host_fault linux int80 getpid");
  halt ();
}

int
main (int argc, char *argv[])
{
  if (argc < 2)
    return 2;
  const char *name = argv[1];
  if (words_equal (name, "spawn") || words_equal (name, "again"))
    {
      char line[LINE_MAX];
      unsigned length = append (line, 0, "");
      for (int i = 2; i < argc; i++)
        length = append (line, append (line, length, i > 2 ? " " : ""), argv[i]);
      spawn_and_wait (line);
      if (words_equal (name, "again"))
        spawn_and_wait (line);
    }
  else if (words_equal (name, "line") && argc == 3)
    {
      char line[LINE_MAX];
      if (!make_line (argv[2], line))
        return 2;
      spawn_and_wait (line);
    }
  else if (words_equal (name, "twice"))
    wait_twice ();
  else if (words_equal (name, "others"))
    wait_for_others ();
  else if (words_equal (name, "late"))
    wait_late ();
  else if (words_equal (name, "orphan"))
    exec ("host_family busy");
  else if (words_equal (name, "busy"))
    busy ();
  else if (words_equal (name, "chain") && argc == 3)
    chain (parse_int (argv[2]));
  else if (words_equal (name, "tower") && argc == 3)
    tower (parse_int (argv[2]));
  else if (words_equal (name, "sequential") && argc == 3)
    sequential (parse_int (argv[2]));
  else if (words_equal (name, "churn") && argc == 5)
    churn (parse_int (argv[2]), parse_int (argv[3]), parse_int (argv[4]));
  else if (words_equal (name, "stack") && argc == 3)
    grow_stack (parse_int (argv[2]));
  else if (words_equal (name, "writers") && argc == 5)
    writers (parse_int (argv[2]), argv[3], argv[4]);
  else if (words_equal (name, "writer") && argc == 5)
    writer (parse_int (argv[2]), parse_int (argv[3]), parse_int (argv[4]));
  else if (words_equal (name, "halt") && argc == 3)
    halt_with_children (parse_int (argv[2]));
  else if (words_equal (name, "calls"))
    calls_for_ever ();
  else if (words_equal (name, "death_while_busy"))
    death_while_busy ();
  else
    return 2;
  return 0;
}
