// The HII services' shared state, private to platform/hii: the package lists the
// database holds, the notifications registered on it, and the protocol tables.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hii.h"
#include "platform/hii/string_package.h"
#include "uefi/protocol/form_browser2.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config_access.h"

namespace platform::hii {

// Package-list handles point nowhere, as the core's handles do.
inline constexpr uintptr_t HII_HANDLE_TAG = 0x4849000000000000ULL;  // "HI"
inline constexpr uintptr_t HII_NOTIFY_TAG = 0x484E000000000000ULL;  // "HN"

struct PACKAGE_LIST_ENTRY {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_GUID Guid{};
  EFI_HANDLE DriverHandle = nullptr;
  // Whole packages, header included, in list order; the end package is not kept.
  std::vector<std::vector<UINT8>> Packages;
  // Moves on with every change, so the browser knows to read the forms again.
  UINT64 Generation = 0;
};

struct NOTIFY_ENTRY {
  EFI_HANDLE Key = nullptr;
  UINT8 PackageType = 0;
  std::optional<EFI_GUID> PackageGuid;
  EFI_HII_DATABASE_NOTIFY Function = nullptr;
  EFI_HII_DATABASE_NOTIFY_TYPE NotifyType = 0;
};

class BROWSER_ENGINE;

// A protocol table with the state behind it: the table comes first, so the This an
// image passes is the record.
template <class P>
struct BOUND {
  P Protocol{};
  struct HII_STATE *State = nullptr;
};

struct HII_STATE {
  explicit HII_STATE(Firmware &F) : Fw(F) {}

  Firmware &Fw;
  HiiOptions Options;
  EFI_HANDLE Handle = nullptr;
  BOUND<EFI_HII_DATABASE_PROTOCOL> Database;
  BOUND<EFI_HII_STRING_PROTOCOL> String;
  BOUND<EFI_HII_CONFIG_ROUTING_PROTOCOL> Routing;
  BOUND<EFI_FORM_BROWSER2_PROTOCOL> FormBrowser;

  std::vector<PACKAGE_LIST_ENTRY> Lists;  // registration order
  UINT64 NextHandle = 1;
  UINT64 Generation = 0;  // of the whole database
  std::vector<NOTIFY_ENTRY> Notifications;
  UINT64 NextNotify = 1;
  // The browser sessions that are open, innermost last: BrowserCallback serves the last.
  std::vector<BROWSER_ENGINE *> Sessions;

  template <class P>
  static HII_STATE *From(const P *This) {
    return This == nullptr ? nullptr : reinterpret_cast<const BOUND<P> *>(This)->State;
  }

  PACKAGE_LIST_ENTRY *Find(EFI_HII_HANDLE Handle);
  // Checks a package list an image hands in; the packages before its end package.
  EFI_STATUS ReadPackageList(const EFI_HII_PACKAGE_LIST_HEADER *List,
                             std::vector<std::vector<UINT8>> &Packages);
  void Notify(const PACKAGE_LIST_ENTRY &Entry, const std::vector<UINT8> &Package,
              EFI_HII_DATABASE_NOTIFY_TYPE Type);
  void Changed(PACKAGE_LIST_ENTRY &Entry);

  // String packages of a list, parsed (a package that no longer parses is left out).
  std::vector<std::pair<size_t, STRING_PACKAGE>> StringPackages(const PACKAGE_LIST_ENTRY &Entry);
  // The next free string id of a list (one past the highest any language uses).
  UINT32 NextStringId(const PACKAGE_LIST_ENTRY &Entry);
  // The text of a string in the first of Languages that has it, else in any language.
  std::optional<std::u16string> Text(EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                     std::string_view Language);
  // Sets a string in every language of the list (a new string package when it has none):
  // Id, or a new id when Id is 0; 0 on failure.
  EFI_STRING_ID PutString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, std::u16string_view Text);

  // The driver handle's device path, bytes of the whole path; empty when it has none.
  std::vector<UINT8> DevicePathOf(EFI_HANDLE Handle) const;

  // Routing (config_routing.cpp), as the protocol members run them.
  EFI_STATUS Extract(std::u16string_view Request, size_t &Progress, std::u16string &Results);
  EFI_STATUS Route(std::u16string_view Configuration, size_t &Progress);
  EFI_STATUS BlockToConfig(std::u16string_view Request, const UINT8 *Block, UINTN BlockSize,
                           std::u16string &Config, size_t &Progress);
  EFI_STATUS ConfigToBlock(std::u16string_view Response, UINT8 *Block, UINTN &BlockSize,
                           size_t &Progress);
};

void FillDatabase(EFI_HII_DATABASE_PROTOCOL &P);
void FillString(EFI_HII_STRING_PROTOCOL &P);
void FillRouting(EFI_HII_CONFIG_ROUTING_PROTOCOL &P);
void FillFormBrowser(EFI_FORM_BROWSER2_PROTOCOL &P);

// A UCS-2 string an image passed, read up to its terminator; none past Limit units.
std::optional<std::u16string_view> ImageString(const CHAR16 *Text, size_t Limit = 1 << 20);
// A copy of Text in pool memory charged to Owner; null when out of resources.
CHAR16 *PoolString(Firmware &Fw, std::u16string_view Text, EFI_HANDLE Owner);

}  // namespace platform::hii
