/* util_check CASE: breaks the one precondition that CASE names, so that the
   library's check ends the process with its abort report.  Returns 2 when
   the check let the call through, 3 for an unknown case. */

#include <stdlib.h>
#include <string.h>

// Maps one case name from the command line to one library call with a bad argument. main hands the
// name to run_case, which walks a chain of string comparisons and makes the matching call. The
// results are ignored, since a call that returns at all is already the failure. run_case then
// yields true for a call that came back and false for a name it does not know, and main turns
// these into the two exit codes.
static int
compare_nothing (const void *, const void *, void *)
{
  return 0;
}

// qsort takes a comparator of two arguments, while sort also passes an aux pointer, so each needs
// its own.
static int
classic_compare_nothing (const void *, const void *)
{
  return 0;
}

static bool
run_case (const char *name)
{
  char buf[4] = "abc";
  // Stays null so that strtok_r_s, which passes no string either, has no position to resume from.
  char *save_ptr = NULL;
  char *null_string = NULL;

  // The memory calls use a count of 1, because a null block is accepted with a count of 0. The
  // strlcpy_dst, strlcat_dst and sort_compare cases do pass 0: there the pointer is refused even
  // with nothing to write or sort.
  if (!strcmp (name, "memcpy_dst"))
    memcpy (NULL, buf, 1);
  else if (!strcmp (name, "memcpy_both"))
    memcpy (NULL, NULL, 1);
  else if (!strcmp (name, "memcpy_src"))
    memcpy (buf, NULL, 1);
  else if (!strcmp (name, "memmove_dst"))
    memmove (NULL, buf, 1);
  else if (!strcmp (name, "memmove_src"))
    memmove (buf, NULL, 1);
  else if (!strcmp (name, "memcmp_a"))
    memcmp (NULL, buf, 1);
  else if (!strcmp (name, "memcmp_b"))
    memcmp (buf, NULL, 1);
  else if (!strcmp (name, "strcmp_a"))
    strcmp (NULL, buf);
  else if (!strcmp (name, "strcmp_b"))
    strcmp (buf, NULL);
  else if (!strcmp (name, "memchr_block"))
    memchr (NULL, 'a', 1);
  else if (!strcmp (name, "strchr_string"))
    strchr (NULL, 'a');
  else if (!strcmp (name, "strcspn_stop"))
    strcspn (buf, NULL);
  else if (!strcmp (name, "strspn_skip"))
    strspn (buf, NULL);
  else if (!strcmp (name, "strpbrk_stop"))
    strpbrk (buf, NULL);
  else if (!strcmp (name, "strtok_r_delimiters"))
    strtok_r (buf, NULL, &save_ptr);
  else if (!strcmp (name, "strtok_r_save_ptr"))
    strtok_r (buf, ",", NULL);
  else if (!strcmp (name, "strtok_r_s"))
    strtok_r (NULL, ",", &save_ptr);
  else if (!strcmp (name, "memset_dst"))
    memset (NULL, 0, 1);
  else if (!strcmp (name, "strlen_string"))
    strlen (null_string);
  else if (!strcmp (name, "strstr_haystack"))
    strstr (NULL, buf);
  else if (!strcmp (name, "strstr_needle"))
    strstr (buf, NULL);
  else if (!strcmp (name, "strlcpy_dst"))
    strlcpy (NULL, buf, 0);
  else if (!strcmp (name, "strlcpy_src"))
    strlcpy (buf, NULL, sizeof buf);
  else if (!strcmp (name, "strlcat_dst"))
    strlcat (NULL, buf, 0);
  else if (!strcmp (name, "strlcat_src"))
    strlcat (buf, NULL, sizeof buf);
  else if (!strcmp (name, "atoi_s"))
    atoi (NULL);
  else if (!strcmp (name, "sort_array"))
    sort (NULL, 1, 1, compare_nothing, NULL);
  else if (!strcmp (name, "sort_compare"))
    sort (buf, 0, 1, NULL, NULL);
  else if (!strcmp (name, "sort_size"))
    sort (buf, 0, 0, compare_nothing, NULL);
  else if (!strcmp (name, "qsort_size"))
    qsort (buf, 2, 0, classic_compare_nothing);
  else
    return false;
  return true;
}

int
main (int argc, char *argv[])
{
  if (argc != 2)
    return 3;
  return run_case (argv[1]) ? 2 : 3;
}
