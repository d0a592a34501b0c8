#ifndef LIB_STDLIB_H
#define LIB_STDLIB_H

#include <stddef.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* Returns the decimal number at the start of S, after white space and one
   optional sign; wraps modulo 2^32 and gives 0 when there are no digits. */
int atoi (const char *s);

/* Sorts the CNT elements of SIZE bytes at ARRAY in place into ascending
   order of COMPARE, which receives two elements and AUX.  Not stable. */
void sort (void *array, size_t cnt, size_t size,
           int (*compare) (const void *, const void *, void *aux),
           void *aux);

/* sort with a comparator that takes no AUX. */
void qsort (void *array, size_t cnt, size_t size,
            int (*compare) (const void *, const void *));

/* Returns an element of the CNT elements of SIZE bytes at ARRAY, sorted in
   ascending order of COMPARE, that compares equal to KEY, or a null
   pointer.  COMPARE receives KEY, then an element, then AUX. */
void *binary_search (const void *key, const void *array, size_t cnt,
                     size_t size,
                     int (*compare) (const void *, const void *, void *aux),
                     void *aux);

/* binary_search with a comparator that takes no AUX. */
void *bsearch (const void *key, const void *array, size_t cnt, size_t size,
               int (*compare) (const void *, const void *));

__END_DECLS

#endif /* lib/stdlib.h */
