#ifndef LIB_STDBOOL_H
#define LIB_STDBOOL_H

/* bool, true and false for C, where (before C23) they are not keywords;
   C's _Bool and C++'s bool are the same one-byte type on i386. */
#if !defined __cplusplus && (!defined __STDC_VERSION__ || __STDC_VERSION__ < 202311L)
#define bool _Bool
#define true 1
#define false 0
#endif

#define __bool_true_false_are_defined 1

#endif /* lib/stdbool.h */
