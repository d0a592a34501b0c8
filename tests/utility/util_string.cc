/* Prints one line "NAME: RESULT" for each case of the memory and string
   routines; the host-side test holds the expected results.  Pointers come
   out as offsets from the start of the block they point into ("+3"), or
   "null". */

#include <stdio.h>
#include <string.h>

// Runs the memory and string routines on small fixed inputs and prints what they return and what
// they leave in memory. main calls the groups in a fixed order, which is the order of the output
// lines. A group prints its label, then its values through print_pointer, print_bytes or printf,
// and ends the line itself. Groups share no state, as each fills its own buffers. No result is
// judged here, so the exit status is 0 even when one is wrong.
static void
print_pointer (const void *p, const void *base)
{
  if (p == NULL)
    printf (" null");
  else
    printf (" +%d", (int) ((const char *) p - (const char *) base));
}

/* Prints SIZE bytes, a printable one as itself and any other as \xHH. */
static void
print_bytes (const void *block_, size_t size)
{
  // Unsigned, so that 0x80 prints as \x80 and is not sign-extended to \xffffff80.
  const unsigned char *block = (const unsigned char *) block_;

  printf (" \"");
  for (size_t i = 0; i < size; i++)
    if (block[i] >= 0x20 && block[i] < 0x7f)
      printf ("%c", block[i]);
    else
      printf ("\\x%02x", block[i]);
  printf ("\"");
}

static void
memmove_cases (void)
{
  // Both moves overlap, in opposite directions. Moving up must give 1 2 1 2 3, where a plain
  // forward copy would give 1 2 1 2 1. Moving down must give 3 4 5 4 5, where a backward copy
  // would give 5 4 5 4 5.
  unsigned char up[5] = { 1, 2, 3, 4, 5 };
  unsigned char down[5] = { 1, 2, 3, 4, 5 };
  unsigned char same[3] = { 7, 8, 9 };

  printf ("memmove up:");
  print_pointer (memmove (up + 2, up, 3), up);
  for (int i = 0; i < 5; i++)
    printf (" %d", up[i]);
  printf ("\nmemmove down:");
  print_pointer (memmove (down, down + 2, 3), down);
  for (int i = 0; i < 5; i++)
    printf (" %d", down[i]);
  printf ("\nmemmove same:");
  print_pointer (memmove (same, same, 3), same);
  for (int i = 0; i < 3; i++)
    printf (" %d", same[i]);
  printf ("\n");
}

static void
copy_and_fill_cases (void)
{
  // The z filler shows any write outside the requested range: after the memcpy the bytes are
  // zabczzz and the terminator.
  char buf[8] = "zzzzzzz";

  printf ("memcpy:");
  print_pointer (memcpy (buf + 1, "abc", 3), buf);
  print_bytes (buf, 8);
  printf ("\nmemset:");
  // Only the low byte of the fill value counts: 0x141 stores 0x41, an A, at offsets 2 to 4.
  print_pointer (memset (buf + 2, 0x141, 3), buf);
  print_bytes (buf, 8);
  printf ("\n");
}

static void
compare_cases (void)
{
  // Bytes compare as unsigned, so 0x80 ranks above 0x7f; a signed comparison would flip the sign
  // of the first three results.
  printf ("memcmp: %d %d %d %d %d\n",
          memcmp ("\x80", "\x7f", 1), memcmp ("\x7f", "\x80", 1),
          memcmp ("a\x01", "a\xff", 2), memcmp ("abc", "abd", 2),
          memcmp ("x", "y", 0));
  printf ("strcmp: %d %d %d %d %d %d %d\n",
          strcmp ("\x80", "\x7f"), strcmp ("\x7f", "\x80"),
          strcmp ("a", "ab"), strcmp ("ab", "a"), strcmp ("", ""),
          strcmp ("abc", "abc"), strcmp ("a\x01", "a\xff"));
}

/* The calls that take a null pointer with a count of 0 touch nothing. */
static void
null_with_size_zero_cases (void)
{
  printf ("size 0, null pointers: %d", memcmp (NULL, NULL, 0));
  print_pointer (memchr (NULL, 'a', 0), NULL);
  print_pointer (memcpy (NULL, NULL, 0), NULL);
  print_pointer (memmove (NULL, NULL, 0), NULL);
  print_pointer (memset (NULL, 'a', 0), NULL);
  printf (" %u\n", (unsigned) strnlen (NULL, 0));
}

