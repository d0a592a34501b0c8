#ifndef LIB_STRING_H
#define LIB_STRING_H

#include <stddef.h>
#include <sys/cdefs.h>

/* Memory and string routines.  Bytes compare as unsigned values; a
   character passed as an int counts through its low 8 bits only.  A pointer
   that goes with a count may be null when the count is 0. */

__BEGIN_DECLS

void *memcpy (void *dst, const void *src, size_t size);
void *memmove (void *dst, const void *src, size_t size);
int memcmp (const void *a, const void *b, size_t size);
int strcmp (const char *a, const char *b);
void *memchr (const void *block, int ch, size_t size);
char *strchr (const char *string, int c);
size_t strcspn (const char *string, const char *stop);
char *strpbrk (const char *string, const char *stop);
char *strrchr (const char *string, int c);
size_t strspn (const char *string, const char *skip);
char *strtok_r (char *s, const char *delimiters, char **save_ptr);
void *memset (void *dst, int value, size_t size);
size_t strlen (const char *string);
char *strstr (const char *haystack, const char *needle);
size_t strnlen (const char *string, size_t maxlen);
size_t strlcpy (char *dst, const char *src, size_t size);
size_t strlcat (char *dst, const char *src, size_t size);

__END_DECLS

#endif /* lib/string.h */
