/*
 * Answers HII database, string, routing and browser calls from the plain state of one FakeHii
 * object. The constructor fills the protocol tables with the local functions and points the
 * image's globals at them. Those functions receive no object of ours, so they reach the state
 * through FakeHii::Current, which allows one instance at a time. Replies into caller buffers share
 * one size-probe routine, while routing answers are allocated through gBS, which must be in place
 * first. Package lists and strings are separate maps: registering a list creates no strings for
 * its handle.
 */
#include "tests/unit/support/fake_hii.h"

#include <cstring>

#include "support/hii.h"
#include "support/image_frame.h"

FakeHii *FakeHii::Current = nullptr;

namespace {

// Valid only between construction and destruction of the fake; a call outside that span would
// dereference null.
FakeHii &Fake() {
  return *FakeHii::Current;
}

// The caller owns the result and frees it to the pool. Null means the allocation was refused,
// which BlockToConfig reports as out of resources.
CHAR16 *PoolString(const std::u16string &Text) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16), &Buffer) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return static_cast<CHAR16 *>(Buffer);
}

// Copies Size bytes of Text (terminator included unless Unterminated) into
// Buffer, or reports the size needed.
EFI_STATUS Answer(const void *Text, UINTN Size, bool Unterminated, UINTN Unit, void *Buffer,
                  UINTN *BufferSize) {
  // Size counts the terminator and Unit is its width. For u"ab", Size is 6 and Unit 2, so 6 bytes
  // are needed, or 4 when unterminated.
  UINTN Needed = Unterminated ? Size - Unit : Size;
  // A probe with size 0 normally ends here, before Buffer is touched, so it may be null.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty unterminated text needs 0 bytes and passes even a probe, where Buffer may be null.
  if (Needed != 0) {
    memcpy(Buffer, Text, Needed);
  }
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// ---- database
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *,
                                 const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle,
                                 EFI_HII_HANDLE *Handle) {
  if (EFI_ERROR(Fake().NewListStatus)) {
    return Fake().NewListStatus;
  }
  // PackageLength covers the header and all packages, so the whole list is copied. The local name
  // hides the type, hence ::Bytes.
  const auto *Bytes = reinterpret_cast<const uint8_t *>(List);
  *Handle = Fake().Register(::Bytes(Bytes, Bytes + List->PackageLength));
  Fake().Lists[*Handle].DriverHandle = DriverHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  // Counts every call, even for an unknown handle, whereas Updates counts only those that succeed.
  Fake().Removes++;
  return Fake().Lists.erase(Handle) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *List) {
  auto Found = Fake().Lists.find(Handle);
  if (Found == Fake().Lists.end()) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Fake().UpdateStatus)) {
    return Fake().UpdateStatus;
  }
  Fake().Updates++;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(List);
  Found->second.Data.assign(Bytes, Bytes + List->PackageLength);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle,
                                     UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  auto Found = Fake().Lists.find(Handle);
  if (Found == Fake().Lists.end()) {
    return EFI_NOT_FOUND;
  }
  const Bytes &Data = Found->second.Data;
  return Answer(Data.data(), Data.size(), false, 1, Buffer, BufferSize);
}

// ---- strings
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID *Id, const CHAR8 *Language, const CHAR16 *,
                            const CHAR16 *Text, const EFI_FONT_INFO *) {
  auto Found = Fake().Strings.find(Handle);
  if (Found == Fake().Strings.end() || Language == Fake().FailLanguage) {
    return EFI_NOT_FOUND;
  }
  // The new id is one above the highest in any language, so it is free in all of them: with ids 1
  // and 2 in one and 5 in another, it is 6. Without strings it is 1.
  EFI_STRING_ID Last = 0;
  for (auto &[Name, Texts] : Found->second.Text) {
    if (!Texts.empty() && Texts.rbegin()->first > Last) {
      Last = Texts.rbegin()->first;
    }
  }
  *Id = EFI_STRING_ID(Last + 1);
  // Adds the text only; the Languages list that GetLanguages reports stays as the test set it.
  Found->second.Text[Language][*Id] = Text;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID Id, const CHAR8 *Language, const CHAR16 *Text,
                            const EFI_FONT_INFO *) {
  auto Found = Fake().Strings.find(Handle);
  if (Found == Fake().Strings.end() || Language == Fake().FailLanguage) {
    return EFI_NOT_FOUND;
  }
  // Creates the id if it is not there yet instead of refusing it.
  Found->second.Text[Language][Id] = Text;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language,
                            EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING String, UINTN *Size,
                            EFI_FONT_INFO **) {
  auto Found = Fake().Strings.find(Handle);
  if (Found == Fake().Strings.end()) {
    return EFI_NOT_FOUND;
  }
  // An unknown language and an id missing from a known language give different errors, so callers
  // can tell them apart.
  auto Texts = Found->second.Text.find(Language);
  if (Texts == Found->second.Text.end()) {
    return EFI_INVALID_LANGUAGE;
  }
  auto Text = Texts->second.find(Id);
  if (Text == Texts->second.end()) {
    return EFI_NOT_FOUND;
  }
  return Answer(Text->second.c_str(), (Text->second.size() + 1) * sizeof(CHAR16),
                Fake().Unterminated, sizeof(CHAR16), String, Size);
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle,
                               CHAR8 *Languages, UINTN *Size) {
  auto Found = Fake().Strings.find(Handle);
  if (Found == Fake().Strings.end()) {
    return EFI_NOT_FOUND;
  }
  // Replaces the answer to the probe only, and leaves *Size at 0.
  if (Fake().LanguagesProbe && *Size == 0) {
    return *Fake().LanguagesProbe;
  }
  // "en" and "fr" become "en;fr", 7 - 1 = 6 characters less none, plus one byte for the
  // terminator.
  std::string List;
  for (const std::string &Language : Found->second.Languages) {
    List += (List.empty() ? "" : ";") + Language;
  }
  return Answer(List.c_str(), List.size() + 1, Fake().Unterminated, 1, Languages, Size);
}

