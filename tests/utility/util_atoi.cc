/* util_atoi TEXT...: prints atoi of each TEXT on a line of its own.  Each
   word is "=" followed by the text, with any byte written as \xHH, so that
   empty texts, blanks and control bytes pass through a command line. */

#include <stdio.h>
#include <stdlib.h>

static int
hex_digit (char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

/* Decodes WORD into TEXT, a buffer of SIZE bytes.  Returns false for a
   word that is not in the form above or does not fit. */
static bool
decode (const char *word, char *text, size_t size)
{
  size_t length = 0;

  if (*word++ != '=')
    return false;
  while (*word != '\0')
    {
      char c = *word++;
      if (c == '\\')
        {
          if (word[0] != 'x' || hex_digit (word[1]) < 0
              || hex_digit (word[2]) < 0)
            return false;
          c = (char) (hex_digit (word[1]) * 16 + hex_digit (word[2]));
          word += 3;
        }
      if (length + 1 >= size)
        return false;
      text[length++] = c;
    }
  text[length] = '\0';
  return true;
}

int
main (int argc, char *argv[])
{
  for (int i = 1; i < argc; i++)
    {
      char text[64];
      if (!decode (argv[i], text, sizeof text))
        {
          printf ("bad word %d\n", i);
          return 2;
        }
      printf ("%d\n", atoi (text));
    }
  return 0;
}
