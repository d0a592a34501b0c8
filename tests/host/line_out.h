#ifndef TESTS_HOST_LINE_OUT_H
#define TESTS_HOST_LINE_OUT_H

/* Console lines for the host's test programs, built with nothing of the
   library but the kernel call wrappers, so that a fault in the formatting
   code cannot pass for a fault of the host.  A line goes out in one write
   (unless it outgrows the buffer), so that the lines of processes that run
   at once do not mix. */

#include <stdint.h>
#include <user/syscall.h>

struct line_out
  {
    char text[512];
    unsigned length;
  };

static inline void
line_begin (struct line_out *line)
{
  line->length = 0;
}

static inline void
line_flush (struct line_out *line)
{
  if (line->length > 0)
    write (1, line->text, line->length);
  line->length = 0;
}

static inline void
line_char (struct line_out *line, char c)
{
  if (line->length == sizeof line->text)
    line_flush (line);
  line->text[line->length++] = c;
}

static inline void
line_str (struct line_out *line, const char *s)
{
  while (*s != '\0')
    line_char (line, *s++);
}

static inline void
line_unsigned (struct line_out *line, uint32_t value)
{
  char digits[10];
  int count = 0;
  do
    {
      digits[count++] = (char) ('0' + value % 10);
      value /= 10;
    }
  while (value != 0);
  while (count > 0)
    line_char (line, digits[--count]);
}

/* The magnitude comes from unsigned arithmetic, so INT32_MIN prints too. */
static inline void
line_int (struct line_out *line, int32_t value)
{
  uint32_t magnitude = (uint32_t) value;
  if (value < 0)
    {
      line_char (line, '-');
      magnitude = 0u - magnitude;
    }
  line_unsigned (line, magnitude);
}

static inline void
line_hex (struct line_out *line, uint32_t value)
{
  line_str (line, "0x");
  for (int shift = 28; shift >= 0; shift -= 4)
    line_char (line, "0123456789abcdef"[(value >> shift) & 0xf]);
}

static inline void
line_end (struct line_out *line)
{
  line_char (line, '\n');
  line_flush (line);
}

/* Prints "exec PID wait STATUS", what a parent saw of its child. */
static inline void
line_exec_wait (pid_t pid, int status)
{
  struct line_out line;
  line_begin (&line);
  line_str (&line, "exec ");
  line_int (&line, pid);
  line_str (&line, " wait ");
  line_int (&line, status);
  line_end (&line);
}

static inline bool
words_equal (const char *a, const char *b)
{
  while (*a != '\0' && *a == *b)
    a++, b++;
  return *a == *b;
}

/* A decimal word with an optional '-', wrapping as 32-bit unsigned does;
   the tests only pass well-formed numbers. */
static inline int32_t
parse_int (const char *s)
{
  bool negative = *s == '-';
  if (negative)
    s++;
  uint32_t value = 0;
  while (*s >= '0' && *s <= '9')
    value = value * 10 + (uint32_t) (*s++ - '0');
  return (int32_t) (negative ? 0u - value : value);
}

/* Keeps the CPU busy for a while without a kernel call. */
static inline void
spin (uint32_t rounds)
{
  volatile uint32_t count = 0;
  while (count < rounds)
    count = count + 1;
}

#endif /* tests/host/line_out.h */
