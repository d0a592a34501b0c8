/* c_families CASE: the library's families, called from C.  "tour" prints
   what each family gives for a few inputs; "calls" goes through every
   kernel-call wrapper and prints the answers; "child" ends with status 7 by
   exit; "halt" halts; "assert" fails an ASSERT of its own.  Kept to what C
   and C++ share, so that c_families_cxx builds the same source as C++ and
   must print the same bytes. */

#include <ctype.h>
#include <debug.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syscall-nr.h>
#include <user/syscall.h>

/* Turns the results of library and kernel calls into console text, so that a plain comparison of
   the output checks them. main picks one routine by the single argument; for the tour it runs the
   six family routines in a fixed order, which is also the order of the output. The vformat helpers
   exist because vprintf, vhprintf and vsnprintf take a va_list, which a variadic caller has to
   build and end. kernel_calls also relies on another mode of this program: it starts itself again
   as the child and collects that child's status. */
static int
vformat (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  int count = vprintf (format, args);
  va_end (args);
  return count;
}

static int
vformat_to (int handle, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  int count = vhprintf (handle, format, args);
  va_end (args);
  return count;
}

static int
vformat_into (char *buffer, size_t size, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  int length = vsnprintf (buffer, size, format, args);
  va_end (args);
  return length;
}

static void
print_family (void)
{
  int count = printf ("printf: [%d] [%5i] [%-5u] [%x] [%#X] [%o] [%c] [%s] [%.2s] [%%]\n",
                      -42, 7, 3u, 0xbeefu, 0xbeefu, 8u, 'q', "str", "cut");
  /* The count takes in the newline, so the line above gives 70. It needs its own call, since a
     call cannot print its own result. */
  printf ("printf: %d characters\n", count);
  /* Narrow lengths cut the value down: 300 - 256 gives 44 for %hhd and 70000 - 65536 gives 4464
     for %hd. The intmax_t cast binds before the shift, so 1 << 40 is worked out in 64 bits. */
  printf ("printf: [%lld] [%llu] [%hhd] [%hd] [%zu] [%td] [%jd] [%'d] [%+05d] [% d]\n",
          (long long) INT64_MIN, (unsigned long long) UINT64_MAX, 300, 70000,
          sizeof (uint64_t), (ptrdiff_t) -3, (intmax_t) 1 << 40, 1234567, 12, 5);
  printf ("printf: [%p] [%p] [%s]\n", (void *) 0x1234, NULL, (const char *) NULL);
  vformat ("vprintf: [%s %d]\n", "via", 2);
  hprintf (1, "hprintf: [%s]\n", "to the console");
  vformat_to (1, "vhprintf: [%s]\n", "to the console");
  /* Prints 4, the length of the text, though none of it reaches the console: the result counts
     characters formatted, not delivered. */
  printf ("hprintf to handle 2: %d\n", hprintf (2, "lost"));
  putchar ('p');
  /* Only the low byte goes out: 0x163 prints as 0x63, the letter c. */
  putchar (0x100 | 'c');
  putchar ('\n');
  puts ("puts: one line");
}

static void
snprintf_family (void)
{
  char small[8];
  memset (small, '#', sizeof small);
  /* A size of 5 leaves room for four characters and the NUL, so small holds "abc-" while the
     result is 7, the full length of "abc-123". small[5] still being '#' shows that nothing was
     stored past the limit. */
  int length = snprintf (small, 5, "%s-%d", "abc", 123);
  printf ("snprintf: %d [%s] [%c]\n", length, small, small[5]);
  length = vformat_into (small, sizeof small, "%05x", 0xabcu);
  printf ("vsnprintf: %d [%s]\n", length, small);
  /* With size 0 nothing is stored, so a null buffer will do; the result is still the 6 characters
     of -12345. */
  printf ("snprintf into nothing: %d\n", snprintf (NULL, 0, "%d", -12345));
}

