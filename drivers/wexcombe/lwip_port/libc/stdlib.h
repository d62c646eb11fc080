/* What lwIP takes from <stdlib.h>: only atoi, for netif_find's names, which this
 * image never looks up (the heap is the glue's). */
#ifndef WEXCOMBE_LIBC_STDLIB_H
#define WEXCOMBE_LIBC_STDLIB_H
#include <stddef.h>
int atoi(const char *Text);
#endif
