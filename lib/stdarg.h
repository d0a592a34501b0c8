#ifndef LIB_STDARG_H
#define LIB_STDARG_H

/* On i386 the compiler's list is a pointer into the caller's stack
   arguments, each taking a multiple of 4 bytes. */
typedef __builtin_va_list va_list;

#define va_start(LIST, ARG) __builtin_va_start (LIST, ARG)
#define va_end(LIST) __builtin_va_end (LIST)
#define va_arg(LIST, TYPE) __builtin_va_arg (LIST, TYPE)
#define va_copy(DST, SRC) __builtin_va_copy (DST, SRC)

#endif /* lib/stdarg.h */
