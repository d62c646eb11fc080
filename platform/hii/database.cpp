// EFI_HII_DATABASE_PROTOCOL: package lists registered, updated, listed, exported and
// removed, with the device path package tying a list to its driver handle.
#include <algorithm>
#include <cstring>

#include "platform/guarded.h"
#include "platform/hii/config_string.h"
#include "platform/hii/hii_state.h"
#include "platform/hii/ifr_walk.h"
#include "uefi/device_path.h"

namespace platform::hii {

namespace {

// Lists larger than this are refused rather than trusted.
constexpr UINT32 PACKAGE_LIST_LIMIT = 16u << 20;

// Copied out because package bytes in a vector need not be aligned for the header type. The
// package must hold at least a whole header, which ReadPackageList ensures for those it stores.
EFI_HII_PACKAGE_HEADER HeaderOf(const std::vector<UINT8> &Package) {
  EFI_HII_PACKAGE_HEADER Header;
  std::memcpy(&Header, Package.data(), sizeof(Header));
  return Header;
}

// The GUID follows directly after the package header. The pointer leads into Package and lives no
// longer than it does. ReadPackageList has refused GUID packages too short to hold one.
const EFI_GUID *GuidOf(const std::vector<UINT8> &Package) {
  return HeaderOf(Package).Type() == EFI_HII_PACKAGE_TYPE_GUID
             ? reinterpret_cast<const EFI_GUID *>(Package.data() + sizeof(EFI_HII_PACKAGE_HEADER))
             : nullptr;
}

// Null matches nothing, not even another null, so a missing GUID cannot select a package.
bool SameGuidPtr(const EFI_GUID *A, const EFI_GUID *B) {
  return A != nullptr && B != nullptr && std::memcmp(A, B, sizeof(EFI_GUID)) == 0;
}

// Whether a package matches a listing or notification filter.
bool Matches(const std::vector<UINT8> &Package, UINT8 Type, const EFI_GUID *Guid) {
  UINT8 Actual = HeaderOf(Package).Type();
  if (Type == EFI_HII_PACKAGE_TYPE_GUID) {
    // For GUID packages the type alone is not enough: the filter's GUID has to be equal too. A
    // filter for all types takes them without looking at the GUID.
    return Actual == Type && SameGuidPtr(GuidOf(Package), Guid);
  }
  return Type == EFI_HII_PACKAGE_TYPE_ALL || Actual == Type;
}

// Builds the list anew from its stored packages as header, packages and end package.
// ReadPackageList leaves the end package out of storage, so it is counted in Total and appended
// here. A single 10-byte package gives 20 + 10 + 4 = 34 bytes.
std::vector<UINT8> Export(const PACKAGE_LIST_ENTRY &Entry) {
  size_t Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (const auto &Package : Entry.Packages) {
    Total += Package.size();
  }
  std::vector<UINT8> Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  EFI_HII_PACKAGE_LIST_HEADER Header{Entry.Guid, static_cast<UINT32>(Total)};
  std::memcpy(Out.data(), &Header, sizeof(Header));
  for (const auto &Package : Entry.Packages) {
    Out.insert(Out.end(), Package.begin(), Package.end());
  }
  EFI_HII_PACKAGE_HEADER End{};
  End.SetLength(sizeof(End));
  End.SetType(EFI_HII_PACKAGE_END);
  Out.insert(Out.end(), End.Bytes, End.Bytes + sizeof(End));
  return Out;
}

// The members that work on the database check the result for null before they use it.
HII_STATE *StateOf(const EFI_HII_DATABASE_PROTOCOL *This) {
  return HII_STATE::From(This);
}

// ---------------------------------------------------------------------------
// The members
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                 const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  return Guarded("HiiDatabase.NewPackageList", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr || PackageList == nullptr || Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A null driver handle is allowed and registers a list tied to no driver; any other value has
    // to be a handle the firmware knows.
    if (DriverHandle != nullptr && !S->Fw.IsHandle(DriverHandle)) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY Entry;
    std::memcpy(&Entry.Guid, &PackageList->PackageListGuid, sizeof(EFI_GUID));
    // The packages are checked and copied before the database is touched, so a malformed list
    // changes nothing and the caller's buffer is not referred to afterwards.
    EFI_STATUS Status = S->ReadPackageList(PackageList, Entry.Packages);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // One list per GUID and driver: a driver with a form per controller gives each its
    // own driver handle.
    for (const auto &Other : S->Lists) {
      // Null driver handles compare equal too, so two lists with the same GUID and no driver
      // cannot stand side by side.
      if (SameGuid(Other.Guid, Entry.Guid) && Other.DriverHandle == DriverHandle) {
        return EFI_INVALID_PARAMETER;
      }
    }
    std::vector<UINT8> Path = S->DevicePathOf(DriverHandle);
    bool HasPathPackage = std::any_of(Entry.Packages.begin(), Entry.Packages.end(), [](auto &P) {
      return HeaderOf(P).Type() == EFI_HII_PACKAGE_DEVICE_PATH;
    });
    // The driver's device path is added only if the caller supplied none of its own. It goes in
    // before the notifications, so listeners are told about this package as well.
    if (!Path.empty() && !HasPathPackage) {
      Entry.Packages.push_back(Package(EFI_HII_PACKAGE_DEVICE_PATH, Path));
    }
    Entry.DriverHandle = DriverHandle;
    // The handle is a tagged counter value and not an address, so it stays the same when the entry
    // moves inside Lists.
    Entry.Handle = reinterpret_cast<EFI_HII_HANDLE>(HII_HANDLE_TAG | S->NextHandle++);
    S->Lists.push_back(std::move(Entry));
    PACKAGE_LIST_ENTRY &Added = S->Lists.back();
    // Stamped before the caller or any listener learns the handle, so they find the entry with its
    // new generation.
    S->Changed(Added);
    *Handle = Added.Handle;
    EFI_HII_HANDLE Key = Added.Handle;
    // Listeners may call back into the database and change Lists, so the loop runs over a copy of
    // the packages and looks the entry up by its key before each one. Once the list has been
    // removed, the remaining notifications are left out.
    std::vector<std::vector<UINT8>> Packages = Added.Packages;
    for (const auto &P : Packages) {
      if (PACKAGE_LIST_ENTRY *Still = S->Find(Key)) {
        S->Notify(*Still, P, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
      }
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  return Guarded("HiiDatabase.RemovePackageList", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    PACKAGE_LIST_ENTRY *Entry = S->Find(Handle);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    // The copy keeps the packages and the handle readable throughout the notifications, even if a
    // listener changes Lists.
    PACKAGE_LIST_ENTRY Gone = *Entry;
    // Listeners are told while the list is still registered, so they can still look it up by its
    // handle. Erasing first would leave them with a handle that finds nothing.
    for (const auto &P : Gone.Packages) {
      S->Notify(Gone, P, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    }
    // Erased by handle and not through the pointer found above, which may no longer be good after
    // the listeners have run.
    std::erase_if(S->Lists, [&](const PACKAGE_LIST_ENTRY &E) { return E.Handle == Handle; });
    // There is no entry left to stamp, so only the state's own counter moves.
    ++S->Generation;
    return EFI_SUCCESS;
  });
}

// Works in a fixed order: check the new packages, announce those going away, swap, stamp the
// entry, then announce the new ones. Listeners therefore see the old contents during removal and
// the new contents during addition.
EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  return Guarded("HiiDatabase.UpdatePackageList", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr || PackageList == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Looked up first so that an unknown handle is reported as such even if the package list is
    // malformed as well.
    if (S->Find(Handle) == nullptr) {
      return EFI_NOT_FOUND;
    }
    std::vector<std::vector<UINT8>> New;
    EFI_STATUS Status = S->ReadPackageList(PackageList, New);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Every kind the new list carries replaces the old packages of that kind (GUID
    // packages only those of the same GUID); the rest stay.
    PACKAGE_LIST_ENTRY Before = *S->Find(Handle);
    std::vector<std::vector<UINT8>> Kept, Removed;
    for (auto &Old : Before.Packages) {
      // One new package is enough to displace all old ones of its kind. If the update brings a
      // single forms package, two old forms packages go and the strings stay. A device path
      // package stays too, unless the update brings its own.
      bool Replaced = std::any_of(New.begin(), New.end(), [&](const std::vector<UINT8> &P) {
        UINT8 Type = HeaderOf(P).Type();
        return HeaderOf(Old).Type() == Type &&
               (Type != EFI_HII_PACKAGE_TYPE_GUID || SameGuidPtr(GuidOf(Old), GuidOf(P)));
      });
      (Replaced ? Removed : Kept).push_back(Old);
    }
    for (const auto &P : Removed) {
      S->Notify(Before, P, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    }
    // Looked up again because the listeners just called may have changed Lists.
    PACKAGE_LIST_ENTRY *Entry = S->Find(Handle);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;  // a listener removed it
    }
    Entry->Packages = std::move(Kept);
    // Kept packages come first and the new ones follow, so a replaced package does not keep its
    // old position.
    Entry->Packages.insert(Entry->Packages.end(), New.begin(), New.end());
    S->Changed(*Entry);
    // The loop reads New, which is local, so a listener that changes the entry does not disturb
    // it. The entry is looked up before each package in case it has been removed meanwhile.
    for (const auto &P : New) {
      if (PACKAGE_LIST_ENTRY *Still = S->Find(Handle)) {
        S->Notify(*Still, P, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
      }
    }
    return EFI_SUCCESS;
  });
}

// Answers in the usual two calls: the first with length 0 learns the size, the second fetches the
// handles. The length is in bytes, not in handles.
EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                   const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                   EFI_HII_HANDLE *Handle) {
  return Guarded("HiiDatabase.ListPackageLists", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    // A null Handle is accepted only with length 0. The last condition demands a GUID for the GUID
    // package type and forbids one for any other type.
    if (S == nullptr || HandleBufferLength == nullptr ||
        (*HandleBufferLength > 0 && Handle == nullptr) ||
        (PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HII_HANDLE> Found;
    for (const auto &Entry : S->Lists) {
      // The test for all types comes first, so that a list without a single package is listed too.
      if (PackageType == EFI_HII_PACKAGE_TYPE_ALL ||
          std::any_of(Entry.Packages.begin(), Entry.Packages.end(),
                      [&](auto &P) { return Matches(P, PackageType, PackageGuid); })) {
        Found.push_back(Entry.Handle);
      }
    }
    // Returned before the length is written, so the caller's value is left alone when nothing
    // matches.
    if (Found.empty()) {
      return EFI_NOT_FOUND;
    }
    // The size is written back on success as well as on failure. With 8-byte handles, three
    // matches need 24 bytes: a buffer of 16 gets EFI_BUFFER_TOO_SMALL and the length 24.
    UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
    UINTN Room = *HandleBufferLength;
    *HandleBufferLength = Needed;
    if (Room < Needed) {
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Handle, Found.data(), Needed);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                     UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  return Guarded("HiiDatabase.ExportPackageLists", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr || BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<UINT8> All;
    // A null handle means all lists. They are placed one after another, each with its own header
    // and end package, so a reader steps from one to the next by the length in the header.
    if (Handle != nullptr) {
      PACKAGE_LIST_ENTRY *Entry = S->Find(Handle);
      if (Entry == nullptr) {
        return EFI_NOT_FOUND;
      }
      All = Export(*Entry);
    } else {
      for (const auto &Entry : S->Lists) {
        std::vector<UINT8> One = Export(Entry);
        All.insert(All.end(), One.begin(), One.end());
      }
    }
    // The caller's size is saved before it is overwritten with the size needed, which is reported
    // whether or not the buffer is large enough.
    UINTN Room = *BufferSize;
    *BufferSize = All.size();
    if (Room < All.size()) {
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, All.data(), All.size());
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                        const EFI_GUID *PackageGuid,
                                        EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                        EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                        EFI_HANDLE *NotifyHandle) {
  return Guarded("HiiDatabase.RegisterPackageNotify", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    // Exactly one notification type is accepted. Notify compares types for equality, so a
    // registration combining several bits would match none of them.
    bool OneType = NotifyType == EFI_HII_DATABASE_NOTIFY_NEW_PACK ||
                   NotifyType == EFI_HII_DATABASE_NOTIFY_REMOVE_PACK ||
                   NotifyType == EFI_HII_DATABASE_NOTIFY_EXPORT_PACK ||
                   NotifyType == EFI_HII_DATABASE_NOTIFY_ADD_PACK;
    if (S == nullptr || PackageNotifyFn == nullptr || NotifyHandle == nullptr || !OneType ||
        (PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    NOTIFY_ENTRY Entry;
    // A tagged counter value serves as the key. It is only compared in UnregisterPackageNotify and
    // names no handle in the firmware's own handle database.
    Entry.Key = reinterpret_cast<EFI_HANDLE>(HII_NOTIFY_TAG | S->NextNotify++);
    Entry.PackageType = PackageType;
    if (PackageGuid != nullptr) {
      // The GUID is copied, so the caller's own need not outlive this call. For the other package
      // types the field stays empty, and Notify passes a null filter to Matches.
      Entry.PackageGuid = *PackageGuid;
    }
    Entry.Function = PackageNotifyFn;
    Entry.NotifyType = NotifyType;
    S->Notifications.push_back(Entry);
    *NotifyHandle = Entry.Key;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                          EFI_HANDLE NotificationHandle) {
  return Guarded("HiiDatabase.UnregisterPackageNotify", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    if (S == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Keys come from a counter, so the number removed tells whether the registration was still
    // there. Unregistering a second time gives EFI_NOT_FOUND.
    size_t Removed = std::erase_if(
        S->Notifications, [&](const NOTIFY_ENTRY &E) { return E.Key == NotificationHandle; });
    return Removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
  });
}

// No keyboard layout package is known to this platform.
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This,
                                      UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer) {
  ServiceCall Call("HiiDatabase.FindKeyboardLayouts");
  return This == nullptr || KeyGuidBufferLength == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                    UINT16 *KeyboardLayoutLength,
                                    EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout) {
  ServiceCall Call("HiiDatabase.GetKeyboardLayout");
  return This == nullptr || KeyboardLayoutLength == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This,
                                    const EFI_GUID *KeyGuid) {
  ServiceCall Call("HiiDatabase.SetKeyboardLayout");
  return This == nullptr || KeyGuid == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This,
                                       EFI_HII_HANDLE PackageListHandle, EFI_HANDLE *DriverHandle) {
  return Guarded("HiiDatabase.GetPackageListHandle", [&]() -> EFI_STATUS {
    HII_STATE *S = StateOf(This);
    // A bad This and an unknown list handle both end as a null Entry, and so both give
    // EFI_INVALID_PARAMETER here, where the other members answer EFI_NOT_FOUND for an unknown
    // handle.
    PACKAGE_LIST_ENTRY *Entry = S == nullptr ? nullptr : S->Find(PackageListHandle);
    if (Entry == nullptr || DriverHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *DriverHandle = Entry->DriverHandle;
    // Success does not promise a driver: the handle handed back is null for a list registered
    // without one.
    return EFI_SUCCESS;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// The state's database side
// ---------------------------------------------------------------------------
PACKAGE_LIST_ENTRY *HII_STATE::Find(EFI_HII_HANDLE Handle) {
  // Null is refused outright; ExportPackageLists gives it a meaning of its own, all lists, before
  // it gets here. The pointer returned leads into Lists, so callers that run listeners look the
  // entry up again afterwards.
  if (Handle == nullptr) {
    return nullptr;
  }
  for (auto &Entry : Lists) {
    if (Entry.Handle == Handle) {
      return &Entry;
    }
  }
  return nullptr;
}

// Cuts a caller's package list into separate copies and checks each on the way. Packages may
// already hold some of them when an error is returned, so callers pass a local vector and drop it
// on failure.
EFI_STATUS HII_STATE::ReadPackageList(const EFI_HII_PACKAGE_LIST_HEADER *List,
                                      std::vector<std::vector<UINT8>> &Packages) {
  UINT32 Length = 0;
  // Copied bytewise because the caller's list need not be aligned.
  std::memcpy(&Length, &List->PackageLength, sizeof(Length));
  // The smallest list is a header and an end package, 20 + 4 = 24 bytes.
  if (Length < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER) ||
      Length > PACKAGE_LIST_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(List);
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // At never passes Length, because each Size is checked against what is left, so the unsigned
  // subtraction does not wrap. With Length 34, a 10-byte package at 20 moves At to 30, and the 4
  // bytes left hold the end package.
  while (Length - At >= sizeof(EFI_HII_PACKAGE_HEADER)) {
    EFI_HII_PACKAGE_HEADER Header;
    std::memcpy(&Header, Bytes + At, sizeof(Header));
    UINT32 Size = Header.Length();
    // A size below the header's own, 0 included, would keep the loop from advancing; one larger
    // than the rest would read past the list.
    if (Size < sizeof(Header) || Size > Length - At) {
      return EFI_INVALID_PARAMETER;
    }
    // The end package finishes the list and is not stored; Export writes a fresh one. Bytes
    // between it and the stated length are ignored.
    if (Header.Type() == EFI_HII_PACKAGE_END) {
      return EFI_SUCCESS;
    }
    std::vector<UINT8> Package(Bytes + At, Bytes + At + Size);
    // Filled only because the parser needs somewhere to write. The parse serves as a check here,
    // and both the strings and the reason are dropped.
    STRING_PACKAGE Strings;
    std::string Why;
    // Strings and forms have to be readable from end to end, and a GUID package has to hold its
    // GUID, which GuidOf reads without a check of its own. Other types are stored as they are.
    if ((Header.Type() == EFI_HII_PACKAGE_STRINGS &&
         !ParseStringPackage(Package.data(), Package.size(), Strings, Why)) ||
        (Header.Type() == EFI_HII_PACKAGE_FORMS &&
         !ForEachOpcode(Package, [](const UINT8 *, size_t) { return true; })) ||
        (Header.Type() == EFI_HII_PACKAGE_TYPE_GUID && Size < sizeof(EFI_HII_GUID_PACKAGE_HDR))) {
      return EFI_INVALID_PARAMETER;
    }
    Packages.push_back(std::move(Package));
    At += Size;
  }
  return EFI_INVALID_PARAMETER;  // no end package inside the list's length
}

void HII_STATE::Notify(const PACKAGE_LIST_ENTRY &Entry, const std::vector<UINT8> &Package,
                       EFI_HII_DATABASE_NOTIFY_TYPE Type) {
  std::vector<NOTIFY_ENTRY> Listeners = Notifications;  // a listener may unregister
  for (const NOTIFY_ENTRY &N : Listeners) {
    // Null when the registration has no GUID; Matches looks at it only for the GUID package type.
    const EFI_GUID *Guid = N.PackageGuid ? &*N.PackageGuid : nullptr;
    if (N.NotifyType != Type || !Matches(Package, N.PackageType, Guid)) {
      continue;
    }
    EFI_HII_PACKAGE_HEADER Header = HeaderOf(Package);
    (void)N.Function(Header.Type(), GuidOf(Package),
                     reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Package.data()), Entry.Handle,
                     Type);
  }
}

void HII_STATE::Changed(PACKAGE_LIST_ENTRY &Entry) {
  // The state's counter moves first and the entry takes its new value, so each change gets a
  // higher number than the one before: with the counter at 7, both become 8.
  Entry.Generation = ++Generation;
}

// Empty for a null handle, and also when DevicePathBytes is given a null or broken path. AccessFor
// and NewPackageList both read an empty result as having no device path.
std::vector<UINT8> HII_STATE::DevicePathOf(EFI_HANDLE Handle) const {
  if (Handle == nullptr) {
    return {};
  }
  return DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
      Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID)));
}

void FillDatabase(EFI_HII_DATABASE_PROTOCOL &P) {
  // Filled by position, so the entries have to stay in the order in which the protocol structure
  // declares its members.
  P = {NewPackageList,     RemovePackageList,     UpdatePackageList,       ListPackageLists,
       ExportPackageLists, RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
       GetKeyboardLayout,  SetKeyboardLayout,     GetPackageListHandle};
}

}  // namespace platform::hii
