/* Prints, for each case of sort, qsort, binary_search and bsearch, the
   comparator's calls in order and the outcome:

     NAME: CALLS => RESULT

   Elements carry a key and a one-letter tag; a call prints the tags of its
   two arguments (the key of a search has the tag k), so the order of
   arguments shows as well as the order of calls. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct item
{
  int key;
  char tag;
};

/* What every general comparator call must receive as its aux. */
static const char aux_marker[] = "aux";

static int
compare_items (const void *a_, const void *b_, void *aux)
{
  const item *a = (const item *) a_;
  const item *b = (const item *) b_;

  printf (" %c%c%s", a->tag, b->tag, aux == aux_marker ? "" : "(bad aux)");
  return a->key < b->key ? -1 : a->key > b->key;
}

static void
print_tags (const item *items, size_t cnt)
{
  printf (" => ");
  for (size_t i = 0; i < cnt; i++)
    printf ("%c", items[i].tag);
  printf ("\n");
}

/* Sorts items whose keys are the digits of KEYS, tagged a, b, c... */
static void
sort_case (const char *name, const char *keys)
{
  item items[8];
  size_t cnt = strlen (keys);

  for (size_t i = 0; i < cnt; i++)
    {
      items[i].key = keys[i] - '0';
      items[i].tag = (char) ('a' + i);
    }
  printf ("%s:", name);
  sort (cnt > 0 ? items : NULL, cnt, sizeof *items, compare_items,
        (void *) aux_marker);
  print_tags (items, cnt);
}

/* Searches items with the digit keys KEYS for the key KEY. */
static void
search_case (const char *name, const char *keys, int key, size_t size)
{
  item items[8];
  size_t cnt = strlen (keys);
  item wanted = { key, 'k' };
  const item *found;

  for (size_t i = 0; i < cnt; i++)
    {
      items[i].key = keys[i] - '0';
      items[i].tag = (char) ('a' + i);
    }
  printf ("%s:", name);
  found = (const item *) binary_search (&wanted, items, cnt, size,
                                        compare_items, (void *) aux_marker);
  printf (" => %c\n", found != NULL ? found->tag : '-');
}

/* The classic forms, on plain ints.  The comparator notes any argument
   that is not an element of the array (or the key). */
static const int *classic_base;
static size_t classic_cnt;
static const int *classic_key;

static bool
is_element (const int *p)
{
  return p == classic_key
         || (p >= classic_base && p < classic_base + classic_cnt);
}

static int
compare_ints (const void *a_, const void *b_)
{
  const int *a = (const int *) a_;
  const int *b = (const int *) b_;

  if (!is_element (a) || !is_element (b))
    printf (" (stray pointer)");
  return *a < *b ? -1 : *a > *b;
}

static void
classic_cases (void)
{
  int values[] = { 5, -3, 9, 0, -3, 2147483647, -2147483647 - 1, 7 };
  size_t cnt = sizeof values / sizeof *values;
  int present = 9, absent = 4;

  classic_base = values;
  classic_cnt = cnt;
  printf ("qsort:");
  qsort (values, cnt, sizeof *values, compare_ints);
  printf (" =>");
  for (size_t i = 0; i < cnt; i++)
    printf (" %d", values[i]);
  printf ("\n");

  classic_key = &present;
  const int *found = (const int *) bsearch (&present, values, cnt,
                                            sizeof *values, compare_ints);
  printf ("bsearch 9: => %d\n", found != NULL ? (int) (found - values) : -1);
  classic_key = &absent;
  found = (const int *) bsearch (&absent, values, cnt, sizeof *values,
                                 compare_ints);
  printf ("bsearch 4: => %d\n", found != NULL ? (int) (found - values) : -1);
}

struct numbered
{
  int key;
  int id;
};

static int
compare_keys (const void *a_, const void *b_, void *)
{
  const numbered *a = (const numbered *) a_;
  const numbered *b = (const numbered *) b_;
  return a->key < b->key ? -1 : a->key > b->key;
}

/* Many items with repeated keys, printed as KEY:ID before and after, so
   that the host can check the order and that nothing was lost. */
static void
many_case (void)
{
  numbered items[150];
  unsigned state = 12345;

  for (unsigned i = 0; i < sizeof items / sizeof *items; i++)
    {
      state = state * 1103515245u + 12345u;
      items[i].key = (int) ((state >> 16) % 40) - 20;
      items[i].id = (int) i;
    }
  printf ("many in:");
  for (const numbered &it : items)
    printf (" %d:%d", it.key, it.id);
  sort (items, sizeof items / sizeof *items, sizeof *items, compare_keys,
        NULL);
  printf ("\nmany out:");
  for (const numbered &it : items)
    printf (" %d:%d", it.key, it.id);
  printf ("\n");
}

int
main (void)
{
  sort_case ("sort empty", "");
  sort_case ("sort one", "5");
  sort_case ("sort 312", "312");
  sort_case ("sort equal two", "11");
  sort_case ("sort equal three", "111");
  sort_case ("sort equal children", "122");
  sort_case ("sort 12345", "12345");
  search_case ("search 111 for 1", "111", 1, sizeof (item));
  search_case ("search 1111 for 1", "1111", 1, sizeof (item));
  search_case ("search 1234 for 1", "1234", 1, sizeof (item));
  search_case ("search 1234 for 4", "1234", 4, sizeof (item));
  search_case ("search 1234 for 5", "1234", 5, sizeof (item));
  search_case ("search 1234 for 0", "1234", 0, sizeof (item));
  search_case ("search empty", "", 1, sizeof (item));
  search_case ("search size 0", "1234", 1, 0);
  classic_cases ();
  many_case ();
  return 0;
}
