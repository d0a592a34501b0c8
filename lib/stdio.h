#ifndef LIB_STDIO_H
#define LIB_STDIO_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The conversion engine.  Every character that FORMAT produces goes, in
   order and one call at a time, to OUTPUT together with AUX; the engine has
   no result and reports what it cannot do in the output itself. */
void __vprintf (const char *format, va_list args,
                void (*output) (char, void *), void *aux)
  __attribute__ ((format (printf, 1, 0)));
void __printf (const char *format, void (*output) (char, void *), void *aux,
               ...)
  __attribute__ ((format (printf, 1, 4)));

/* Format into BUFFER, storing at most BUF_SIZE bytes, the NUL included.
   The result is the length of the complete output, stored or not. */
int snprintf (char *buffer, size_t buf_size, const char *format, ...)
  __attribute__ ((format (printf, 3, 4)));
int vsnprintf (char *buffer, size_t buf_size, const char *format,
               va_list args)
  __attribute__ ((format (printf, 3, 0)));

/* Format to the console (handle 1) or to HANDLE, in writes of at most 64
   bytes.  The result is the number of characters formatted. */
int printf (const char *format, ...)
  __attribute__ ((format (printf, 1, 2)));
int vprintf (const char *format, va_list args)
  __attribute__ ((format (printf, 1, 0)));
int hprintf (int handle, const char *format, ...)
  __attribute__ ((format (printf, 2, 3)));
int vhprintf (int handle, const char *format, va_list args)
  __attribute__ ((format (printf, 2, 0)));

/* Unbuffered console output: the low byte of C, or S and a newline. */
int putchar (int c);
int puts (const char *s);

/* Prints SIZE bytes of BUF_ as lines of 16, led by their offset counted
   from OFS, with the bytes shown as characters too when ASCII is set. */
void hex_dump (uintptr_t ofs, const void *buf_, size_t size, bool ascii);

__END_DECLS

#endif /* lib/stdio.h */
