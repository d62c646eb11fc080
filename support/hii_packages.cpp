// Package lists registered from package arrays, and the strings of a package
// list in its languages.
#include <stdarg.h>

#include "support/driver_model.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

namespace {

// Each package array opens with a 32-bit length that counts itself, so its packages begin four
// bytes in.
constexpr UINTN ARRAY_LENGTH_SIZE = sizeof(UINT32);
// The end package is a bare header with no body.
constexpr UINTN END_PACKAGE_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);

// A zero-filled buffer for Size bytes of text in units of Unit bytes, with one
// more zero unit behind them, for text the services hand back: read as text,
// what they wrote cannot run past the buffer. Null when memory runs out.
VOID *AllocateTerminated(UINTN Size, UINTN Unit) {
  // Rounding up and the extra unit add at most 2 * Unit - 1 bytes; a Size near the top of the
  // range would otherwise wrap to a tiny allocation.
  if (Size > ~UINTN(0) - 2 * Unit) {
    return nullptr;
  }
  // Rounds Size up to whole units before adding the zero unit: 5 bytes in units of 2 become 6,
  // then 8.
  return PoolAllocateZero((Size + Unit - 1) / Unit * Unit + Unit);
}

}  // namespace

// ---------------------------------------------------------------------------
// Package lists
// ---------------------------------------------------------------------------
EFI_HII_HANDLE HiiPackagesAdd(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  // The variable arguments are package arrays closed by a null pointer. They are walked twice,
  // once to size the list and once to copy, so both walks must see the same lengths.
  if (gHiiDatabase == nullptr || PackageListGuid == nullptr) {
    return nullptr;
  }
  // First pass: the packages' total size. An array shorter than its own length
  // field would make the copy below run backwards.
  va_list Arrays;
  va_start(Arrays, DeviceHandle);
  // Summed in 64 bits so that several 32-bit lengths cannot wrap before the range check.
  UINT64 PackagesSize = 0;
  BOOLEAN Malformed = FALSE;
  for (const VOID *Array = va_arg(Arrays, const VOID *); Array != nullptr;
       Array = va_arg(Arrays, const VOID *)) {
    UINT32 Length = LoadLe32(Array);
    if (Length < ARRAY_LENGTH_SIZE) {
      Malformed = TRUE;
      break;
    }
    PackagesSize += Length - ARRAY_LENGTH_SIZE;
  }
  va_end(Arrays);
  constexpr UINT64 FRAME = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + END_PACKAGE_SIZE;
  // The list header stores its total length in 32 bits, so packages and frame together must fit.
  // No arrays, or only empty ones, register nothing.
  if (Malformed || PackagesSize == 0 || PackagesSize > 0xFFFFFFFFull - FRAME) {
    return nullptr;
  }

  // One array of length 20 gives 16 package bytes; the 20-byte list header and 4-byte end package
  // make it 40.
  UINTN ListSize = UINTN(PackagesSize + FRAME);
  auto *List = static_cast<UINT8 *>(PoolAllocateZero(ListSize));
  if (List == nullptr) {
    return nullptr;
  }
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  GuidCopy(&Header->PackageListGuid, PackageListGuid);
  StoreLe32(&Header->PackageLength, UINT32(ListSize));
  UINT8 *At = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  va_start(Arrays, DeviceHandle);
  for (const VOID *Array = va_arg(Arrays, const VOID *); Array != nullptr;
       Array = va_arg(Arrays, const VOID *)) {
    UINTN Size = LoadLe32(Array) - ARRAY_LENGTH_SIZE;
    MemMove(At, static_cast<const UINT8 *>(Array) + ARRAY_LENGTH_SIZE, Size);
    At += Size;
  }
  va_end(Arrays);
  auto *End = reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(At);
  End->SetLength(END_PACKAGE_SIZE);
  End->SetType(EFI_HII_PACKAGE_END);

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, Header, DeviceHandle, &Handle);
  // The list is only a working buffer, freed whether or not registration succeeded.
  PoolFree(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

// The removal status is dropped, so callers cannot learn that it failed.
VOID HiiPackagesRemove(EFI_HII_HANDLE Handle) {
  if (gHiiDatabase != nullptr) {
    (VOID) gHiiDatabase->RemovePackageList(gHiiDatabase, Handle);
  }
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
CHAR8 *HiiSupportedLanguages(EFI_HII_HANDLE Handle) {
  // Asks for the size first, then fetches the text. The caller owns the result and releases it
  // with PoolFree.
  if (gHiiString == nullptr) {
    return nullptr;
  }
  CHAR8 Probe[1];
  UINTN Size = 0;
  // With a size of zero only "buffer too small" means there is something to fetch; any other
  // status, success included, gives null.
  if (gHiiString->GetLanguages(gHiiString, Handle, Probe, &Size) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  auto *Languages = static_cast<CHAR8 *>(AllocateTerminated(Size, sizeof(CHAR8)));
  if (Languages == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gHiiString->GetLanguages(gHiiString, Handle, Languages, &Size))) {
    PoolFree(Languages);
    return nullptr;
  }
  return Languages;
}

// Writes Text under one string id for every listed language, or for all of the package list's
// languages when Languages is null. Id 0 asks for a new string. Zero comes back on failure, though
// languages handled before the failure keep their new text.
EFI_STRING_ID HiiStringSet(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR16 *Text,
                           const CHAR8 *Languages) {
  if (gHiiString == nullptr || Text == nullptr) {
    return 0;
  }
  // The loop cuts the list apart in place, so a caller's list is copied first; the other branch
  // already yields a buffer of our own.
  CHAR8 *List = Languages != nullptr
                    ? static_cast<CHAR8 *>(PoolAllocateCopy(AsciiSize(Languages), Languages))
                    : HiiSupportedLanguages(Handle);
  if (List == nullptr) {
    return 0;
  }
  BOOLEAN AnyLanguage = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  for (CHAR8 *Language = List; *Language != '\0' && !EFI_ERROR(Status);) {
    CHAR8 *Next = Language;
    while (*Next != '\0' && *Next != ';') {
      Next++;
    }
    // Must be read before the separator is overwritten, since afterwards both cases look like a
    // NUL.
    BOOLEAN Last = *Next == '\0';
    *Next = '\0';
    // Empty codes, as in "en;;fr", are skipped.
    if (Next != Language) {
      AnyLanguage = TRUE;
      // With id 0 and "en;fr", NewString creates the string for "en" and fills in StringId, so
      // "fr" goes through SetString to the same id.
      if (StringId == 0) {
        Status =
            gHiiString->NewString(gHiiString, Handle, &StringId, Language, nullptr, Text, nullptr);
      } else {
        Status = gHiiString->SetString(gHiiString, Handle, StringId, Language, Text, nullptr);
      }
    }
    // After the last code this stays on the NUL, which ends the loop inside the buffer.
    Language = Last ? Next : Next + 1;
  }
  PoolFree(List);
  return AnyLanguage && !EFI_ERROR(Status) ? StringId : 0;
}

CHAR16 *HiiStringGet(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  if (gHiiString == nullptr) {
    return nullptr;
  }
  CHAR8 *Supported = HiiSupportedLanguages(Handle);
  if (Supported == nullptr) {
    return nullptr;
  }
  // The variable is anyone's to write: it is read as text only once terminated.
  VOID *PlatformLanguage = nullptr;
  UINTN PlatformSize = 0;
  if (!EFI_ERROR(GlobalVariableReadAlloc(u"PlatformLang", &PlatformLanguage, &PlatformSize))) {
    // If growing the buffer fails, the variable is dropped and the choice goes on without it.
    VOID *Terminated = PoolReallocate(PlatformSize, PlatformSize + 1, PlatformLanguage);
    if (Terminated == nullptr) {
      PoolFree(PlatformLanguage);
    }
    PlatformLanguage = Terminated;
  }
  // Tried in order: the caller's language, the platform's, then the first supported one. Missing
  // ones are passed as "", which matches nothing, because a null would end the candidates early.
  // With "en-US;fr-FR" supported, "fr-CA" is cut to "fr" and picks "fr-FR".
  CHAR8 *Best = BestLanguage(Supported, FALSE, Language != nullptr ? Language : "",
                             PlatformLanguage != nullptr ? (CHAR8 *)PlatformLanguage : "",
                             Supported, nullptr);
  CHAR16 *String = nullptr;
  if (Best != nullptr) {
    CHAR16 Probe[1];
    UINTN Size = 0;
    if (gHiiString->GetString(gHiiString, Best, Handle, StringId, Probe, &Size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
      // Size is in bytes, hence the rounding to whole CHAR16 units.
      String = static_cast<CHAR16 *>(AllocateTerminated(Size, sizeof(CHAR16)));
      if (String != nullptr && EFI_ERROR(gHiiString->GetString(gHiiString, Best, Handle, StringId,
                                                               String, &Size, nullptr))) {
        PoolFree(String);
        String = nullptr;
      }
    }
  }
  PoolFree(Supported);
  if (PlatformLanguage != nullptr) {
    PoolFree(PlatformLanguage);
  }
  if (Best != nullptr) {
    PoolFree(Best);
  }
  return String;
}
