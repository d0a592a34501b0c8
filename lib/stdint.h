/*
 * Fixes the integer types and their limits for 32-bit x86, where int takes 4 bytes and long long
 * 8.
 */
#ifndef LIB_STDINT_H
#define LIB_STDINT_H

#include <sys/cdefs.h>

typedef signed char int8_t;
typedef signed short int16_t;
typedef signed int int32_t;
typedef signed long long int64_t;
typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long long uint64_t;

typedef int32_t intptr_t;
typedef uint32_t uintptr_t;
typedef int64_t intmax_t;
typedef uint64_t uintmax_t;

#define INT8_MAX 127
#define INT8_MIN (-INT8_MAX - 1)
#define UINT8_MAX 255
#define INT16_MAX 32767
#define INT16_MIN (-INT16_MAX - 1)
#define UINT16_MAX 65535
#define INT32_MAX 2147483647
/* 2147483648 does not fit in int, so negating that literal would give a wider type; -2147483647 -
   1 stays int. */
#define INT32_MIN (-INT32_MAX - 1)
#define UINT32_MAX 4294967295U
#define INT64_MAX 9223372036854775807LL
#define INT64_MIN (-INT64_MAX - 1)
#define UINT64_MAX 18446744073709551615ULL
#define INTMAX_MAX INT64_MAX
#define INTMAX_MIN INT64_MIN
#define UINTMAX_MAX UINT64_MAX
#define SIZE_MAX UINT32_MAX
#define PTRDIFF_MIN INT32_MIN
#define PTRDIFF_MAX INT32_MAX

/* intptr_t and uintptr_t are 4 bytes, so a wider pointer would lose address bits in them. */
__STATIC_ASSERT (sizeof (void *) == 4, "the user library targets 32-bit x86");
__STATIC_ASSERT (sizeof (intmax_t) == 8, "intmax_t is 64-bit");

#endif /* lib/stdint.h */
