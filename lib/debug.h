#ifndef LIB_DEBUG_H
#define LIB_DEBUG_H

#include <sys/cdefs.h>

__BEGIN_DECLS

/* Prints the abort report for FILE:LINE in FUNCTION, then MESSAGE formatted
   with the values that follow it, then the call stack, and ends the process
   with status 1. */
__NORETURN void debug_panic (const char *file, int line, const char *function,
                               const char *message, ...)
  __attribute__ ((format (printf, 4, 5)));

/* Prints the return addresses of the running call stack, outermost last. */
void debug_backtrace (void);

__END_DECLS

/* A condition that every caller must guarantee.  The report carries the
   condition's text exactly as the source spells it. */
#define ASSERT(CONDITION)                                               \
  do                                                                    \
    {                                                                   \
      if (!(CONDITION))                                                 \
        debug_panic (__FILE__, __LINE__, __func__,                      \
                     "assertion `%s' failed.", #CONDITION);             \
    }                                                                   \
  while (0)

/* Control arrived where it never must. */
#define NOT_REACHED()                                                   \
  debug_panic (__FILE__, __LINE__, __func__,                            \
               "executed an unreachable statement")

#endif /* lib/debug.h */
