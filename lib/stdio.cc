#include <stdio.h>
#include <ctype.h>
#include <debug.h>
#include <string.h>

/* Flags of a conversion, a set of these bits. */
enum printf_flags
  {
    MINUS = 1 << 0,             /* '-' */
    PLUS = 1 << 1,              /* '+' */
    SPACE = 1 << 2,             /* ' ' */
    POUND = 1 << 3,             /* '#' */
    ZERO = 1 << 4,              /* '0' */
    GROUP = 1 << 5              /* '\'' */
  };

/* Argument type of a conversion, set by its length modifier. */
enum printf_type
  {
    CHAR = 1,                   /* hh */
    SHORT,                      /* h */
    INT,                        /* none */
    INTMAX,                     /* j */
    LONG,                       /* l */
    LONGLONG,                   /* ll */
    PTRDIFFT,                   /* t */
    SIZET                       /* z */
  };

/* One conversion specification, as parse_conversion leaves it. */
struct printf_conversion
  {
    unsigned flags;             /* Bits of enum printf_flags. */
    int width;                  /* Minimum field width, 0 or more. */

    /* For integers the fewest digit characters, for strings the most
       characters; -1 when none is given. */
    int precision;

    enum printf_type type;
  };

/* One integer notation. */
struct integer_base
  {
    int base;                   /* Radix. */
    const char *digits;         /* Digit characters, by value. */
    int x;                      /* Letter after "0" in the "#" prefix, or 0. */
    int group;                  /* Digits per group under "'". */
  };

static const struct integer_base base_d = {10, "0123456789", 0, 3};
static const struct integer_base base_o = {8, "01234567", 0, 3};
static const struct integer_base base_x = {16, "0123456789abcdef", 'x', 4};
static const struct integer_base base_X = {16, "0123456789ABCDEF", 'X', 4};

static const char *parse_conversion (const char *format,
                                     struct printf_conversion *c,
                                     va_list *args);
static void format_integer (uintmax_t value, bool is_signed, bool negative,
                            const struct integer_base *b,
                            const struct printf_conversion *c,
                            void (*output) (char, void *), void *aux);
static void format_string (const char *string, int length,
                           const struct printf_conversion *c,
                           void (*output) (char, void *), void *aux);
static void output_dup (char ch, size_t cnt,
                        void (*output) (char, void *), void *aux);

extern "C" {

/* ARGS is this call's own copy of the list: the caller's does not move. */
void
__vprintf (const char *format, va_list args,
           void (*output) (char, void *), void *aux)
{
  for (; *format != '\0'; format++)
    {
      struct printf_conversion c;

      if (*format != '%')
        {
          output (*format, aux);
          continue;
        }
      format++;
      if (*format == '%')
        {
          output ('%', aux);
          continue;
        }

      format = parse_conversion (format, &c, &args);
      switch (*format)
        {
        case 'd':
        case 'i':
          {
            intmax_t value;

            switch (c.type)
              {
              case CHAR:
                value = (signed char) va_arg (args, int);
                break;
              case SHORT:
                value = (short) va_arg (args, int);
                break;
              case INT:
                value = va_arg (args, int);
                break;
              case INTMAX:
                value = va_arg (args, intmax_t);
                break;
              case LONG:
                value = va_arg (args, long);
                break;
              case LONGLONG:
                value = va_arg (args, long long);
                break;
              case PTRDIFFT:
                value = va_arg (args, ptrdiff_t);
                break;
              case SIZET:
                value = (int32_t) va_arg (args, size_t);
                break;
              default:
                NOT_REACHED ();
              }

            /* Negated as unsigned, so the most negative value keeps its
               full magnitude. */
            format_integer (value < 0 ? -(uintmax_t) value : (uintmax_t) value,
                            true, value < 0, &base_d, &c, output, aux);
          }
          break;

        case 'o':
        case 'u':
        case 'x':
        case 'X':
          {
            uintmax_t value;
            const struct integer_base *b;

            switch (c.type)
              {
              case CHAR:
                value = (unsigned char) va_arg (args, unsigned);
                break;
              case SHORT:
                value = (unsigned short) va_arg (args, unsigned);
                break;
              case INT:
                value = va_arg (args, unsigned);
                break;
              case INTMAX:
                value = va_arg (args, uintmax_t);
                break;
              case LONG:
                value = va_arg (args, unsigned long);
                break;
              case LONGLONG:
                value = va_arg (args, unsigned long long);
                break;
              case PTRDIFFT:
                value = (uint32_t) va_arg (args, ptrdiff_t);
                break;
              case SIZET:
                value = va_arg (args, size_t);
                break;
              default:
                NOT_REACHED ();
              }

            switch (*format)
              {
              case 'o':
                b = &base_o;
                break;
              case 'u':
                b = &base_d;
                break;
              case 'x':
                b = &base_x;
                break;
              case 'X':
                b = &base_X;
                break;
              default:
                NOT_REACHED ();
              }

            format_integer (value, false, false, b, &c, output, aux);
          }
          break;

        case 'c':
          {
            /* The argument is a whole int; its low byte is the character,
               NUL included. */
            char ch = (char) va_arg (args, int);
            format_string (&ch, 1, &c, output, aux);
          }
          break;

        case 's':
          {
            const char *s = va_arg (args, char *);
            if (s == NULL)
              s = "(null)";

            /* No precision (-1) becomes the largest size_t: no limit. */
            format_string (s, strnlen (s, (size_t) c.precision), &c,
                           output, aux);
          }
          break;

        case 'p':
          {
            void *p = va_arg (args, void *);

            c.flags = POUND;
            format_integer ((uintptr_t) p, false, false, &base_x, &c,
                            output, aux);
          }
          break;

        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
        case 'n':
          __printf ("<<no %%%c in kernel>>", output, aux, *format);
          break;

        default:
          __printf ("<<no %%%c conversion>>", output, aux, *format);
          break;
        }

      /* A format that ends inside a conversion has had its NUL reported as
         the letter; there is nothing after it to read. */
      if (*format == '\0')
        break;
    }
}

void
__printf (const char *format, void (*output) (char, void *), void *aux, ...)
{
  va_list args;

  va_start (args, aux);
  __vprintf (format, args, output, aux);
  va_end (args);
}

}

