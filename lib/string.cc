#include <string.h>
#include <debug.h>
#include <stdint.h>

extern "C" {

/* Copies SIZE bytes from SRC_ to DST_, which must not overlap.
   Returns DST_. */
void *
memcpy (void *dst_, const void *src_, size_t size)
{
  unsigned char *dst = (unsigned char *) dst_;
  const unsigned char *src = (const unsigned char *) src_;

  ASSERT (dst != NULL || size == 0);
  ASSERT (src != NULL || size == 0);

  while (size-- > 0)
    *dst++ = *src++;

  return dst_;
}

/* Copies SIZE bytes from SRC_ to DST_, which may overlap: the copy runs in
   the direction that reads every source byte before it is overwritten.
   Returns DST_. */
void *
memmove (void *dst_, const void *src_, size_t size)
{
  unsigned char *dst = (unsigned char *) dst_;
  const unsigned char *src = (const unsigned char *) src_;

  ASSERT (dst != NULL || size == 0);
  ASSERT (src != NULL || size == 0);

  if ((uintptr_t) dst < (uintptr_t) src)
    {
      while (size-- > 0)
        *dst++ = *src++;
    }
  else
    {
      dst += size;
      src += size;
      while (size-- > 0)
        *--dst = *--src;
    }

  return dst_;
}

/* Compares the SIZE bytes at A_ and B_ as unsigned values.  Returns 1 when
   A_'s first differing byte is the greater, -1 when it is the smaller, 0
   when the blocks agree. */
int
memcmp (const void *a_, const void *b_, size_t size)
{
  const unsigned char *a = (const unsigned char *) a_;
  const unsigned char *b = (const unsigned char *) b_;

  ASSERT (a != NULL || size == 0);
  ASSERT (b != NULL || size == 0);

  for (; size-- > 0; a++, b++)
    if (*a != *b)
      return *a > *b ? 1 : -1;
  return 0;
}

/* Compares strings A_ and B_ bytewise as unsigned values.  Returns 1, -1 or
   0 as A_ orders after, before or equal to B_; a prefix orders first. */
int
strcmp (const char *a_, const char *b_)
{
  const unsigned char *a = (const unsigned char *) a_;
  const unsigned char *b = (const unsigned char *) b_;

  ASSERT (a != NULL);
  ASSERT (b != NULL);

  while (*a != '\0' && *a == *b)
    {
      a++;
      b++;
    }

  return *a < *b ? -1 : *a > *b;
}

/* Returns the first of the SIZE bytes at BLOCK_ that equals the low byte
   of CH_, or a null pointer. */
void *
memchr (const void *block_, int ch_, size_t size)
{
  const unsigned char *block = (const unsigned char *) block_;
  unsigned char ch = (unsigned char) ch_;

  ASSERT (block != NULL || size == 0);

  for (; size-- > 0; block++)
    if (*block == ch)
      return (void *) block;

  return NULL;
}

/* Returns the first character of STRING that equals the low byte of C_, or
   a null pointer.  The terminator takes part, so a C_ of 0 finds it. */
char *
strchr (const char *string, int c_)
{
  char c = (char) c_;

  ASSERT (string != NULL);

  for (;;)
    if (*string == c)
      return (char *) string;
    else if (*string == '\0')
      return NULL;
    else
      string++;
}

/* Returns the length of the start of STRING made of bytes not in STOP. */
size_t
strcspn (const char *string, const char *stop)
{
  size_t length;

  for (length = 0; string[length] != '\0'; length++)
    if (strchr (stop, string[length]) != NULL)
      break;
  return length;
}

/* Returns the first byte of STRING that is in STOP, or a null pointer. */
char *
strpbrk (const char *string, const char *stop)
{
  for (; *string != '\0'; string++)
    if (strchr (stop, *string) != NULL)
      return (char *) string;
  return NULL;
}

/* Returns the last character of STRING that equals the low byte of C_, or
   a null pointer.  Unlike strchr, the terminator never matches. */
char *
strrchr (const char *string, int c_)
{
  char c = (char) c_;
  const char *p = NULL;

  for (; *string != '\0'; string++)
    if (*string == c)
      p = string;
  return (char *) p;
}

/* Returns the length of the start of STRING made of bytes in SKIP. */
size_t
strspn (const char *string, const char *skip)
{
  size_t length;

  for (length = 0; string[length] != '\0'; length++)
    if (strchr (skip, string[length]) == NULL)
      break;
  return length;
}

/* Returns the next token of S, a run of bytes not in DELIMITERS, or a null
   pointer when none is left; a null S continues from *SAVE_PTR.  The NUL
   always counts as a delimiter, since strchr finds the set's own
   terminator.  The delimiter that ends a token is overwritten with a NUL,
   and *SAVE_PTR is left just past it, or at the string's end. */
char *
strtok_r (char *s, const char *delimiters, char **save_ptr)
{
  char *token;

  ASSERT (delimiters != NULL);
  ASSERT (save_ptr != NULL);

  if (s == NULL)
    {
      s = *save_ptr;
      ASSERT (s != NULL);
    }

  while (strchr (delimiters, *s) != NULL)
    {
      if (*s == '\0')
        {
          *save_ptr = s;
          return NULL;
        }
      s++;
    }

  token = s;
  while (strchr (delimiters, *s) == NULL)
    s++;
  if (*s == '\0')
    *save_ptr = s;
  else
    {
      *s = '\0';
      *save_ptr = s + 1;
    }
  return token;
}

/* Stores the low byte of VALUE into the SIZE bytes at DST_.  Returns
   DST_. */
void *
memset (void *dst_, int value, size_t size)
{
  unsigned char *dst = (unsigned char *) dst_;

  ASSERT (dst != NULL || size == 0);

  while (size-- > 0)
    *dst++ = (unsigned char) value;

  return dst_;
}

/* Returns the number of bytes of STRING before its NUL. */
size_t
strlen (const char *string)
{
  const char *p;

  ASSERT (string != NULL);

  for (p = string; *p != '\0'; p++)
    continue;
  return p - string;
}

/* Returns the first place in HAYSTACK where NEEDLE occurs, or a null
   pointer.  An empty NEEDLE occurs at the start. */
char *
strstr (const char *haystack, const char *needle)
{
  size_t haystack_len = strlen (haystack);
  size_t needle_len = strlen (needle);

  if (haystack_len >= needle_len)
    {
      size_t i;

      for (i = 0; i <= haystack_len - needle_len; i++)
        if (!memcmp (haystack + i, needle, needle_len))
          return (char *) haystack + i;
    }

  return NULL;
}

/* Returns the length of STRING, but at most MAXLEN; reads no byte past
   the first MAXLEN, so STRING need not be terminated within them. */
size_t
strnlen (const char *string, size_t maxlen)
{
  size_t length;

  for (length = 0; length < maxlen && string[length] != '\0'; length++)
    continue;
  return length;
}

/* Copies SRC into the SIZE bytes at DST, truncated to fit and always
   terminated unless SIZE is 0.  Returns the length of SRC, so a result of
   SIZE or more tells of truncation. */
size_t
strlcpy (char *dst, const char *src, size_t size)
{
  size_t src_len;

  ASSERT (dst != NULL);
  ASSERT (src != NULL);

  src_len = strlen (src);
  if (size > 0)
    {
      size_t dst_len = size - 1;
      if (src_len < dst_len)
        dst_len = src_len;
      memcpy (dst, src, dst_len);
      dst[dst_len] = '\0';
    }
  return src_len;
}

/* Appends SRC to the string in DST, a buffer of SIZE bytes, truncated to
   fit and terminated.  Returns the length that the whole string would
   have, so a result of SIZE or more tells of truncation.  DST's string is
   measured in full, also beyond SIZE; nothing is written when it fills the
   buffer already. */
size_t
strlcat (char *dst, const char *src, size_t size)
{
  size_t src_len, dst_len;

  ASSERT (dst != NULL);
  ASSERT (src != NULL);

  src_len = strlen (src);
  dst_len = strlen (dst);
  if (size > 0 && dst_len < size)
    {
      size_t copy_cnt = size - dst_len - 1;
      if (src_len < copy_cnt)
        copy_cnt = src_len;
      memcpy (dst + dst_len, src, copy_cnt);
      dst[dst_len + copy_cnt] = '\0';
    }
  return src_len + dst_len;
}

}
