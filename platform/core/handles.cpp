// The handle and protocol database: installing, removing and finding protocol interfaces.
#include <cstdarg>
#include <cstring>

#include "platform/core/core.h"

namespace platform {

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------
HANDLE_ENTRY *Core::FindHandle(EFI_HANDLE Handle) {
  // The handle is a lookup key and is not dereferenced, so a destroyed or foreign handle gives
  // null.
  auto Found = Handles.find(reinterpret_cast<uintptr_t>(Handle));
  return Found == Handles.end() ? nullptr : &Found->second;
}

const HANDLE_ENTRY *Core::FindHandle(EFI_HANDLE Handle) const {
  auto Found = Handles.find(reinterpret_cast<uintptr_t>(Handle));
  return Found == Handles.end() ? nullptr : &Found->second;
}

// InstallProtocol refuses a second interface with the same GUID on a handle, so the first match is
// the only one. The pointer leads into Entry.Protocols; do not keep it across an install or
// uninstall.
PROTOCOL_ENTRY *Core::FindProtocol(HANDLE_ENTRY &Entry, const EFI_GUID &Guid) {
  for (auto &Protocol : Entry.Protocols) {
    if (SameGuid(Protocol.Guid, Guid)) {
      return &Protocol;
    }
  }
  return nullptr;
}

PROTOCOL_ENTRY *Core::FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  HANDLE_ENTRY *Entry = FindHandle(Handle);
  return Entry == nullptr ? nullptr : FindProtocol(*Entry, Guid);
}

// ---------------------------------------------------------------------------
// Device paths
// ---------------------------------------------------------------------------
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length is stored low byte first and counts the four header bytes: 0x2C, 0x01 is 300.
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

// True for both kinds of end node, the one that separates two instances and the one that closes
// the whole path.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE;
}

bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The caller must have ruled out a bad node: with a length of 0 this returns the same node again.
const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                            NodeLength(Node));
}

// A node shorter than its header would loop forever; such a path ends there.
static bool BadNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// Bytes of the first instance without its end node. Nodes of 12 and 8 bytes followed by an end
// node give 20, and a path that is just an end node gives 0.
UINTN InstanceSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  for (const auto *Node = Path; !IsEndNode(Node) && !BadNode(Node); Node = NextNode(Node)) {
    Size += NodeLength(Node);
  }
  return Size;
}

// Bytes of the whole path, counting instance separators and the closing node, so 12 + 8 + 4 = 24.
// At a bad node the count stops in front of it.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  const auto *Node = Path;
  for (; !IsEndEntire(Node) && !BadNode(Node); Node = NextNode(Node)) {
    Size += NodeLength(Node);
  }
  return Size + (BadNode(Node) ? 0 : NodeLength(Node));
}

// Builds a complete path of one file node and the closing end node. A name of two characters takes
// 4 + 3 * 2 = 10 bytes for the node and 14 in all.
std::vector<UINT8> FilePathNode(std::u16string_view Path) {
  UINTN NodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (Path.size() + 1) * sizeof(CHAR16);
  // The zero fill also supplies the terminating null character, which the copy below leaves out.
  std::vector<UINT8> Bytes(NodeSize + END_DEVICE_PATH_LENGTH, 0);
  Bytes[0] = MEDIA_DEVICE_PATH;
  Bytes[1] = MEDIA_FILEPATH_DP;
  // The stored length covers the file node but not the end node after it. It has 16 bits, so the
  // path must be short enough for NodeSize to fit.
  Bytes[2] = static_cast<UINT8>(NodeSize & 0xFF);
  Bytes[3] = static_cast<UINT8>(NodeSize >> 8);
  std::memcpy(Bytes.data() + 4, Path.data(), Path.size() * sizeof(CHAR16));
  UINT8 *End = Bytes.data() + NodeSize;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = END_DEVICE_PATH_LENGTH;
  End[3] = 0;
  return Bytes;
}

