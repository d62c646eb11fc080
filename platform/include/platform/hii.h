// The platform's HII services: the HII database, string and configuration routing
// protocols and the form browser protocol, on one handle of their own.
//
// The database keeps each package list an image registers (its packages copied, a
// device path package added for a driver handle that has a device path), hands out
// package-list handles, exports, updates and removes lists and tells registered
// listeners. Strings are read from and written into the string packages of a list.
// Routing parses configuration strings and passes each request or response to the
// EFI_HII_CONFIG_ACCESS_PROTOCOL on the driver handle its PATH names (or, with an empty
// PATH, to the driver whose forms declare the varstore its GUID and NAME name). The form
// browser (platform/browser.h) reads the forms of the registered packages.
//
// Statuses follow the protocols'; every pool buffer handed to an image is charged to the
// image that called.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/form_browser2.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config_access.h"

namespace platform {

struct HiiOptions {
  // The language strings are shown in when a caller names none: the "PlatformLang"
  // variable when set, else this, else a package's first language.
  std::string Language = "en-US";
};

struct HiiPackageList {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_GUID Guid{};
  EFI_HANDLE DriverHandle = nullptr;
  // Whole packages (header included) in list order, without the end package.
  std::vector<std::vector<UINT8>> Packages;
};

class Browser;
namespace hii {
struct HII_STATE;
}

class Hii {
 public:
  // Installs the four protocols. Destroy it before the firmware.
  explicit Hii(Firmware &Fw, HiiOptions Options = {});
  ~Hii();
  Hii(const Hii &) = delete;
  Hii &operator=(const Hii &) = delete;

  Firmware &Fw();
  EFI_HANDLE Handle() const;
  EFI_HII_DATABASE_PROTOCOL *Database();
  EFI_HII_STRING_PROTOCOL *Strings();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing();
  EFI_FORM_BROWSER2_PROTOCOL *FormBrowser();

  // --- Package lists ---------------------------------------------------------------
  // In registration order.
  std::vector<HiiPackageList> PackageLists() const;
  std::optional<HiiPackageList> PackageList(EFI_HII_HANDLE Handle) const;
  // Registers a list as an image would (NewPackageList); null on failure.
  EFI_HII_HANDLE Register(const EFI_GUID &Guid, const std::vector<std::vector<UINT8>> &Packages,
                          EFI_HANDLE DriverHandle = nullptr);

  // --- Strings -------------------------------------------------------------------------
  // The string in Language ("": the platform's language, else the list's first); none
  // when the list or the string is not there.
  std::optional<std::u16string> String(EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                       std::string_view Language = "") const;
  // The primary languages of the list's string packages, in package order.
  std::vector<std::string> Languages(EFI_HII_HANDLE Handle) const;

  // --- Routing --------------------------------------------------------------------------
  // As the routing protocol's members; Progress is the index in the string where they
  // stopped.
  EFI_STATUS ExtractConfig(std::u16string_view Request, std::u16string &Results,
                           size_t *Progress = nullptr);
  EFI_STATUS RouteConfig(std::u16string_view Configuration, size_t *Progress = nullptr);

  hii::HII_STATE &State() { return *S_; }

 private:
  std::unique_ptr<hii::HII_STATE> S_;
};

// --- Building packages (for tests and tools) ------------------------------------------
// A string package of UCS-2 string blocks, Strings[i] being id i + 1, and the end block.
std::vector<UINT8> StringPackage(std::string_view Language,
                                 const std::vector<std::u16string> &Strings,
                                 EFI_STRING_ID LanguageName = 0);
// A package of a type around Body: the 4-byte header, then the body.
std::vector<UINT8> Package(UINT8 Type, const std::vector<UINT8> &Body);
// A whole package list: its header, the packages, the end package.
std::vector<UINT8> PackageListBytes(const EFI_GUID &Guid,
                                    const std::vector<std::vector<UINT8>> &Packages);

}  // namespace platform
