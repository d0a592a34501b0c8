/*
 * Defines NULL, offsetof and the size types through compiler built-ins, and stops compilation
 * unless size_t takes 4 bytes.
 */
#ifndef LIB_STDDEF_H
#define LIB_STDDEF_H

#include <sys/cdefs.h>

#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *) 0)
#endif
#define offsetof(TYPE, MEMBER) __builtin_offsetof (TYPE, MEMBER)

typedef __PTRDIFF_TYPE__ ptrdiff_t;
typedef __SIZE_TYPE__ size_t;

__STATIC_ASSERT (sizeof (size_t) == 4, "size_t is unsigned 32-bit on this target");

#endif /* lib/stddef.h */