// ---------------------------------------------------------------------------
// Installing and removing
// ---------------------------------------------------------------------------
void Core::RecordInstall(const void *Caller, EFI_HANDLE Handle, const EFI_GUID &Guid) {
  // The installer is identified by the code address that made the call. If that address belongs to
  // no known image, nothing is recorded.
  EFI_HANDLE ImageHandle = ImageContaining(Caller);
  if (IMAGE_ENTRY *Image = FindImage(ImageHandle)) {
    Image->Record.Installed.push_back({Handle, Guid, false});
  }
}

// Entries are marked and not erased, so an image's record still shows what it once installed. All
// images are searched, because the one that uninstalls need not be the one that installed.
void Core::RecordUninstall(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  for (auto &Image : Images) {
    for (auto &Installed : Image->Record.Installed) {
      if (Installed.Handle == Handle && SameGuid(Installed.Guid, Guid)) {
        Installed.Removed = true;
      }
    }
  }
}

EFI_STATUS Core::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface,
                                 const void *Caller) {
  if (Handle == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HANDLE_ENTRY *Entry = nullptr;
  if (*Handle != nullptr) {
    Entry = FindHandle(*Handle);
    if (Entry == nullptr || FindProtocol(*Entry, *Guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    uintptr_t Value = HandleValues.Take();
    Entry = &Handles[Value];
    Entry->Handle = reinterpret_cast<EFI_HANDLE>(Value);
  }
  Entry->Protocols.push_back({*Guid, Interface, {}, NextInstall++});
  GuidStore.insert(*Guid);
  *Handle = Entry->Handle;
  RecordInstall(Caller, *Handle, *Guid);
  NotifyInstall(*Guid, *Handle);
  return EFI_SUCCESS;
}

void Core::RemoveHandleIfEmpty(EFI_HANDLE Handle) {
  HANDLE_ENTRY *Entry = FindHandle(Handle);
  if (Entry == nullptr || !Entry->Protocols.empty()) {
    return;
  }
  std::string Dead = Describe(Handle);
  Handles.erase(reinterpret_cast<uintptr_t>(Handle));
  HandleValues.Give(reinterpret_cast<uintptr_t>(Handle), Options.RecycleValues);
  // Open records naming the dead handle would hand it to a later Stop; a driver that
  // destroys a handle before closing what it opened for it leaves them behind. Casual
  // opens owe no close and just go.
  for (auto &[Value, Other] : Handles) {
    for (auto &Protocol : Other.Protocols) {
      for (auto It = Protocol.Opens.begin(); It != Protocol.Opens.end();) {
        if (It->Agent == Handle || It->Controller == Handle) {
          if (!IsCasualOpen(It->Attributes)) {
            Fault(Dead + " was destroyed while still named in an open of " +
                  GuidName(Protocol.Guid) + " on " + Describe(Other.Handle));
          }
          It = Protocol.Opens.erase(It);
        } else {
          ++It;
        }
      }
    }
  }
}

// Clears the way for removing or replacing an interface. It disconnects the drivers that hold it,
// drops casual opens, and refuses if any other open is left. The interface itself stays installed;
// that step is the caller's.
EFI_STATUS Core::ReleaseInterface(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  // Each agent is asked once. A driver that does not let go is skipped in the next round, so the
  // loop ends.
  std::set<EFI_HANDLE> Tried;
  bool Disconnected = false;
  for (;;) {
    // Looked up anew in each round, because disconnecting runs driver code that can change the
    // list of opens or remove the interface altogether.
    PROTOCOL_ENTRY *Protocol = FindProtocol(Handle, Guid);
    if (Protocol == nullptr || Protocol->Interface != Interface) {
      return EFI_NOT_FOUND;
    }
    EFI_HANDLE Agent = nullptr;
    for (const auto &Open : Protocol->Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Tried.count(Open.Agent) == 0) {
        Agent = Open.Agent;
        break;
      }
    }
    if (Agent == nullptr) {
      break;
    }
    Tried.insert(Agent);
    Disconnected = true;
    (void)DisconnectController(Handle, Agent, nullptr);
  }
  // No driver code has run since the last lookup in the loop found this interface, so the result
  // is not null.
  PROTOCOL_ENTRY *Protocol = FindProtocol(Handle, Guid);
  bool Held = false;
  for (auto It = Protocol->Opens.begin(); It != Protocol->Opens.end();) {
    // Casual opens are dropped even when another open then makes the call fail.
    if (IsCasualOpen(It->Attributes)) {
      It = Protocol->Opens.erase(It);
    } else {
      Held = true;
      ++It;
    }
  }
  if (Held) {
    // Put back what was taken down on the way.
    if (Disconnected) {
      (void)ConnectController(Handle, nullptr, nullptr, true);
    }
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Takes one interface off a handle. KeepEmptyHandle leaves the handle in place after its last
// protocol is gone, which UninstallPairs needs in order to put interfaces back on it.
EFI_STATUS Core::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface,
                                   bool KeepEmptyHandle) {
  if (Guid == nullptr || FindHandle(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_ENTRY *Protocol = FindProtocol(Handle, *Guid);
  if (Protocol == nullptr || Protocol->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = ReleaseInterface(Handle, *Guid, Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Disconnecting drivers may have changed the protocol list, so the position is searched for
  // again and not carried over from above.
  HANDLE_ENTRY *Entry = FindHandle(Handle);
  for (auto It = Entry->Protocols.begin(); It != Entry->Protocols.end(); ++It) {
    if (SameGuid(It->Guid, *Guid)) {
      Entry->Protocols.erase(It);
      break;
    }
  }
  // Otherwise a registration would still list the handle for an interface that no longer exists.
  ForgetPendingNotify(*Guid, Handle);
  RecordUninstall(Handle, *Guid);
  if (!KeepEmptyHandle) {
    RemoveHandleIfEmpty(Handle);
  }
  return EFI_SUCCESS;
}

// Swaps the interface pointer while the GUID stays on the handle. Drivers are taken off the old
// interface first, and if one holds on, the old interface stays in place.
EFI_STATUS Core::ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Old, void *New) {
  if (Guid == nullptr || FindHandle(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_ENTRY *Protocol = FindProtocol(Handle, *Guid);
  if (Protocol == nullptr || Protocol->Interface != Old) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = ReleaseInterface(Handle, *Guid, Old);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The new interface counts as installed now (it goes to the end of searches).
  PROTOCOL_ENTRY *Replaced = FindProtocol(Handle, *Guid);
  // Done before the notification, so that notify functions already find the new interface.
  Replaced->Interface = New;
  Replaced->Installed = NextInstall++;
  NotifyInstall(*Guid, Handle);
  // Drivers that were taken off the old interface get their chance at the new one.
  (void)ConnectController(Handle, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Protocol notifications
// ---------------------------------------------------------------------------
void Core::NotifyInstall(const EFI_GUID &Guid, EFI_HANDLE Handle) {
  // Works in two passes, because SignalEvent may run notify functions that add or drop
  // registrations while the list would be walked. An event closed by an earlier function is simply
  // refused by SignalEvent.
  std::vector<EFI_EVENT> ToSignal;
  for (auto &Registration : Registrations) {
    if (SameGuid(Registration.Guid, Guid)) {
      Registration.Pending.push_back(Handle);
      ToSignal.push_back(Registration.Event);
    }
  }
  for (EFI_EVENT Event : ToSignal) {
    (void)SignalEvent(Event);
  }
}

// LocateHandles skips handles that lack the protocol, but one that is uninstalled and installed
// again would stand in Pending twice without this.
void Core::ForgetPendingNotify(const EFI_GUID &Guid, EFI_HANDLE Handle) {
  for (auto &Registration : Registrations) {
    if (SameGuid(Registration.Guid, Guid)) {
      std::erase(Registration.Pending, Handle);
    }
  }
}

void Core::DropRegistrationsOf(EFI_EVENT Event) {
  std::erase_if(Registrations, [&](const NOTIFY_REGISTRATION &R) {
    if (R.Event != Event) {
      return false;
    }
    RegistrationValues.Give(reinterpret_cast<uintptr_t>(R.Key), Options.RecycleValues);
    return true;
  });
}

EFI_STATUS Core::RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Event,
                                        void **Registration) {
  if (Guid == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Event == nullptr) {
    // A null event cancels the registration named by *Registration.
    auto Before = Registrations.size();
    std::erase_if(Registrations, [&](const NOTIFY_REGISTRATION &R) {
      if (R.Key != *Registration) {
        return false;
      }
      RegistrationValues.Give(reinterpret_cast<uintptr_t>(R.Key), Options.RecycleValues);
      return true;
    });
    return Registrations.size() != Before ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (FindEvent(Event) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NOTIFY_REGISTRATION R;
  R.Key = reinterpret_cast<void *>(RegistrationValues.Take());
  R.Guid = *Guid;
  R.Event = Event;
  Registrations.push_back(R);
  *Registration = R.Key;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Finding
// ---------------------------------------------------------------------------
EFI_STATUS Core::LocateHandles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key,
                               std::vector<EFI_HANDLE> &Out, bool Consume) {
  // Out is emptied even if the call then fails. Consume matters for ByRegisterNotify alone, where
  // it decides whether the reported handle leaves the queue.
  Out.clear();
  switch (Type) {
    case AllHandles:
      for (const auto &[Value, Entry] : Handles) {
        Out.push_back(Entry.Handle);
      }
      break;
    case ByProtocol: {
      if (Guid == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // In the order the interfaces were installed, as a search through one protocol's list.
      std::vector<std::pair<UINT64, EFI_HANDLE>> Found;
      for (auto &[Value, Entry] : Handles) {
        if (PROTOCOL_ENTRY *Protocol = FindProtocol(Entry, *Guid)) {
          Found.push_back({Protocol->Installed, Entry.Handle});
        }
      }
      // Install numbers are unique, so they alone decide the order: interfaces numbered 7 and 3
      // come out as 3, then 7.
      std::sort(Found.begin(), Found.end());
      for (const auto &[Order, Handle] : Found) {
        Out.push_back(Handle);
      }
      break;
    }
    case ByRegisterNotify: {
      NOTIFY_REGISTRATION *Found = nullptr;
      for (auto &Registration : Registrations) {
        if (Registration.Key == Key) {
          Found = &Registration;
        }
      }
      // An unknown key is a bad parameter, whereas a known one with nothing pending ends in
      // EFI_NOT_FOUND.
      if (Key == nullptr || Found == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // One new handle per call, each reported once.
      while (!Found->Pending.empty()) {
        EFI_HANDLE Next = Found->Pending.front();
        if (FindProtocol(Next, Found->Guid) != nullptr) {
          Out.push_back(Next);
          // Without Consume the handle stays at the front, so a caller can look first and take it
          // once it has room for the result.
          if (Consume) {
            Found->Pending.pop_front();
          }
          break;
        }
        // Handles that have lost the protocol are dropped for good, even when Consume is false.
        Found->Pending.pop_front();
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Core::LocateProtocol(const EFI_GUID *Guid, void *Registration, void **Interface) {
  if (Guid == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  // Without a registration the oldest interface wins, the same one that a ByProtocol search lists
  // first.
  if (Registration == nullptr) {
    PROTOCOL_ENTRY *First = nullptr;
    for (auto &[Value, Entry] : Handles) {
      PROTOCOL_ENTRY *Protocol = FindProtocol(Entry, *Guid);
      if (Protocol != nullptr && (First == nullptr || Protocol->Installed < First->Installed)) {
        First = Protocol;
      }
    }
    if (First == nullptr) {
      return EFI_NOT_FOUND;
    }
    *Interface = First->Interface;
    return EFI_SUCCESS;
  }
  for (auto &R : Registrations) {
    if (R.Key != Registration) {
      continue;
    }
    // With a registration, handles are taken off its queue until one carries the protocol. Each
    // call thus moves on to a later installation, and handles passed over are not offered again.
    while (!R.Pending.empty()) {
      EFI_HANDLE Next = R.Pending.front();
      R.Pending.pop_front();
      if (PROTOCOL_ENTRY *Protocol = FindProtocol(Next, *Guid)) {
        *Interface = Protocol->Interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  Fault("LocateProtocol with an unknown registration key");
  return EFI_NOT_FOUND;
}

// Finds the handle with the protocol whose device path covers most of the given one. On success
// Path moves past the covered part; on failure neither Path nor Device is changed.
EFI_STATUS Core::LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path,
                                  EFI_HANDLE *Device) {
  if (Guid == nullptr || Path == nullptr || *Path == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(*Path);
  // Just the first instance of a path takes part in the comparison, without its end node.
  UINTN SourceSize = InstanceSize(*Path);
  EFI_HANDLE Best = nullptr;
  UINTN BestSize = 0;
  bool Found = false;
  for (auto &[Value, Entry] : Handles) {
    if (FindProtocol(Entry, *Guid) == nullptr) {
      continue;
    }
    PROTOCOL_ENTRY *DevicePath = FindProtocol(Entry, EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (DevicePath == nullptr || DevicePath->Interface == nullptr) {
      continue;
    }
    const auto *Candidate = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(DevicePath->Interface);
    UINTN Size = InstanceSize(Candidate);
    // The handle's path must be a whole-node prefix of the one asked for; the longest wins.
    if (Size <= SourceSize && std::memcmp(Source, Candidate, Size) == 0 &&
        (!Found || Size > BestSize)) {
      // For a path with nodes of 12 and 8 bytes, a handle at 12 is replaced by one at 20, and Path
      // then points at the end node. Found is kept apart from BestSize because a bare end node
      // matches with size 0.
      Best = Entry.Handle;
      BestSize = Size;
      Found = true;
    }
  }
  if (!Found) {
    return EFI_NOT_FOUND;
  }
  *Device = Best;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Source) + BestSize);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The boot services
// ---------------------------------------------------------------------------
namespace {

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  // Has to be read in the service function itself. Inside the lambda it would give an address in
  // the code that calls the lambda, and the installation would not be credited to the calling
  // image.
  const void *Caller = __builtin_return_address(0);
  return BootService("InstallProtocolInterface", [&](Core &C) {
    if (InterfaceType != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    return C.InstallProtocol(Handle, Protocol, Interface, Caller);
  });
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             VOID *OldInterface, VOID *NewInterface) {
  return BootService("ReinstallProtocolInterface", [&](Core &C) {
    return C.ReinstallProtocol(Handle, Protocol, OldInterface, NewInterface);
  });
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             VOID *Interface) {
  return BootService("UninstallProtocolInterface",
                     [&](Core &C) { return C.UninstallProtocol(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  return BootService("HandleProtocol", [&](Core &C) {
    // Opened in the name of the platform image and without a controller, since this service is
    // told neither.
    return C.OpenProtocol(Handle, Protocol, Interface, C.PlatformImage, nullptr,
                          EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  });
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                         VOID **Registration) {
  return BootService("RegisterProtocolNotify", [&](Core &C) {
    return C.RegisterProtocolNotify(Protocol, Event, Registration);
  });
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                               VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  return BootService("LocateHandle", [&](Core &C) {
    if (BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> Found;
    // Looks without consuming, so that a caller whose buffer proves too small does not lose a
    // pending handle.
    EFI_STATUS Status = C.LocateHandles(SearchType, Protocol, SearchKey, Found, false);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_NOT_FOUND) {
        *BufferSize = 0;
      }
      return Status;
    }
    UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
    // Checked before the null test, so a null buffer with size 0 serves to ask for the size. With
    // 8-byte handles, three matches need 24 bytes.
    if (*BufferSize < Needed) {
      *BufferSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Delivery is certain now, so the pending handle is taken off the queue. The repeated search
    // puts the same handle into Found.
    if (SearchType == ByRegisterNotify) {
      (void)C.LocateHandles(SearchType, Protocol, SearchKey, Found, true);
    }
    std::memcpy(Buffer, Found.data(), Needed);
    *BufferSize = Needed;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device) {
  return BootService("LocateDevicePath",
                     [&](Core &C) { return C.LocateDevicePath(Protocol, DevicePath, Device); });
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                     UINTN *ProtocolBufferCount) {
  const void *Caller = __builtin_return_address(0);
  return BootService("ProtocolsPerHandle", [&](Core &C) {
    HANDLE_ENTRY *Entry = C.FindHandle(Handle);
    if (Entry == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Count = Entry->Protocols.size();
    void *Buffer = nullptr;
    // The pool memory is booked to the calling image, which is expected to free the array.
    EFI_STATUS Status = C.AllocatePool(EfiBootServicesData, Count * sizeof(EFI_GUID *), &Buffer,
                                       C.ImageContaining(Caller));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    auto **Guids = static_cast<EFI_GUID **>(Buffer);
    for (UINTN I = 0; I < Count; ++I) {
      // Points at the stored copies and not into Entry.Protocols, whose elements can move when
      // protocols come and go. The lookup succeeds because InstallProtocol stores each GUID.
      Guids[I] = const_cast<EFI_GUID *>(&*C.GuidStore.find(Entry->Protocols[I].Guid));
    }
    *ProtocolBuffer = Guids;
    *ProtocolBufferCount = Count;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  const void *Caller = __builtin_return_address(0);
  return BootService("LocateHandleBuffer", [&](Core &C) {
    if (NoHandles == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *NoHandles = 0;
    *Buffer = nullptr;
    std::vector<EFI_HANDLE> Found;
    // Looks without consuming, so that a failed allocation below leaves the pending handle in its
    // queue.
    EFI_STATUS Status = C.LocateHandles(SearchType, Protocol, SearchKey, Found, false);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    void *Memory = nullptr;
    Status = C.AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory,
                            C.ImageContaining(Caller));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (SearchType == ByRegisterNotify) {
      (void)C.LocateHandles(SearchType, Protocol, SearchKey, Found, true);
    }
    std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
    *NoHandles = Found.size();
    *Buffer = static_cast<EFI_HANDLE *>(Memory);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return BootService("LocateProtocol",
                     [&](Core &C) { return C.LocateProtocol(Protocol, Registration, Interface); });
}

// One GUID and interface from the argument list of the two services for several protocols.
struct PAIR {
  const EFI_GUID *Guid;
  void *Interface;
};

// Reads pairs up to a null GUID, which the caller must supply as the end mark. A null interface is
// allowed, because only the GUID position is tested. After this the caller may do nothing with
// Args but end it.
std::vector<PAIR> TakePairs(va_list Args) {
  std::vector<PAIR> Pairs;
  for (;;) {
    const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    void *Interface = va_arg(Args, void *);
    Pairs.push_back({Guid, Interface});
  }
  return Pairs;
}

// Installs all pairs or none. The first failure takes back what was installed before it and
// returns that failure's status.
EFI_STATUS InstallPairs(Core &C, EFI_HANDLE *Handle, const std::vector<PAIR> &Pairs,
                        const void *Caller) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Notifications of the new interfaces run once the whole set is in place.
  EFI_TPL Old = C.RaiseTpl(std::max(C.Tpl, TPL_NOTIFY));
  // If the handle was created here, undoing the installs destroys it again, so the caller's
  // variable must go back to what it held.
  EFI_HANDLE Original = *Handle;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Done = 0;
  for (; Done < Pairs.size(); ++Done) {
    const PAIR &Pair = Pairs[Done];
    // A device path may exist only once. LocateDevicePath stops at an end node exactly when some
    // handle already has the whole path; a handle with just the first part leaves nodes over and
    // does no harm.
    if (SameGuid(*Pair.Guid, EFI_DEVICE_PATH_PROTOCOL_GUID) && Pair.Interface != nullptr) {
      auto *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pair.Interface);
      EFI_HANDLE Existing = nullptr;
      if (!EFI_ERROR(C.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, &Existing)) &&
          IsEndNode(Remaining)) {
        Status = EFI_ALREADY_STARTED;
        break;
      }
    }
    Status = C.InstallProtocol(Handle, Pair.Guid, Pair.Interface, Caller);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    // Done is the index of the pair that failed, so the pairs before it are removed, last one
    // first: a failure at 2 removes 1, then 0.
    while (Done-- > 0) {
      (void)C.UninstallProtocol(*Handle, Pairs[Done].Guid, Pairs[Done].Interface);
    }
    *Handle = Original;
  }
  // Notify functions that were held back run here, after the set is complete or has been taken
  // back.
  C.RestoreTpl(Old);
  return Status;
}

// Removes all pairs or none. Any failure is reported as EFI_INVALID_PARAMETER, whatever the single
// removal answered.
EFI_STATUS UninstallPairs(Core &C, EFI_HANDLE Handle, const std::vector<PAIR> &Pairs) {
  if (C.FindHandle(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole list is checked before anything is removed, so a wrong pair does not cost any driver
  // its connection.
  for (const PAIR &Pair : Pairs) {
    PROTOCOL_ENTRY *Protocol = C.FindProtocol(Handle, *Pair.Guid);
    if (Protocol == nullptr || Protocol->Interface != Pair.Interface) {
      return EFI_INVALID_PARAMETER;
    }
  }
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    // Keeps the handle alive even when its last protocol goes, so that a later failure can still
    // put the interfaces back on the same handle.
    Status = C.UninstallProtocol(Handle, Pairs[Done].Guid, Pairs[Done].Interface, true);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    while (Done-- > 0) {
      // InstallProtocol writes through its handle argument, so it gets a copy.
      EFI_HANDLE Same = Handle;
      (void)C.InstallProtocol(&Same, Pairs[Done].Guid, Pairs[Done].Interface, nullptr);
    }
    return EFI_INVALID_PARAMETER;
  }
  // The empty handle was kept during the loop and is cleared away now that nothing can fail any
  // more.
  C.RemoveHandleIfEmpty(Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  const void *Caller = __builtin_return_address(0);
  va_list Args;
  va_start(Args, Handle);
  std::vector<PAIR> Pairs;
  // va_start and va_end must stand in the same function, so the lambda reads Args by reference.
  // va_end is then reached even if the service is refused and the lambda does not run.
  EFI_STATUS Status = BootService("InstallMultipleProtocolInterfaces", [&](Core &C) {
    Pairs = TakePairs(Args);
    return InstallPairs(C, Handle, Pairs, Caller);
  });
  va_end(Args);
  return Status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  va_list Args;
  va_start(Args, Handle);
  std::vector<PAIR> Pairs;
  EFI_STATUS Status = BootService("UninstallMultipleProtocolInterfaces", [&](Core &C) {
    Pairs = TakePairs(Args);
    return UninstallPairs(C, Handle, Pairs);
  });
  va_end(Args);
  return Status;
}

}  // namespace

void FillHandleServices(EFI_BOOT_SERVICES &Bs) {
  Bs.InstallProtocolInterface = InstallProtocolInterface;
  Bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = UninstallProtocolInterface;
  Bs.HandleProtocol = HandleProtocol;
  Bs.RegisterProtocolNotify = RegisterProtocolNotify;
  Bs.LocateHandle = LocateHandle;
  Bs.LocateDevicePath = LocateDevicePath;
  Bs.ProtocolsPerHandle = ProtocolsPerHandle;
  Bs.LocateHandleBuffer = LocateHandleBuffer;
  Bs.LocateProtocol = LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
}

// ---------------------------------------------------------------------------
// The C++ side
// ---------------------------------------------------------------------------
EFI_STATUS Firmware::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  // A null caller address is passed, because this call comes from the host side and not from a
  // service call.
  return Core_->InstallProtocol(Handle, &Guid, Interface, nullptr);
}

EFI_STATUS Firmware::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  return Core_->UninstallProtocol(Handle, &Guid, Interface);
}

// Null can mean an unknown handle, a missing protocol, or a protocol installed with a null
// interface. ProtocolsOn tells these apart.
void *Firmware::Protocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  PROTOCOL_ENTRY *Found = Core_->FindProtocol(Handle, Guid);
  return Found == nullptr ? nullptr : Found->Interface;
}

bool Firmware::IsHandle(EFI_HANDLE Handle) const {
  return Core_->FindHandle(Handle) != nullptr;
}

std::vector<EFI_HANDLE> Firmware::Handles() const {
  std::vector<EFI_HANDLE> Out;
  (void)Core_->LocateHandles(AllHandles, nullptr, nullptr, Out, false);
  return Out;
}

// Oldest installation first. The result is empty when no handle carries the protocol, as the
// status is dropped.
std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID &Guid) const {
  std::vector<EFI_HANDLE> Out;
  (void)Core_->LocateHandles(ByProtocol, &Guid, nullptr, Out, false);
  return Out;
}

std::vector<EFI_GUID> Firmware::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> Out;
  if (const HANDLE_ENTRY *Entry = Core_->FindHandle(Handle)) {
    for (const auto &Protocol : Entry->Protocols) {
      Out.push_back(Protocol.Guid);
    }
  }
  return Out;
}

// Returns copies, so the list stays usable while opens change, but it does not follow those
// changes.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Firmware::OpenInfo(EFI_HANDLE Handle,
                                                                    const EFI_GUID &Guid) const {
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Out;
  if (PROTOCOL_ENTRY *Protocol = Core_->FindProtocol(Handle, Guid)) {
    for (const auto &Open : Protocol->Opens) {
      Out.push_back({Open.Agent, Open.Controller, Open.Attributes, Open.OpenCount});
    }
  }
  return Out;
}

std::string Core::Describe(EFI_HANDLE Handle) const {
  char Text[48];
  uintptr_t Value = reinterpret_cast<uintptr_t>(Handle);
  // The top 16 bits tell handles made by InstallProtocol from other values. HANDLE_TAG | 0x70 is
  // printed as handle 7; anything else is printed as a pointer.
  if ((Value & 0xFFFF000000000000ULL) == HANDLE_TAG) {
    std::snprintf(Text, sizeof(Text), "handle %llu",
                  static_cast<unsigned long long>((Value & ~HANDLE_TAG) >> 4));
  } else {
    std::snprintf(Text, sizeof(Text), "handle %p", Handle);
  }
  std::string Out = Text;
  const HANDLE_ENTRY *Entry = FindHandle(Handle);
  // Handles that are already destroyed can be described too, which fault messages about stale
  // handles need.
  if (Entry == nullptr) {
    return Out + " (not a handle)";
  }
  Out += " [";
  for (size_t I = 0; I < Entry->Protocols.size(); ++I) {
    Out += (I ? ", " : "") + GuidName(Entry->Protocols[I].Guid);
  }
  return Out + "]";
}

std::string Firmware::Describe(EFI_HANDLE Handle) const {
  return Core_->Describe(Handle);
}

}  // namespace platform
