#include <stdlib.h>
#include <ctype.h>
#include <debug.h>

extern "C" {

int
atoi (const char *s)
{
  bool negative;
  unsigned value;

  ASSERT (s != NULL);

  while (isspace ((unsigned char) *s))
    s++;

  if (*s == '+')
    {
      s++;
      negative = false;
    }
  else if (*s == '-')
    {
      negative = true;
      s++;
    }
  else
    negative = false;

  /* The number is built as its own negative, so that -2^31 is reached, and
     in unsigned arithmetic, so that longer numbers wrap modulo 2^32.  A
     byte above 0x7F reads negative here and is never a digit. */
  for (value = 0; isdigit ((signed char) *s); s++)
    value = value * 10 - (unsigned) (*s - '0');

  return negative ? (int) value : (int) -value;
}

typedef int comparator (const void *, const void *, void *aux);
typedef int classic_comparator (const void *, const void *);

/* Returns COMPARE of elements A_IDX and B_IDX, counted from 1, of the
   array of SIZE-byte elements at ARRAY. */
static int
do_compare (unsigned char *array, size_t a_idx, size_t b_idx, size_t size,
            comparator *compare, void *aux)
{
  return compare (array + (a_idx - 1) * size, array + (b_idx - 1) * size, aux);
}

/* Exchanges elements A_IDX and B_IDX, counted from 1, of the array of
   SIZE-byte elements at ARRAY, a byte at a time so that no element needs
   a buffer. */
static void
do_swap (unsigned char *array, size_t a_idx, size_t b_idx, size_t size)
{
  unsigned char *a = array + (a_idx - 1) * size;
  unsigned char *b = array + (b_idx - 1) * size;
  size_t ofs;

  for (ofs = 0; ofs < size; ofs++)
    {
      unsigned char t = a[ofs];
      a[ofs] = b[ofs];
      b[ofs] = t;
    }
}

/* Sifts element I, counted from 1, down the heap of the first CNT elements
   of ARRAY until it is no smaller than its children.  A child replaces its
   parent only when strictly greater; of two equal children the left one
   wins. */
static void
heapify (unsigned char *array, size_t i, size_t cnt, size_t size,
         comparator *compare, void *aux)
{
  for (;;)
    {
      size_t left = 2 * i;
      size_t right = 2 * i + 1;
      size_t max = i;

      if (left <= cnt && do_compare (array, left, max, size, compare, aux) > 0)
        max = left;
      if (right <= cnt
          && do_compare (array, right, max, size, compare, aux) > 0)
        max = right;

      if (max == i)
        break;

      do_swap (array, i, max, size);
      i = max;
    }
}

void
sort (void *array, size_t cnt, size_t size, comparator *compare, void *aux)
{
  size_t i;

  ASSERT (array != NULL || cnt == 0);
  ASSERT (compare != NULL);
  ASSERT (size > 0);

  /* Build a heap with the greatest element first. */
  for (i = cnt / 2; i > 0; i--)
    heapify ((unsigned char *) array, i, cnt, size, compare, aux);

  /* Move the greatest to the end, one at a time, and restore the heap in
     what is left before it. */
  for (i = cnt; i > 1; i--)
    {
      do_swap ((unsigned char *) array, 1, i, size);
      heapify ((unsigned char *) array, 1, i - 1, size, compare, aux);
    }
}

/* A general comparator whose AUX points at a classic comparator. */
static int
compare_thunk (const void *a, const void *b, void *aux)
{
  classic_comparator **compare = (classic_comparator **) aux;
  return (*compare) (a, b);
}

void
qsort (void *array, size_t cnt, size_t size, classic_comparator *compare)
{
  sort (array, cnt, size, compare_thunk, &compare);
}

void *
binary_search (const void *key, const void *array, size_t cnt, size_t size,
               comparator *compare, void *aux)
{
  const unsigned char *first = (const unsigned char *) array;
  const unsigned char *last = first + cnt * size;

  while (first < last)
    {
      /* Of an even count, the upper of the two middle elements. */
      size_t range = (last - first) / size;
      const unsigned char *middle = first + (range / 2) * size;
      int cmp = compare (key, middle, aux);

      if (cmp < 0)
        last = middle;
      else if (cmp > 0)
        first = middle + size;
      else
        return (void *) middle;
    }

  return NULL;
}

void *
bsearch (const void *key, const void *array, size_t cnt, size_t size,
         classic_comparator *compare)
{
  return binary_search (key, array, cnt, size, compare_thunk, &compare);
}

}
