// What lwIP needs from its platform, on the firmware: memory from the pool, a
// clock advanced by the periodic timer, randomness, and a stop on a broken
// invariant. lwIP keeps one set of globals, so the image runs one core for every
// controller it drives.
#include "drivers/wexcombe/stack.h"
#include "lwip/init.h"
#include "lwip/memp.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
#include "support/pool_device_path.h"

static constinit UINT32 gStackMilliseconds = 0;
static constinit UINT32 gStackRandom = 0x6D2B79F5;

VOID StackClockAdvance(UINT32 Milliseconds) {
  gStackMilliseconds += Milliseconds;
}

// Folds bytes that differ between boards and boots (MAC addresses, the time the
// first frame came) into the generator; lwIP draws its ports, DHCP transaction
// ids and TCP initial sequence numbers from it.
VOID StackRandomMix(const UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    gStackRandom = (gStackRandom ^ Bytes[Index]) * 0x01000193U;
  }
  gStackRandom ^= gStackMilliseconds;
  if (gStackRandom == 0) {
    gStackRandom = 0x6D2B79F5;
  }
}

VOID StackCoreInit() {
  lwip_init();
}

// lwIP cannot be shut down as such; what it holds between uses is its timeouts,
// the cyclic ones lwip_init scheduled among them.
VOID StackCoreShutdown() {
  struct sys_timeo **Next = sys_timeouts_get_next_timeout();
  while (*Next != nullptr) {
    struct sys_timeo *Timeout = *Next;
    *Next = Timeout->next;
    memp_free(MEMP_SYS_TIMEOUT, Timeout);
  }
}

extern "C" {

u32_t sys_now(void) {
  return gStackMilliseconds;
}

void *WexcombeMemAllocate(size_t Size) {
  return PoolAllocate(Size);
}

void *WexcombeMemAllocateZero(size_t Count, size_t Size) {
  if (Size != 0 && Count > ~static_cast<size_t>(0) / Size) {
    return nullptr;
  }
  return PoolAllocateZero(Count * Size);
}

void WexcombeMemFree(void *Buffer) {
  if (Buffer != nullptr) {
    PoolFree(Buffer);
  }
}

// xorshift32: not for secrets, only for values a peer must not guess at once.
uint32_t WexcombeRandom(void) {
  UINT32 Value = gStackRandom;
  Value ^= Value << 13;
  Value ^= Value >> 17;
  Value ^= Value << 5;
  gStackRandom = Value;
  return Value;
}

// A broken invariant inside lwIP: its state can no longer be trusted, and going on
// would corrupt memory the firmware owns.
void WexcombeAssert(const char *Message, const char *File, int Line) {
  __builtin_trap();
}
}

// ---------------------------------------------------------------------------
// The little of the C library lwIP's text helpers call (no libc under firmware)
// ---------------------------------------------------------------------------
extern "C" {

size_t strlen(const char *Text) {
  size_t Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

int strncmp(const char *A, const char *B, size_t Length) {
  for (size_t Index = 0; Index < Length; Index++) {
    auto Left = static_cast<unsigned char>(A[Index]);
    auto Right = static_cast<unsigned char>(B[Index]);
    if (Left != Right || Left == '\0') {
      return Left - Right;
    }
  }
  return 0;
}

// Decimal digits only: lwIP parses interface numbers with it.
int atoi(const char *Text) {
  int Value = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    Value = Value * 10 + (*Text - '0');
  }
  return Value;
}
}
