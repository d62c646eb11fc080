// Small stand-ins for the HII database, string, routing and browser services,
// for unit tests of the HII helpers: each holds plain state a test sets up and
// inspects, answers as the firmware's service would for the calls the helpers
// make, and hands out pool memory through the live firmware so that its leak
// accounting sees what the helpers must free. Installing one points the image
// globals at it; destroying it clears them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocol/form_browser2.h"
#include "uefi/protocol/hii.h"

using Bytes = std::vector<uint8_t>;

class FakeHii {
 public:
  FakeHii();
  ~FakeHii();
  FakeHii(const FakeHii &) = delete;
  FakeHii &operator=(const FakeHii &) = delete;

  // ---- database: registered package lists by handle
  struct LIST {
    Bytes Data;
    EFI_HANDLE DriverHandle = nullptr;
  };
  std::map<EFI_HII_HANDLE, LIST> Lists;
  EFI_STATUS NewListStatus = EFI_SUCCESS;  // an error makes NewPackageList refuse
  EFI_STATUS UpdateStatus = EFI_SUCCESS;
  int Updates = 0;
  int Removes = 0;
  // Registers a list as if through NewPackageList.
  EFI_HII_HANDLE Register(const Bytes &List);

  // ---- strings: per handle, the languages in order and their strings by id
  struct STRINGS {
    std::vector<std::string> Languages;
    std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> Text;
  };
  std::map<EFI_HII_HANDLE, STRINGS> Strings;
  std::string FailLanguage;  // NewString / SetString in it fail
  // GetLanguages and GetString write their whole reported size with no terminator.
  bool Unterminated = false;
  // GetLanguages answers this instead of EFI_BUFFER_TOO_SMALL to the size probe.
  std::optional<EFI_STATUS> LanguagesProbe;

  // ---- routing: what it was asked and what it answers
  std::u16string LastRequest;  // BlockToConfig's request
  Bytes LastBlock;             // and its block
  std::u16string Response;     // BlockToConfig's answer
  EFI_STATUS BlockToConfigStatus = EFI_SUCCESS;
  std::u16string LastConfig;  // ConfigToBlock's configuration
  struct WRITE {
    UINTN Offset;
    Bytes Data;
  };
  std::vector<WRITE> Writes;  // what ConfigToBlock writes into the block, in order
  EFI_STATUS ConfigToBlockStatus = EFI_SUCCESS;  // reported after the writes
  std::optional<UINTN> FilledSize;               // reported as the block size written

  // ---- browser
  std::optional<std::u16string> BrowserResults;  // none: retrieving fails with EFI_NOT_FOUND
  bool ResultsUnterminated = false;              // the results are sent without their NUL
  std::u16string BrowserReceived;
  UINTN BrowserReceivedSize = 0;
  int BrowserSends = 0;
  EFI_STATUS BrowserSendStatus = EFI_SUCCESS;
  std::u16string CallbackGuidAndName;  // "<Data1 hex>/<name>" of the last browser call

  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL String{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing{};
  EFI_FORM_BROWSER2_PROTOCOL Browser{};

  static FakeHii *Current;
};