/* The flag that CH stands for, or 0 when it is no flag. */
static unsigned
flag_of (char ch)
{
  switch (ch)
    {
    case '-':
      return MINUS;
    case '+':
      return PLUS;
    case ' ':
      return SPACE;
    case '#':
      return POUND;
    case '0':
      return ZERO;
    case '\'':
      return GROUP;
    default:
      return 0;
    }
}

/* Reads the decimal digits at FORMAT into *COUNT and returns the position
   after them.  A count that no int holds is taken as the largest int
   instead of overflowing. */
static const char *
parse_count (const char *format, int *count)
{
  int value = 0;

  for (; isdigit (*format); format++)
    {
      int digit = *format - '0';
      value = value > (INT32_MAX - digit) / 10 ? INT32_MAX : value * 10 + digit;
    }
  *count = value;
  return format;
}

/* Parses the conversion specification after a '%' into C, taking any '*'
   arguments from ARGS, and returns the position of the conversion letter.
   The NUL that ends FORMAT stops every step, so it is never passed. */
static const char *
parse_conversion (const char *format, struct printf_conversion *c,
                  va_list *args)
{
  c->flags = 0;
  for (unsigned flag; (flag = flag_of (*format)) != 0; format++)
    c->flags |= flag;

  if (*format == '*')
    {
      c->width = va_arg (*args, int);
      format++;
    }
  else
    format = parse_count (format, &c->width);

  /* A negative width left-justifies.  The most negative int has no
     positive form; it is taken as the largest int. */
  if (c->width < 0)
    {
      c->flags |= MINUS;
      c->width = c->width == INT32_MIN ? INT32_MAX : -c->width;
    }

  if (c->flags & MINUS)
    c->flags &= ~ZERO;
  if (c->flags & PLUS)
    c->flags &= ~SPACE;

  c->precision = -1;
  if (*format == '.')
    {
      format++;
      if (*format == '*')
        {
          c->precision = va_arg (*args, int);
          format++;
        }
      else
        format = parse_count (format, &c->precision);

      /* A negative precision counts as none and leaves '0' in force. */
      if (c->precision < 0)
        c->precision = -1;
      else
        c->flags &= ~ZERO;
    }

  c->type = INT;
  switch (*format)
    {
    case 'h':
      format++;
      if (*format == 'h')
        {
          c->type = CHAR;
          format++;
        }
      else
        c->type = SHORT;
      break;
    case 'j':
      c->type = INTMAX;
      format++;
      break;
    case 'l':
      format++;
      if (*format == 'l')
        {
          c->type = LONGLONG;
          format++;
        }
      else
        c->type = LONG;
      break;
    case 't':
      c->type = PTRDIFFT;
      format++;
      break;
    case 'z':
      c->type = SIZET;
      format++;
      break;
    default:
      break;
    }

  return format;
}

/* Emits the integer of magnitude VALUE in notation B as C asks.  NEGATIVE
   counts only when IS_SIGNED. */