// ---- routing
EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Request,
                                const UINT8 *Block, UINTN BlockSize, EFI_STRING *Config,
                                const CHAR16 **Progress) {
  // Recorded ahead of the status check, so a test can inspect a refused call too.
  Fake().LastRequest = Request;
  Fake().LastBlock.assign(Block, Block + BlockSize);
  *Progress = Request;
  if (EFI_ERROR(Fake().BlockToConfigStatus)) {
    return Fake().BlockToConfigStatus;
  }
  *Config = PoolString(Fake().Response);
  return *Config != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Config,
                                UINT8 *Block, UINTN *BlockSize, const CHAR16 **Progress) {
  Fake().LastConfig = Config;
  *Progress = Config;
  // Applied in order, so a later write wins where two overlap. Offsets are not checked against the
  // block; the test keeps them inside it.
  for (const FakeHii::WRITE &Write : Fake().Writes) {
    if (!Write.Data.empty()) {
      memcpy(Block + Write.Offset, Write.Data.data(), Write.Data.size());
    }
  }
  if (Fake().FilledSize) {
    *BlockSize = *Fake().FilledSize;
  }
  return Fake().ConfigToBlockStatus;
}

// ---- browser
EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Data,
                                  BOOLEAN Retrieve, const EFI_GUID *Guid, const CHAR16 *Name) {
  char Hex[16];
  // Eight digits, the slash and the terminator take 10 of the 16 bytes. A null GUID shows as
  // "00000000/".
  snprintf(Hex, sizeof(Hex), "%08X/", Guid != nullptr ? Guid->Data1 : 0);
  Fake().CallbackGuidAndName = std::u16string(Hex, Hex + strlen(Hex)) + (Name ? Name : u"");
  if (!Retrieve) {
    Fake().BrowserSends++;
    // Data is read up to its terminator, while the size is kept as passed, so a test can check one
    // against the other.
    Fake().BrowserReceived = Data;
    Fake().BrowserReceivedSize = *Size;
    return Fake().BrowserSendStatus;
  }
  if (!Fake().BrowserResults) {
    return EFI_NOT_FOUND;
  }
  const std::u16string &Results = *Fake().BrowserResults;
  return Answer(Results.c_str(), (Results.size() + 1) * sizeof(CHAR16), Fake().ResultsUnterminated,
                sizeof(CHAR16), Data, Size);
}

}  // namespace

FakeHii::FakeHii() {
  Current = this;
  Database.NewPackageList = NewPackageList;
  Database.RemovePackageList = RemovePackageList;
  Database.UpdatePackageList = UpdatePackageList;
  Database.ExportPackageLists = ExportPackageLists;
  String.NewString = NewString;
  String.GetString = GetString;
  String.SetString = SetString;
  String.GetLanguages = GetLanguages;
  Routing.BlockToConfig = BlockToConfig;
  Routing.ConfigToBlock = ConfigToBlock;
  Browser.BrowserCallback = BrowserCallback;
  gHiiDatabase = &Database;
  gHiiString = &String;
  gHiiConfigRouting = &Routing;
  // No browser by default; a test that needs one points this at Browser itself.
  gFormBrowser = nullptr;
}

FakeHii::~FakeHii() {
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  gHiiConfigRouting = nullptr;
  gFormBrowser = nullptr;
  Current = nullptr;
}

EFI_HII_HANDLE FakeHii::Register(const Bytes &List) {
  // The handle is only a key and is never dereferenced. After two registrations (0x1000, 0x1001)
  // and removal of the first, the next starts at 0x1001, finds it taken and becomes 0x1002.
  auto Handle = reinterpret_cast<EFI_HII_HANDLE>(uintptr_t(0x1000 + Lists.size() + Strings.size()));
  while (Lists.count(Handle) != 0) {
    Handle = reinterpret_cast<EFI_HII_HANDLE>(reinterpret_cast<uintptr_t>(Handle) + 1);
  }
  Lists[Handle].Data = List;
  return Handle;
}