static void
hex_dump_family (void)
{
  /* Sixteen characters and the NUL make 17 bytes, so from offset 0x20 the last one spills onto a
     second row at 0x30. */
  const char bytes[] = "C\tfamilies\x01\x7f hex";
  hex_dump (0x20, bytes, sizeof bytes, true);
  /* Starting at 0x1e, two bytes end the row labelled 0x10 and the other three begin row 0x20. */
  hex_dump (0x1e, bytes, 5, false);
}

static void
string_family (void)
{
  char buffer[32];
  strlcpy (buffer, "0123456789", sizeof buffer);
  /* Source 0..4 and target 2..6 overlap. The result must be 0101234789; a simple forward copy
     would reread its own output and give 0101010789. */
  memmove (buffer + 2, buffer, 5);
  printf ("memmove: %s\n", buffer);
  memcpy (buffer, "ab", 2);
  memset (buffer + 7, '.', 3);
  printf ("memcpy, memset: %s\n", buffer);
  /* Bytes compare as unsigned, so 0x80 is above 0x01. The strcmp results are reduced to their
     sign, as the standard promises no particular value. */
  printf ("memcmp: %d %d; strcmp: %d %d %d\n", memcmp ("a\x80", "a\x01", 2) > 0,
          memcmp ("abc", "abd", 2), strcmp ("abc", "abd") < 0, strcmp ("b", "a") > 0,
          strcmp ("same", "same"));
  const char *text = "one,two;three";
  printf ("memchr: %s; strchr: %s; strrchr: %s; strpbrk: %s; strstr: %s\n",
          (const char *) memchr (text, 't', strlen (text)), strchr (text, ','),
          strrchr (text, 'e'), strpbrk (text, ";,"), strstr (text, "three"));
  printf ("strchr of NUL: %d; strstr absent: %s\n", strchr (text, '\0') == text + 13,
          strstr (text, "four") == NULL ? "null" : "found");
  printf ("strspn: %u; strcspn: %u; strlen: %u; strnlen: %u %u\n",
          (unsigned) strspn ("aabc", "ab"), (unsigned) strcspn (text, ";"),
          (unsigned) strlen (text), (unsigned) strnlen (text, 4), (unsigned) strnlen ("ab", 9));

  /* strtok_r writes NULs over the delimiters, hence the copy in a writable buffer. The empty field
     between the two commas yields no token. */
  strlcpy (buffer, "one,,two;three", sizeof buffer);
  char *save_ptr = NULL;
  printf ("strtok_r:");
  for (char *token = strtok_r (buffer, ",;", &save_ptr); token != NULL;
       token = strtok_r (NULL, ",;", &save_ptr))
    printf (" [%s]", token);
  printf ("\n");

  char small[6] = "ab";
  /* Both totals are the lengths that were wanted, 8 here and 15 below; a total of at least sizeof
     small means the text was cut to five characters. */
  size_t total = strlcat (small, "cdefgh", sizeof small);
  printf ("strlcat: %u [%s]\n", (unsigned) total, small);
  total = strlcpy (small, "longer than six", sizeof small);
  printf ("strlcpy: %u [%s]\n", (unsigned) total, small);
  printf ("ctype: %d%d%d %d%d%d %d%d\n", isdigit ('7') != 0, isspace ('\v') != 0,
          isprint ('~') != 0, isdigit ('a') != 0, isspace ('x') != 0, isprint ('\n') != 0,
          isdigit (-200) != 0, isprint (0x141) != 0);
}

static void
atoi_family (void)
{
  /* The last number is 2^32 + 1 and must wrap to 1; "x1" has no leading digits and gives 0. */
  printf ("atoi: %d %d %d %d %d %d\n", atoi ("  -123xyz"), atoi ("+77"), atoi ("x1"),
          atoi ("\t\n42"), atoi ("-2147483648"), atoi ("4294967297"));
}

static int
compare_ints (const void *a, const void *b)
{
  int x = *(const int *) a, y = *(const int *) b;
  /* Compares instead of subtracting, since x - y can overflow for distant values. */
  return x < y ? -1 : x > y;
}

