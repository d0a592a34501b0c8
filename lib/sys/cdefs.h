#ifndef LIB_SYS_CDEFS_H
#define LIB_SYS_CDEFS_H

/* The few spellings that C and C++ do not share, so that every header of the
   library declares the same routines, with C linkage, in both languages. */

#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#define __NORETURN [[noreturn]]
#define __MAYBE_UNUSED [[maybe_unused]]
#define __STATIC_ASSERT(CONDITION, MESSAGE) static_assert (CONDITION, MESSAGE)
#else
#define __BEGIN_DECLS
#define __END_DECLS
#define __NORETURN _Noreturn
#define __MAYBE_UNUSED __attribute__ ((unused))
#define __STATIC_ASSERT(CONDITION, MESSAGE) _Static_assert (CONDITION, MESSAGE)
#endif

#endif /* lib/sys/cdefs.h */
