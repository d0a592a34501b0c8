#include <stdio.h>
#include <string.h>
#include <user/syscall.h>

/* The state of one buffered formatting call, in that call's frame. */
struct vhprintf_aux
  {
    char buf[64];               /* Formatted, not yet written. */
    char *p;                    /* Next free place in buf; never its end. */
    int char_cnt;               /* Characters formatted so far. */
    int handle;                 /* Where every write of the call goes. */
  };

static void add_char (char c, void *aux_);
static void flush (struct vhprintf_aux *aux);

extern "C" {

int
vprintf (const char *format, va_list args)
{
  return vhprintf (1, format, args);
}

int
hprintf (int handle, const char *format, ...)
{
  va_list args;
  int retval;

  va_start (args, format);
  retval = vhprintf (handle, format, args);
  va_end (args);
  return retval;
}

/* One write for every 64 characters while formatting goes on, and one for
   the rest at the end.  What write answers is not looked at: the result is
   what was formatted. */
int
vhprintf (int handle, const char *format, va_list args)
{
  struct vhprintf_aux aux;

  aux.p = aux.buf;
  aux.char_cnt = 0;
  aux.handle = handle;
  __vprintf (format, args, add_char, &aux);
  flush (&aux);
  return aux.char_cnt;
}

/* Writes the low byte of C and returns C as it came. */
int
putchar (int c)
{
  char c2 = (char) c;

  write (1, &c2, 1);
  return c;
}

/* Two writes, the string (also when empty) and then the newline. */
int
puts (const char *s)
{
  write (1, s, strlen (s));
  putchar ('\n');
  return 0;
}

}

/* The sink of vhprintf.  The count stops at the largest int rather than
   wrapping. */
static void
add_char (char c, void *aux_)
{
  struct vhprintf_aux *aux = (struct vhprintf_aux *) aux_;

  *aux->p++ = c;
  if (aux->p == aux->buf + sizeof aux->buf)
    flush (aux);
  if (aux->char_cnt < INT32_MAX)
    aux->char_cnt++;
}

/* Writes what is pending, if anything, and empties the buffer. */
static void
flush (struct vhprintf_aux *aux)
{
  if (aux->p > aux->buf)
    write (aux->handle, aux->buf, aux->p - aux->buf);
  aux->p = aux->buf;
}
