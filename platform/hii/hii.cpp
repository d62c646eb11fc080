// The Hii object: installs the protocols and answers the C++ side's questions about
// what the database holds.
#include "platform/hii.h"

#include <cstring>

#include "platform/hii/hii_state.h"

namespace platform {

namespace {

// Copies the object's raw bytes, so Data must be laid out exactly as the package format wants it.
void Append(std::vector<UINT8> &Out, const void *Data, size_t Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  Out.insert(Out.end(), Bytes, Bytes + Size);
}

HiiPackageList Describe(const hii::PACKAGE_LIST_ENTRY &Entry) {
  return {Entry.Handle, Entry.Guid, Entry.DriverHandle, Entry.Packages};
}

}  // namespace

// The state lives on the heap, so the addresses of the protocol tables inside it stay fixed while
// they are installed.
Hii::Hii(Firmware &Fw, HiiOptions Options) : S_(std::make_unique<hii::HII_STATE>(Fw)) {
  S_->Options = std::move(Options);
  // The back pointers must be set before the tables are installed: each protocol function finds
  // its state through them, and a null one makes HII_STATE::From return null.
  S_->Database.State = S_->String.State = S_->Routing.State = S_->FormBrowser.State = S_.get();
  hii::FillDatabase(S_->Database.Protocol);
  hii::FillString(S_->String.Protocol);
  hii::FillRouting(S_->Routing.Protocol);
  hii::FillFormBrowser(S_->FormBrowser.Protocol);
  (void)Fw.InstallProtocol(&S_->Handle, &S_->Database.Protocol);
  (void)Fw.InstallProtocol(&S_->Handle, &S_->String.Protocol);
  (void)Fw.InstallProtocol(&S_->Handle, &S_->Routing.Protocol);
  (void)Fw.InstallProtocol(&S_->Handle, &S_->FormBrowser.Protocol);
}

Hii::~Hii() {
  Firmware &F = S_->Fw;
  // The interfaces are taken off in the reverse of the order they were installed, and only while
  // the firmware still knows the handle. This has to happen before S_ is released, since the
  // tables are part of it.
  if (F.IsHandle(S_->Handle)) {
    (void)F.UninstallProtocol(S_->Handle, EFI_FORM_BROWSER2_PROTOCOL_GUID,
                              &S_->FormBrowser.Protocol);
    (void)F.UninstallProtocol(S_->Handle, EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID,
                              &S_->Routing.Protocol);
    (void)F.UninstallProtocol(S_->Handle, EFI_HII_STRING_PROTOCOL_GUID, &S_->String.Protocol);
    (void)F.UninstallProtocol(S_->Handle, EFI_HII_DATABASE_PROTOCOL_GUID, &S_->Database.Protocol);
  }
}

Firmware &Hii::Fw() {
  return S_->Fw;
}

EFI_HANDLE Hii::Handle() const {
  return S_->Handle;
}

EFI_HII_DATABASE_PROTOCOL *Hii::Database() {
  return &S_->Database.Protocol;
}

EFI_HII_STRING_PROTOCOL *Hii::Strings() {
  return &S_->String.Protocol;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL *Hii::Routing() {
  return &S_->Routing.Protocol;
}

EFI_FORM_BROWSER2_PROTOCOL *Hii::FormBrowser() {
  return &S_->FormBrowser.Protocol;
}

std::vector<HiiPackageList> Hii::PackageLists() const {
  std::vector<HiiPackageList> All;
  for (const auto &Entry : S_->Lists) {
    All.push_back(Describe(Entry));
  }
  return All;
}

// An unknown handle gives an empty optional. A known one gives a description built at the time of
// the call.
std::optional<HiiPackageList> Hii::PackageList(EFI_HII_HANDLE Handle) const {
  hii::PACKAGE_LIST_ENTRY *Entry = S_->Find(Handle);
  return Entry == nullptr ? std::nullopt : std::optional(Describe(*Entry));
}

EFI_HII_HANDLE Hii::Register(const EFI_GUID &Guid, const std::vector<std::vector<UINT8>> &Packages,
                             EFI_HANDLE DriverHandle) {
  // The registration goes through the protocol function, as an image's would, so it gets the same
  // checks. The byte buffer lasts only until this method returns.
  std::vector<UINT8> List = PackageListBytes(Guid, Packages);
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = Database()->NewPackageList(
      Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), DriverHandle,
      &Handle);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

std::optional<std::u16string> Hii::String(EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                          std::string_view Language) const {
  return S_->Text(Handle, Id, Language);
}

std::vector<std::string> Hii::Languages(EFI_HII_HANDLE Handle) const {
  std::vector<std::string> All;
  if (hii::PACKAGE_LIST_ENTRY *Entry = S_->Find(Handle)) {
    // The packages are parsed anew on each call, and each one that parses adds its primary
    // language. Two packages in the same language therefore give two entries, and an unknown
    // handle gives an empty list.
    for (auto &[Index, Package] : S_->StringPackages(*Entry)) {
      All.push_back(Package.Primary());
    }
  }
  return All;
}

EFI_STATUS Hii::ExtractConfig(std::u16string_view Request, std::u16string &Results,
                              size_t *Progress) {
  // The position is kept in a local so that Progress may be null. It is copied out on failure too,
  // when it tells the caller how far the request was read.
  size_t At = 0;
  EFI_STATUS Status = S_->Extract(Request, At, Results);
  if (Progress != nullptr) {
    *Progress = At;
  }
  return Status;
}

EFI_STATUS Hii::RouteConfig(std::u16string_view Configuration, size_t *Progress) {
  size_t At = 0;
  EFI_STATUS Status = S_->Route(Configuration, At);
  if (Progress != nullptr) {
    *Progress = At;
  }
  return Status;
}

// ---------------------------------------------------------------------------
// Building packages
// ---------------------------------------------------------------------------
std::vector<UINT8> Package(UINT8 Type, const std::vector<UINT8> &Body) {
  EFI_HII_PACKAGE_HEADER Header{};
  // The length counts the 4-byte header as well as the body, so a 10-byte body gives a length of
  // 14.
  Header.SetLength(static_cast<UINT32>(sizeof(Header) + Body.size()));
  Header.SetType(Type);
  std::vector<UINT8> Out(Header.Bytes, Header.Bytes + sizeof(Header));
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

std::vector<UINT8> StringPackage(std::string_view Language,
                                 const std::vector<std::u16string> &Strings,
                                 EFI_STRING_ID LanguageName) {
  hii::STRING_PACKAGE P;
  P.Languages = {std::string(Language)};
  P.LanguageName = LanguageName;
  for (size_t I = 0; I < Strings.size(); ++I) {
    // String ids start at 1, as 0 stands for no string. Two strings get ids 1 and 2, and LastId
    // becomes 2.
    P.Strings[static_cast<EFI_STRING_ID>(I + 1)] = {Strings[I]};
  }
  P.LastId = static_cast<UINT32>(Strings.size());
  return hii::SerializeStringPackage(P);
}

std::vector<UINT8> PackageListBytes(const EFI_GUID &Guid,
                                    const std::vector<std::vector<UINT8>> &Packages) {
  std::vector<UINT8> Out;
  // The length is 0 at first and is filled in once everything has been appended. With one 14-byte
  // package the total is 20 for the header, 14 for the package and 4 for the end package, which
  // makes 38.
  EFI_HII_PACKAGE_LIST_HEADER Header{Guid, 0};
  Append(Out, &Header, sizeof(Header));
  for (const auto &P : Packages) {
    Append(Out, P.data(), P.size());
  }
  // The end package is added here, so callers must not pass one of their own.
  std::vector<UINT8> End = Package(EFI_HII_PACKAGE_END, {});
  Append(Out, End.data(), End.size());
  UINT32 Length = static_cast<UINT32>(Out.size());
  std::memcpy(Out.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &Length,
              sizeof(Length));
  return Out;
}

namespace hii {

// The view points into the caller's memory and is good only as long as that is. A string of
// exactly Limit units is accepted: with a limit of 3, "abc" passes and "abcd" is refused at its
// fourth unit, without reading further.
std::optional<std::u16string_view> ImageString(const CHAR16 *Text, size_t Limit) {
  if (Text == nullptr) {
    return std::nullopt;
  }
  size_t Length = 0;
  while (Text[Length] != 0) {
    if (++Length > Limit) {
      return std::nullopt;
    }
  }
  return std::u16string_view(Text, Length);
}

CHAR16 *PoolString(Firmware &Fw, std::u16string_view Text, EFI_HANDLE Owner) {
  void *Buffer = nullptr;
  // One extra unit is allocated for the terminator, so "abc" takes 8 bytes. Text itself need not
  // be terminated, because its size sets how much is copied. The caller is left holding the
  // buffer.
  if (EFI_ERROR(Fw.Memory().AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16),
                                         &Buffer, Owner))) {
    return nullptr;
  }
  auto *Out = static_cast<CHAR16 *>(Buffer);
  std::memcpy(Out, Text.data(), Text.size() * sizeof(CHAR16));
  Out[Text.size()] = 0;
  return Out;
}

}  // namespace hii

}  // namespace platform
