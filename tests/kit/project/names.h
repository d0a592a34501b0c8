#ifndef NAMES_H
#define NAMES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The length of the longest of COUNT names. */
size_t longest_name (const char *const names[], int count);

#ifdef __cplusplus
}
#endif

#endif
