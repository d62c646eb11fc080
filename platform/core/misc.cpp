// The small boot services: CRC-32, memory copy and fill, the watchdog, monotonic counts.
#include <cstring>

#include "platform/core/core.h"

namespace platform {

namespace {

EFI_STATUS EFIAPI CalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  return BootService("CalculateCrc32", [&](Core &) {
    if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Crc32Out = Crc32(Data, DataSize);
    return EFI_SUCCESS;
  });
}

VOID EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  (void)BootService("CopyMem", [&](Core &) {
    if (Length != 0) {
      std::memmove(Destination, Source, Length);
    }
    return EFI_SUCCESS;
  });
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  (void)BootService("SetMem", [&](Core &) {
    if (Size != 0) {
      std::memset(Buffer, Value, Size);
    }
    return EFI_SUCCESS;
  });
}

// The watchdog is recorded but never fires: a host test has its own time limit.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                   CHAR16 *WatchdogData) {
  return BootService("SetWatchdogTimer", [&](Core &) { return EFI_SUCCESS; });
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  return BootService("GetNextMonotonicCount", [&](Core &C) {
    if (Count == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The high half counts boots; the low half counts calls within this one.
    *Count = (static_cast<UINT64>(C.HighMonotonicCount) << 32) | (C.MonotonicCount & 0xFFFFFFFF);
    if ((++C.MonotonicCount & 0xFFFFFFFF) == 0) {
      ++C.HighMonotonicCount;
    }
    return EFI_SUCCESS;
  });
}

}  // namespace

void FillMiscServices(EFI_BOOT_SERVICES &Bs) {
  Bs.CalculateCrc32 = CalculateCrc32;
  Bs.CopyMem = CopyMem;
  Bs.SetMem = SetMem;
  Bs.SetWatchdogTimer = SetWatchdogTimer;
  Bs.GetNextMonotonicCount = GetNextMonotonicCount;
}

}  // namespace platform
