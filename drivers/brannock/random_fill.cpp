// Random bytes for CHAP identifiers and challenges.
#include "drivers/brannock/config_data.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "uefi/protocol/rng.h"

namespace {

// The platform may install its RNG after this image loads, so it is looked up
// at each use (a login asks for a handful of bytes once).
BOOLEAN RngFill(UINT8 *Buffer, UINTN Length) {
  EFI_RNG_PROTOCOL *Rng = nullptr;
  if (gBS->LocateProtocol(&EFI_RNG_PROTOCOL::GUID, nullptr, (VOID **)&Rng) != EFI_SUCCESS ||
      Rng == nullptr) {
    return FALSE;
  }
  return Rng->GetRNG(Rng, nullptr, Length, Buffer) == EFI_SUCCESS ? TRUE : FALSE;
}

// Without an RNG the clock is the only source: every byte takes a fresh seed.
// Where the clock has no sub-second resolution the bytes repeat, which is why
// this is only the fallback.
VOID ClockFill(UINT8 *Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT32 Value = NetClockSeed() * 1103515245u + 12345u;
    Value %= 0xFFFFFFFFu;
    Buffer[Index] = (UINT8)Value;
  }
}

}  // namespace

VOID RandomFill(UINT8 *Buffer, UINTN Length) {
  if (Length == 0) {
    return;
  }
  if (!RngFill(Buffer, Length)) {
    ClockFill(Buffer, Length);
  }
}
