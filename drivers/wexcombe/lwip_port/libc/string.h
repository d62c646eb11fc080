/* What lwIP takes from <string.h>: the image's own memory primitives
 * (compiler_runtime.cpp on the firmware, the C library's in the host build). */
#ifndef WEXCOMBE_LIBC_STRING_H
#define WEXCOMBE_LIBC_STRING_H

#include <stddef.h>

void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *A, const void *B, size_t Length);
size_t strlen(const char *Text);
int strncmp(const char *A, const char *B, size_t Length);

#endif
