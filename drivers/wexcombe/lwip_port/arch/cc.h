/* The compiler and platform under lwIP: the firmware's byte order and the
 * glue's randomness, diagnostics and assertions (lwip_glue.cpp). */
#ifndef WEXCOMBE_ARCH_CC_H
#define WEXCOMBE_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
void *WexcombeMemAllocate(size_t Size);
void *WexcombeMemAllocateZero(size_t Count, size_t Size);
void WexcombeMemFree(void *Buffer);
uint32_t WexcombeRandom(void);
void WexcombeAssert(const char *Message, const char *File, int Line);
#ifdef __cplusplus
}
#endif

/* No unistd.h under the firmware: the type lwIP's interfaces use for sizes. */
typedef ptrdiff_t ssize_t;
#ifndef SSIZE_MAX
#define SSIZE_MAX PTRDIFF_MAX
#endif

#define BYTE_ORDER LITTLE_ENDIAN
#define LWIP_RAND() WexcombeRandom()
/* Diagnostics are off (LWIP_DEBUG unset); a failed assertion stops in the glue. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) WexcombeAssert((x), __FILE__, __LINE__)

#endif
