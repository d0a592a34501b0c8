/*
 * Measures each name against a running maximum; with no names, returns 0.
 */
#include <string.h>

#include "names.h"

size_t
longest_name (const char *const names[], int count)
{
  size_t longest = 0;
  for (int i = 0; i < count; i++)
    if (strlen (names[i]) > longest)
      longest = strlen (names[i]);
  return longest;
}