static void
search_cases (void)
{
  const char abc[] = "abcabc";
  const char high[] = "x\x80y";
  const char upper[] = "xAyA";

  printf ("memchr:");
  print_pointer (memchr (abc, 'c', 6), abc);
  // The value is reduced to a byte, so 0x163 finds the c at +2.
  print_pointer (memchr (abc, 0x163, 6), abc);
  print_pointer (memchr (abc, 'c', 2), abc);
  // A count of 7 takes in the terminator, found at +6.
  print_pointer (memchr (abc, 0, 7), abc);
  print_pointer (memchr (high, 0x80, 3), high);
  printf ("\nstrchr:");
  print_pointer (strchr (abc, 0), abc);
  print_pointer (strchr (abc, 'b'), abc);
  print_pointer (strchr (upper, 0x141), upper);
  print_pointer (strchr (abc, 'z'), abc);
  print_pointer (strchr (high, 0x80), high);
  // As a char, -128 is the same byte as 0x80, so both calls must give +1.
  print_pointer (strchr (high, -128), high);
  printf ("\nstrrchr:");
  print_pointer (strrchr (abc, 'b'), abc);
  print_pointer (strrchr (abc, 0), abc);
  print_pointer (strrchr (abc, 'z'), abc);
  print_pointer (strrchr (upper, 0x141), upper);
  printf ("\nstrpbrk:");
  print_pointer (strpbrk ("abcde", "ed"), "abcde");
  print_pointer (strpbrk (abc, ""), abc);
  print_pointer (strpbrk (abc, "xyz"), abc);
  // Expected are 2 3 4 0 3: an empty set stops strcspn nowhere, so it runs to the end, and lets
  // strspn accept nothing.
  printf ("\nspans: %u %u %u %u %u\n",
          (unsigned) strcspn ("abcde", "dc"), (unsigned) strcspn ("abc", ""),
          (unsigned) strspn ("aabbc", "ab"), (unsigned) strspn ("abc", ""),
          (unsigned) strspn ("abc", "abc"));
}

static void
strstr_cases (void)
{
  const char hello[] = "hello";
  const char empty[] = "";

  printf ("strstr:");
  print_pointer (strstr (hello, "ll"), hello);
  print_pointer (strstr (hello, ""), hello);
  print_pointer (strstr (empty, ""), empty);
  print_pointer (strstr ("ab", "abc"), "ab");
  // The match at +1 overlaps a failed attempt at +0, so the search must step on by one character
  // only.
  print_pointer (strstr ("aaab", "aab"), "aaab");
  print_pointer (strstr (hello, "o"), hello);
  print_pointer (strstr (hello, "hellp"), hello);
  printf ("\n");
}

static void
length_cases (void)
{
  printf ("strlen: %u %u\n", (unsigned) strlen (""), (unsigned) strlen ("abc"));
  printf ("strnlen: %u %u %u\n", (unsigned) strnlen ("abc", 2),
          (unsigned) strnlen ("abc", 5), (unsigned) strnlen ("abc", 3));
}

static void
strlcpy_case (size_t size)
{
  char buf[8] = "zzzzzzz";
  // The result is the full source length, 6, whatever the size. Size 4 stores abc and a terminator
  // and leaves the rest of the filler; size 0 writes nothing.
  size_t result = strlcpy (buf, "abcdef", size);

  printf ("strlcpy %u: %u", (unsigned) size, (unsigned) result);
  print_bytes (buf, 8);
  printf ("\n");
}

static void
strlcat_case (const char *dst, const char *src, size_t size)
{
  char buf[8] = "zzzzzzz";
  size_t result;

  // Sets up the string to append to, leaving filler behind its terminator. SIZE may not exceed the
  // 8 bytes of buf.
  strlcpy (buf, dst, sizeof buf);
  result = strlcat (buf, src, size);
  printf ("strlcat %s+%s %u: %u", dst, src, (unsigned) size,
          (unsigned) result);
  print_bytes (buf, 8);
  printf ("\n");
}

/* Prints each call's token (or null), the save pointer, and at the end the
   string's bytes. */
static void
strtok_r_case (const char *name, const char *text, const char *delimiters,
               int calls)
{
  // A writable copy, since strtok_r overwrites delimiters with terminators. TEXT may have at most
  // 15 characters.
  char buf[16];
  char *save_ptr = NULL;
  size_t size = strlen (text) + 1;

  memcpy (buf, text, size);
  printf ("strtok_r %s:", name);
  for (int i = 0; i < calls; i++)
    {
      char *token = strtok_r (i == 0 ? buf : NULL, delimiters, &save_ptr);
      if (token == NULL)
        printf (" null");
      else
        printf (" [%s]@%d", token, (int) (token - buf));
      // Printed after a null token too, so strtok_r must leave the save pointer inside buf at the
      // end of the string.
      printf ("/%d", (int) (save_ptr - buf));
    }
  print_bytes (buf, size);
  printf ("\n");
}

int
main (void)
{
  memmove_cases ();
  copy_and_fill_cases ();
  compare_cases ();
  null_with_size_zero_cases ();
  search_cases ();
  strstr_cases ();
  length_cases ();
  strlcpy_case (0);
  strlcpy_case (1);
  strlcpy_case (4);
  strlcpy_case (8);
  // Room for one more character: ab becomes abc, and the next two calls have no room at all.
  strlcat_case ("ab", "cde", 4);
  strlcat_case ("abc", "de", 2);
  strlcat_case ("abc", "d", 3);
  strlcat_case ("ab", "cd", 8);
  strlcat_case ("ab", "cd", 0);
  // More calls than tokens: a at 0, b at 3, as the run of commas yields no empty token, then null
  // twice.
  strtok_r_case ("a,,b", "a,,b", ",", 4);
  strtok_r_case ("empty", "", ",", 2);
  strtok_r_case ("delimiters only", ",,,", ",", 2);
  strtok_r_case ("no delimiters", "a b", "", 2);
  strtok_r_case ("two sets", " x y;z ", " ;", 4);
  return 0;
}
