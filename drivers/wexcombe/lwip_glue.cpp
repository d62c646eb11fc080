// What lwIP needs from its platform, on the firmware: memory from the pool within
// a limit, a clock advanced by the periodic timer, randomness, and a stop on a broken
// invariant. lwIP keeps one set of globals, so the image runs one core for every
// controller it drives.
#include "drivers/wexcombe/stack.h"
#include "lwip/init.h"
#include "lwip/memp.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
#include "support/pool_device_path.h"

// Ahead of every block lwIP takes; 16 bytes keep the block as aligned as the pool's.
struct MEMORY_HEADER {
  UINT64 Size;
  UINT64 Reserved;
};
static_assert(sizeof(MEMORY_HEADER) == 16);

static constinit UINT32 gStackMilliseconds = 0;
static constinit UINTN gStackMemoryInUse = 0;
static constinit UINT32 gStackRandom = 0x6D2B79F5;

VOID StackClockAdvance(UINT32 Milliseconds) {
  gStackMilliseconds += Milliseconds;
}

UINTN StackMemoryInUse() {
  return gStackMemoryInUse;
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

// Each block carries its size, so that a free gives its bytes back to the limit.
void *WexcombeMemAllocate(size_t Size) {
  if (Size > STACK_MEMORY_LIMIT - gStackMemoryInUse) {
    return nullptr;
  }
  auto *Header = static_cast<MEMORY_HEADER *>(PoolAllocate(sizeof(MEMORY_HEADER) + Size));
  if (Header == nullptr) {
    return nullptr;
  }
  Header->Size = Size;
  gStackMemoryInUse += Size;
  return Header + 1;
}

void *WexcombeMemAllocateZero(size_t Count, size_t Size) {
  if (Size != 0 && Count > STACK_MEMORY_LIMIT / Size) {
    return nullptr;
  }
  void *Buffer = WexcombeMemAllocate(Count * Size);
  if (Buffer != nullptr) {
    MemFill(Buffer, Count * Size, 0);
  }
  return Buffer;
}

void WexcombeMemFree(void *Buffer) {
  if (Buffer != nullptr) {
    MEMORY_HEADER *Header = static_cast<MEMORY_HEADER *>(Buffer) - 1;
    gStackMemoryInUse -= Header->Size;
    PoolFree(Header);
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
