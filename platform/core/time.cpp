// Runtime time and the other runtime services: a settable clock that runs with the
// firmware clock, monotonic counts, and the services the host does not model.
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/core/core.h"

namespace platform {

namespace {

// 0x07FF is 2047, outside the -1440 to 1440 range of real offsets, so it cannot be confused with
// one. ValidTime has to let it past the range check explicitly.
constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool LeapYear(unsigned Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

bool ValidTime(const EFI_TIME &T) {
  static const UINT8 Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it is used to index Days below.
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1) {
    return false;
  }
  // February 2024 gives 28 + 1 = 29, February 2023 stays at 28.
  unsigned Limit = Days[T.Month - 1] + (T.Month == 2 && LeapYear(T.Year) ? 1 : 0);
  if (T.Day > Limit || T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999) {
    return false;
  }
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (T.TimeZone < -1440 || T.TimeZone > 1440)) {
    return false;
  }
  return (T.Daylight & ~0x03) == 0;
}

// Reads the fields as if they were UTC. TimeZone and Daylight are not applied, here or in
// FromSeconds, so the two conversions cancel out and a clock set to local time keeps showing local
// time.
INT64 Seconds(const EFI_TIME &T) {
  std::tm Parts{};
  Parts.tm_year = T.Year - 1900;
  Parts.tm_mon = T.Month - 1;
  Parts.tm_mday = T.Day;
  Parts.tm_hour = T.Hour;
  Parts.tm_min = T.Minute;
  Parts.tm_sec = T.Second;
  return static_cast<INT64>(timegm(&Parts));
}

// The inverse of Seconds. Nanosecond, TimeZone and Daylight pass through unchanged, so the caller
// must already have reduced Nanosecond to less than one second.
EFI_TIME FromSeconds(INT64 Value, UINT32 Nanosecond, INT16 TimeZone, UINT8 Daylight) {
  std::time_t Raw = static_cast<std::time_t>(Value);
  std::tm Parts{};
  gmtime_r(&Raw, &Parts);
  EFI_TIME T{};
  T.Year = static_cast<UINT16>(Parts.tm_year + 1900);
  T.Month = static_cast<UINT8>(Parts.tm_mon + 1);
  T.Day = static_cast<UINT8>(Parts.tm_mday);
  T.Hour = static_cast<UINT8>(Parts.tm_hour);
  T.Minute = static_cast<UINT8>(Parts.tm_min);
  T.Second = static_cast<UINT8>(Parts.tm_sec);
  T.Nanosecond = Nanosecond;
  T.TimeZone = TimeZone;
  T.Daylight = Daylight;
  return T;
}

}  // namespace

// Year 0 in TimeBase marks a clock that was never set. Once it is set, the time is computed on
// each call from TimeBase plus what the firmware clock has advanced since TimeBaseAt; nothing
// ticks in the background.
EFI_TIME Core::CurrentTime() const {
  if (TimeBase.Year == 0) {
    // Not set yet: the wall clock, in UTC.
    auto Since = std::chrono::system_clock::now().time_since_epoch();
    auto Whole = std::chrono::duration_cast<std::chrono::seconds>(Since);
    auto Nano = std::chrono::duration_cast<std::chrono::nanoseconds>(Since - Whole);
    return FromSeconds(Whole.count(), static_cast<UINT32>(Nano.count()), EFI_UNSPECIFIED_TIMEZONE,
                       0);
  }
  // Now() counts nanoseconds. Adding the base's own fraction before dividing carries it into the
  // seconds: a base of 10:00:00 plus 600000000 ns, read 2500000000 ns later, gives 3100000000, so
  // 3 seconds and 100000000 ns, or 10:00:03.1. TimeBaseAt must not be later than Now(), as the
  // subtraction is unsigned.
  UINT64 Elapsed = Now() - TimeBaseAt + TimeBase.Nanosecond;
  return FromSeconds(Seconds(TimeBase) + static_cast<INT64>(Elapsed / 1000000000ULL),
                     static_cast<UINT32>(Elapsed % 1000000000ULL), TimeBase.TimeZone,
                     TimeBase.Daylight);
}

namespace {

EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  return RuntimeService("GetTime", [&](Core &C) {
    if (Time == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Time = C.CurrentTime();
    // Capabilities is optional; the time alone is a complete answer.
    if (Capabilities != nullptr) {
      Capabilities->Resolution = 1;
      Capabilities->Accuracy = 50000000;  // 50 ppm
      Capabilities->SetsToZero = FALSE;
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetTime(EFI_TIME *Time) {
  return RuntimeService("SetTime", [&](Core &C) {
    if (Time == nullptr || !ValidTime(*Time)) {
      return EFI_INVALID_PARAMETER;
    }
    // The base and the moment it was set belong together. Changing one without the other would
    // make CurrentTime add the wrong elapsed time.
    C.TimeBase = *Time;
    C.TimeBaseAt = C.Now();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  return RuntimeService("GetWakeupTime", [&](Core &) {
    // Null pointers are reported ahead of the missing support, and the outputs are not written in
    // either case.
    return Enabled == nullptr || Pending == nullptr || Time == nullptr ? EFI_INVALID_PARAMETER
                                                                       : EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN Enable, EFI_TIME *Time) {
  return RuntimeService("SetWakeupTime", [&](Core &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize,
                                       UINT32 DescriptorVersion,
                                       EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  return RuntimeService("SetVirtualAddressMap", [&](Core &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID **Address) {
  return RuntimeService("ConvertPointer", [&](Core &) { return EFI_UNSUPPORTED; });
}

// Increments before storing, so successive calls give strictly rising values until the 32-bit
// count wraps.
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount) {
  return RuntimeService("GetNextHighMonotonicCount", [&](Core &C) {
    if (HighCount == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *HighCount = ++C.HighMonotonicCount;
    return EFI_SUCCESS;
  });
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                        VOID *ResetData) {
  // A reset never returns; on the host that means the end of the process.
  std::fprintf(stderr, "platform: ResetSystem(type %u, %s) called; ending the process\n",
               static_cast<unsigned>(ResetType), ToString(ResetStatus).c_str());
  // abort does not promise to flush stdio buffers, so all open output streams are flushed first or
  // their last lines could be lost.
  std::fflush(nullptr);
  std::abort();
}

EFI_STATUS EFIAPI UpdateCapsule(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  return RuntimeService("UpdateCapsule", [&](Core &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType) {
  return RuntimeService("QueryCapsuleCapabilities", [&](Core &) { return EFI_UNSUPPORTED; });
}

}  // namespace

// Fills only the entries this file implements; the variable services are filled by
// FillVariableServices.
void FillTimeServices(EFI_RUNTIME_SERVICES &Rt) {
  Rt.GetTime = GetTime;
  Rt.SetTime = SetTime;
  Rt.GetWakeupTime = GetWakeupTime;
  Rt.SetWakeupTime = SetWakeupTime;
  Rt.SetVirtualAddressMap = SetVirtualAddressMap;
  Rt.ConvertPointer = ConvertPointer;
  Rt.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  Rt.ResetSystem = ResetSystem;
  Rt.UpdateCapsule = UpdateCapsule;
  Rt.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
}

// Sets the clock from the host side without the ValidTime check that the runtime service makes. A
// Year of 0 makes CurrentTime follow the wall clock again.
void Firmware::SetTime(const EFI_TIME &Time) {
  Core_->TimeBase = Time;
  Core_->TimeBaseAt = Core_->Now();
}

EFI_TIME Firmware::Time() const {
  return Core_->CurrentTime();
}

}  // namespace platform