/* Descending when AUX points to a true flag. */
static int
compare_ints_aux (const void *a, const void *b, void *aux)
{
  bool descending = *(const bool *) aux;
  /* Swapping the arguments reverses the order and keeps equal values equal. */
  return descending ? compare_ints (b, a) : compare_ints (a, b);
}

static void
print_ints (const char *label, const int *values, size_t count)
{
  printf ("%s:", label);
  for (size_t i = 0; i < count; i++)
    printf (" %d", values[i]);
  printf ("\n");
}

static void
sort_family (void)
{
  int values[] = { 5, -3, 12, 0, 5, 99, -40, 7 };
  size_t count = sizeof values / sizeof values[0];
  qsort (values, count, sizeof values[0], compare_ints);
  print_ints ("qsort", values, count);

  /* 7 occurs once, so its index is certain, 5 after the ascending sort; the value 5 occurs twice
     and could be found at either place. */
  int key = 7, missing = 8;
  const int *found = (const int *) bsearch (&key, values, count, sizeof values[0], compare_ints);
  printf ("bsearch: index %d; missing: %s\n", (int) (found - values),
          bsearch (&missing, values, count, sizeof values[0], compare_ints) ? "found" : "null");

  bool descending = true;
  sort (values, count, sizeof values[0], compare_ints_aux, &descending);
  print_ints ("sort descending", values, count);
  key = -3;
  /* The search needs the comparison and flag that sorted the array; -3 is then at index 6. */
  found = (const int *) binary_search (&key, values, count, sizeof values[0],
                                       compare_ints_aux, &descending);
  printf ("binary_search: index %d\n", (int) (found - values));
}

static void
kernel_calls (const char *self)
{
  const char message[] = "write: to the console\n";
  printf ("write: %d\n", write (1, message, sizeof message - 1));
  printf ("write to handle 5: %d\n", write (5, message, 1));

  char line[64];
  snprintf (line, sizeof line, "%s child", self);
  pid_t child = exec (line);
  printf ("exec: %s\n", child > 1 ? "a pid" : "no pid");
  /* The first wait has a statement of its own because the order in which arguments are evaluated
     is unspecified; the second must come later to get -1. */
  int status = wait (child);
  printf ("wait: %d; again: %d\n", status, wait (child));
  printf ("exec of nothing: %d\n", exec ("no-such-program"));

  char name[16] = "";
  char byte = 0;
  printf ("create %d, remove %d, open %d, filesize %d, read %d\n", create ("f", 10),
          remove ("f"), open ("f"), filesize (3), read (3, &byte, 1));
  seek (3, 0);
  close (3);
  printf ("tell %u, mmap %d\n", tell (3), mmap (3, (void *) 0x10000000));
  munmap (0);
  printf ("chdir %d, mkdir %d, readdir %d, isdir %d, inumber %d\n", chdir ("d"), mkdir ("d"),
          readdir (3, name), isdir (3), inumber (3));
  printf ("services: %d..%d\n", SYS_HALT, SYS_INUMBER);
}

/* Fails with the report naming this routine and this file. */
static void
check_positive (int value)
{
  /* main passes argc - 2, and argc is 2 on this path, so value is 0 and the condition fails. */
  ASSERT (value > 0);
}

int
main (int argc, char *argv[])
{
  const char *which = argc == 2 ? argv[1] : "";
  if (!strcmp (which, "tour"))
    {
      print_family ();
      snprintf_family ();
      hex_dump_family ();
      string_family ();
      atoi_family ();
      sort_family ();
    }
  else if (!strcmp (which, "calls"))
    kernel_calls (argv[0]);
  else if (!strcmp (which, "child"))
    exit (7);
  else if (!strcmp (which, "halt"))
    halt ();
  else if (!strcmp (which, "assert"))
    check_positive (argc - 2);
  else
    {
      printf ("usage: c_families tour|calls|child|halt|assert\n");
      /* 2 differs from the 0 of a finished mode, the 1 of debug_panic and the 7 of the child. */
      return 2;
    }
  return 0;
}
