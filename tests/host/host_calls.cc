/*
 * Matches one name from the command line to one kernel call and prints the argument words beside
 * what came back. The functions that group the calls are tried in turn, and each answers whether
 * it knew the name, not whether the call succeeded. A branch lists the words by hand next to the
 * wrapper call, so the two must be changed together. Calls that return go through report, while
 * those that should not return are announced first. Two functions issue int $0x30 directly to see
 * what a wrapper would hide.
 */
#include "line_out.h"
#include <syscall-nr.h>

/* host_calls WRAPPER: calls that one wrapper with arguments that tell the
   positions apart and prints "args W... result R": the words it handed over
   and what the wrapper delivered.  A negative int shows that an int travels
   as its 32-bit word.  exit and halt print their words first, since they do
   not come back; exit_raw makes the exit call without the wrapper, so that
   a kernel that comes back from it can be seen; registers checks what a
   call keeps. */

enum result_kind
  {
    BOOLEAN,
    SIGNED,
    UNSIGNED,
    NOTHING
  };

// Travels as the word 0xffffff89, so a handle cut to fewer bits or not sign-extended would show.
static const int FD = -0x77;
static const unsigned SIZE = 0x2233;
static const mapid_t MAPID = 0x4455;
// Each of the four bytes differs, so a status cut to its low byte would show as 0x78.
static const int STATUS = 0x12345678;

// With a count of 0 the array is never read, which lets halt pass a null pointer.
static void
print_args (struct line_out *line, int count, const uint32_t words[])
{
  line_str (line, "args");
  for (int i = 0; i < count; i++)
    {
      line_char (line, ' ');
      line_hex (line, words[i]);
    }
}

// The wrapper call is an argument at most call sites, so it has finished before this body prints
// anything. The result travels as a raw word and the kind chooses the reading: 0xffffffff prints
// as true, as -1 or as the largest unsigned value.
static void
report (int count, const uint32_t words[], enum result_kind kind, uint32_t result)
{
  struct line_out line;
  line_begin (&line);
  print_args (&line, count, words);
  line_str (&line, " result ");
  switch (kind)
    {
    case BOOLEAN:
      line_str (&line, result != 0 ? "true" : "false");
      break;
    case SIGNED:
      line_int (&line, (int32_t) result);
      break;
    case UNSIGNED:
      line_unsigned (&line, result);
      break;
    case NOTHING:
      line_str (&line, "none");
      break;
    }
  line_end (&line);
}

// The line has to be ended before the call is made, since nothing after exit or halt would print
// it.
static void
announce (int count, const uint32_t words[])
{
  struct line_out line;
  line_begin (&line);
  print_args (&line, count, words);
  line_end (&line);
}

static int
raw_exit (int status)
{
  int answer;
  // The status is pushed first, so the call number lies at esp and the status at esp + 4. Should
  // the kernel come back, the addl drops both words and the answer is taken from eax.
  asm volatile ("pushl %[status]; pushl %[number]; int $0x30; addl $8, %%esp"
                : "=a" (answer)
                : [number] "i" (SYS_EXIT), [status] "r" (status)
                : "ecx", "edx", "memory", "cc");
  return answer;
}

/* A tell call made with known values in the registers that the kernel must
   keep (ebx, esi, edi, ebp) and with esp checked against the frame it
   pushed; answers the bits that changed, 0 when none did. */
static uint32_t
registers_changed_by_call (void)
{
  uint32_t changed;
  // Each xor leaves 0 in a register that kept its value, and the ors gather the differences in
  // ebx: esi coming back as 0x22222223 alone gives 1. The word at 4(%esp) is the argument pushed
  // before the call, so a moved esp shows as a mismatch there. ebp is saved and restored by hand
  // because the compiler may be using it as the frame pointer.
  asm volatile ("pushl %%ebp\n\t"
                "movl $0x11111111, %%ebx\n\t"
                "movl $0x22222222, %%esi\n\t"
                "movl $0x33333333, %%edi\n\t"
                "movl $0x44444444, %%ebp\n\t"
                "pushl $0x55555555\n\t"
                "pushl %[number]\n\t"
                "int $0x30\n\t"
                "xorl $0x11111111, %%ebx\n\t"
                "xorl $0x22222222, %%esi\n\t"
                "xorl $0x33333333, %%edi\n\t"
                "xorl $0x44444444, %%ebp\n\t"
                "orl %%esi, %%ebx\n\t"
                "orl %%edi, %%ebx\n\t"
                "orl %%ebp, %%ebx\n\t"
                "movl 4(%%esp), %%eax\n\t"
                "xorl $0x55555555, %%eax\n\t"
                "orl %%eax, %%ebx\n\t"
                "addl $8, %%esp\n\t"
                "popl %%ebp"
                : "=b" (changed)
                : [number] "i" (SYS_TELL)
                : "eax", "ecx", "edx", "esi", "edi", "memory", "cc");
  return changed;
}

static uint32_t
word (const void *pointer)
{
  return (uint32_t) pointer;
}