static void
format_integer (uintmax_t value, bool is_signed, bool negative,
                const struct integer_base *b,
                const struct printf_conversion *c,
                void (*output) (char, void *), void *aux)
{
  /* Digits, least significant first.  The longest number, 2^64 - 1 in
     octal with separators, takes 29; the zero fill stops at 63, and only
     the octal "0" may come on top of that. */
  char buf[64];
  char *cp;
  int sign, x, precision, pad_cnt, digit_cnt;

  sign = 0;
  if (is_signed)
    {
      if (negative)
        sign = '-';
      else if (c->flags & PLUS)
        sign = '+';
      else if (c->flags & SPACE)
        sign = ' ';
    }

  x = (c->flags & POUND) && value != 0 ? b->x : 0;

  cp = buf;
  digit_cnt = 0;
  while (value > 0)
    {
      if ((c->flags & GROUP) && digit_cnt > 0
          && digit_cnt % b->group == 0)
        *cp++ = ',';
      *cp++ = b->digits[value % b->base];
      value /= b->base;
      digit_cnt++;
    }

  precision = c->precision < 0 ? 1 : c->precision;
  while (cp - buf < precision && cp - buf < 63)
    *cp++ = '0';

  if ((c->flags & POUND) && b->base == 8 && (cp == buf || cp[-1] != '0'))
    *cp++ = '0';

  pad_cnt = c->width - (cp - buf) - (x ? 2 : 0) - (sign ? 1 : 0);
  if (pad_cnt < 0)
    pad_cnt = 0;

  if ((c->flags & (MINUS | ZERO)) == 0)
    output_dup (' ', pad_cnt, output, aux);
  if (sign)
    output (sign, aux);
  if (x)
    {
      output ('0', aux);
      output (x, aux);
    }
  if (c->flags & ZERO)
    output_dup ('0', pad_cnt, output, aux);
  while (cp > buf)
    output (*--cp, aux);
  if (c->flags & MINUS)
    output_dup (' ', pad_cnt, output, aux);
}

/* Emits exactly LENGTH characters of STRING, NULs included, padded with
   spaces to the width of C on the side that C says. */
static void
format_string (const char *string, int length,
               const struct printf_conversion *c,
               void (*output) (char, void *), void *aux)
{
  int i;

  if (c->width > length && (c->flags & MINUS) == 0)
    output_dup (' ', c->width - length, output, aux);
  for (i = 0; i < length; i++)
    output (string[i], aux);
  if (c->width > length && (c->flags & MINUS) != 0)
    output_dup (' ', c->width - length, output, aux);
}

/* Emits CH, CNT times. */
static void
output_dup (char ch, size_t cnt, void (*output) (char, void *), void *aux)
{
  while (cnt-- > 0)
    output (ch, aux);
}

/* The state of one bounded formatting call. */
struct vsnprintf_aux
  {
    char *p;                    /* Where the next stored character goes. */
    int length;                 /* Characters formatted, stored or not. */
    int max_length;             /* Characters that may be stored. */
  };

/* The sink of vsnprintf: counts every character and stores those that
   fit.  The count stops at the largest int rather than wrapping, so that a
   runaway output can never make a character look as if it fitted. */
static void
vsnprintf_helper (char ch, void *aux_)
{
  struct vsnprintf_aux *aux = (struct vsnprintf_aux *) aux_;
  int length = aux->length;

  if (aux->length < INT32_MAX)
    aux->length++;
  if (length < aux->max_length)
    *aux->p++ = ch;
}

extern "C" {

int
snprintf (char *buffer, size_t buf_size, const char *format, ...)
{
  va_list args;
  int retval;

  va_start (args, format);
  retval = vsnprintf (buffer, buf_size, format, args);
  va_end (args);
  return retval;
}

int
vsnprintf (char *buffer, size_t buf_size, const char *format, va_list args)
{
  struct vsnprintf_aux aux;

  aux.p = buffer;
  aux.length = 0;

  /* An array larger than the largest int stores that many characters, as
     an int can count no further. */
  if (buf_size == 0)
    aux.max_length = 0;
  else if (buf_size - 1 > (size_t) INT32_MAX)
    aux.max_length = INT32_MAX;
  else
    aux.max_length = buf_size - 1;

  __vprintf (format, args, vsnprintf_helper, &aux);

  if (buf_size > 0)
    *aux.p = '\0';
  return aux.length;
}

int
printf (const char *format, ...)
{
  va_list args;
  int retval;

  va_start (args, format);
  retval = vprintf (format, args);
  va_end (args);
  return retval;
}

/* Every piece of a line is a printf call of its own. */
void
hex_dump (uintptr_t ofs, const void *buf_, size_t size, bool ascii)
{
  const uint8_t *buf = (const uint8_t *) buf_;
  const size_t per_line = 16;

  while (size > 0)
    {
      size_t start, end, n, i;

      /* Columns follow the low four bits of the offset, so the first line
         may begin, and the last end, part way along. */
      start = ofs % per_line;
      end = per_line - start > size ? start + size : per_line;
      n = end - start;

      printf ("%08jx  ", (uintmax_t) (ofs - start));
      for (i = 0; i < start; i++)
        printf ("   ");
      for (; i < end; i++)
        printf ("%02hhx%c", buf[i - start],
                i == per_line / 2 - 1 ? '-' : ' ');
      if (ascii)
        {
          for (; i < per_line; i++)
            printf ("   ");
          printf ("|");
          for (i = 0; i < start; i++)
            printf (" ");
          for (; i < end; i++)
            printf ("%c", isprint (buf[i - start]) ? buf[i - start] : '.');
          for (; i < per_line; i++)
            printf (" ");
          printf ("|");
        }
      printf ("\n");

      ofs += n;
      buf += n;
      size -= n;
    }
}

}