static bool
call_file_services (const char *name)
{
  char file[] = "file.txt";
  char dir[] = "dir";
  if (words_equal (name, "create"))
    {
      uint32_t words[] = { word (file), SIZE };
      report (2, words, BOOLEAN, create (file, SIZE));
    }
  else if (words_equal (name, "remove"))
    {
      uint32_t words[] = { word (file) };
      report (1, words, BOOLEAN, remove (file));
    }
  else if (words_equal (name, "open"))
    {
      uint32_t words[] = { word (file) };
      // A failure of -1 becomes 0xffffffff here and is turned back into -1 by the SIGNED case.
      report (1, words, SIGNED, (uint32_t) open (file));
    }
  else if (words_equal (name, "chdir"))
    {
      uint32_t words[] = { word (dir) };
      report (1, words, BOOLEAN, chdir (dir));
    }
  else if (words_equal (name, "mkdir"))
    {
      uint32_t words[] = { word (dir) };
      report (1, words, BOOLEAN, mkdir (dir));
    }
  else
    return false;
  return true;
}

static bool
call_handle_services (const char *name)
{
  char buffer[16];
  uint32_t fd = (uint32_t) FD;
  if (words_equal (name, "filesize"))
    {
      uint32_t words[] = { fd };
      report (1, words, SIGNED, (uint32_t) filesize (FD));
    }
  else if (words_equal (name, "read"))
    {
      uint32_t words[] = { fd, word (buffer), SIZE };
      report (3, words, SIGNED, (uint32_t) read (FD, buffer, SIZE));
    }
  else if (words_equal (name, "seek"))
    {
      uint32_t words[] = { fd, SIZE };
      seek (FD, SIZE);
      // The wrapper delivers nothing, so the 0 is a filler that NOTHING never prints.
      report (2, words, NOTHING, 0);
    }
  else if (words_equal (name, "tell"))
    {
      uint32_t words[] = { fd };
      report (1, words, UNSIGNED, tell (FD));
    }
  else if (words_equal (name, "close"))
    {
      uint32_t words[] = { fd };
      close (FD);
      report (1, words, NOTHING, 0);
    }
  else if (words_equal (name, "mmap"))
    {
      uint32_t words[] = { fd, word (buffer) };
      report (2, words, SIGNED, (uint32_t) mmap (FD, buffer));
    }
  else if (words_equal (name, "munmap"))
    {
      uint32_t words[] = { (uint32_t) MAPID };
      munmap (MAPID);
      report (1, words, NOTHING, 0);
    }
  else if (words_equal (name, "readdir"))
    {
      uint32_t words[] = { fd, word (buffer) };
      report (2, words, BOOLEAN, readdir (FD, buffer));
    }
  else if (words_equal (name, "isdir"))
    {
      uint32_t words[] = { fd };
      report (1, words, BOOLEAN, isdir (FD));
    }
  else if (words_equal (name, "inumber"))
    {
      uint32_t words[] = { fd };
      report (1, words, SIGNED, (uint32_t) inumber (FD));
    }
  else
    return false;
  return true;
}

static bool
call_process_services (const char *name)
{
  if (words_equal (name, "exec"))
    {
      char command[] = "host_status 3";
      uint32_t words[] = { word (command) };
      report (1, words, SIGNED, (uint32_t) exec (command));
    }
  else if (words_equal (name, "wait"))
    {
      // This run has started no child, so the pid names none of its own.
      uint32_t words[] = { 12345 };
      report (1, words, SIGNED, (uint32_t) wait (12345));
    }
  else if (words_equal (name, "write"))
    {
      char text[] = "hello\n";
      uint32_t words[] = { 1, word (text), 6 };
      // Six bytes leave out the terminating null. The text reaches the console before the args
      // line, because the write happens while report's arguments are evaluated.
      report (3, words, SIGNED, (uint32_t) write (1, text, 6));
    }
  else if (words_equal (name, "write_handle_2"))
    {
      char text[] = "hello\n";
      uint32_t words[] = { 2, word (text), 6 };
      report (3, words, SIGNED, (uint32_t) write (2, text, 6));
    }
  else if (words_equal (name, "write_empty"))
    {
      // A null buffer with size 0: there is no byte to read behind the pointer.
      uint32_t words[] = { 1, 0, 0 };
      report (3, words, SIGNED, (uint32_t) write (1, nullptr, 0));
    }
  else if (words_equal (name, "exit"))
    {
      uint32_t words[] = { (uint32_t) STATUS };
      announce (1, words);
      exit (STATUS);
    }
  else if (words_equal (name, "halt"))
    {
      announce (0, nullptr);
      halt ();
    }
  else if (words_equal (name, "registers"))
    {
      struct line_out line;
      line_begin (&line);
      line_str (&line, "registers changed ");
      line_hex (&line, registers_changed_by_call ());
      line_end (&line);
    }
  else if (words_equal (name, "exit_raw"))
    {
      struct line_out line;
      line_begin (&line);
      // The text after this line is printed only if the kernel returns from the exit call with
      // status 9.
      int answer = raw_exit (9);
      line_str (&line, "exit came back ");
      line_int (&line, answer);
      line_end (&line);
      // Exit has just failed to end the process, so halt is used to stop here.
      halt ();
    }
  else
    return false;
  return true;
}

int
main (int argc, char *argv[])
{
  if (argc != 2)
    return 2;
  const char *name = argv[1];
  // The || stops at the first group that knows the name, so one run makes the calls of one branch
  // only. An unknown name falls through all three and ends with 2, like a wrong argument count.
  if (call_file_services (name) || call_handle_services (name)
      || call_process_services (name))
    return 0;
  return 2;
}
