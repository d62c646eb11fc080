// The VLAN configuration protocol of a network controller, its VLAN children and the
// variable that keeps them.
#include "platform/net/vlan_config.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/guarded.h"
#include "platform/names.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "uefi/protocol/managed_network.h"

namespace platform {

namespace {

// With the non-volatile attribute the list survives a reset, so Restore can rebuild the VLANs from
// it. Without runtime access the variable is out of reach once boot services end.
constexpr UINT32 STORE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Bytes per stored VLAN: identifier low byte, identifier high byte, priority, and a zero that
// Restore does not read. Store writes this layout and Restore reads it, so the two must change
// together.
constexpr size_t STORED_VLAN_SIZE = 4;

}  // namespace

// Everything behind one controller's VLAN protocol. Vlans is the live list and the variable called
// Name is its stored copy; each change goes to the variable before it goes to Vlans, so a failed
// write leaves the live list as it was. Create and Destroy handle one child and touch neither
// list; their callers do that.
struct VlanConfig::State {
  struct VLAN {
    UINT16 Id = 0;
    UINT8 Priority = 0;
    EFI_HANDLE Handle = nullptr;
    // Null when the controller's options leave TCP4 out, so users must check it first.
    std::unique_ptr<Tcp4Service> Tcp4;
  };

  Nic &Card;
  Firmware &Fw;
  EFI_VLAN_CONFIG_PROTOCOL Protocol{};
  std::u16string Name;
  std::vector<VLAN> Vlans;

  explicit State(Nic &C) : Card(C), Fw(*Firmware::Current()) {}
  // Compares addresses only and never follows Fw, so it can be asked after that firmware is gone.
  bool Alive() const { return Firmware::Current() == &Fw; }

  // The pointer leads into Vlans and holds only until an element is added or erased. Null means
  // there is no such VLAN.
  VLAN *Find(UINT16 Id) {
    auto Found =
        std::find_if(Vlans.begin(), Vlans.end(), [&](const VLAN &V) { return V.Id == Id; });
    return Found == Vlans.end() ? nullptr : &*Found;
  }

  // Writes the list as it will be after the change; the caller changes Vlans only
  // when this succeeds.
  EFI_STATUS Store(const std::vector<std::pair<UINT16, UINT8>> &List) {
    std::vector<UINT8> Data;
    // Identifier 291 (0x0123) with priority 5 becomes the bytes 23 01 05 00. An empty list leaves
    // no data, and SetVariable with size zero deletes the variable.
    for (auto [Id, Priority] : List) {
      Data.push_back(static_cast<UINT8>(Id));
      Data.push_back(static_cast<UINT8>(Id >> 8));
      Data.push_back(Priority);
      Data.push_back(0);
    }
    EFI_STATUS Status = Fw.RuntimeServices()->SetVariable(
        Name.data(), &PLATFORM_VLAN_STORE_GUID, STORE_ATTRIBUTES, Data.size(), Data.data());
    // Deleting a list that was never stored is no failure.
    return Data.empty() && Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  }
  // A copy of the list that callers can edit into its future form and pass to Store while Vlans
  // stays unchanged.
  std::vector<std::pair<UINT16, UINT8>> Listed() const {
    std::vector<std::pair<UINT16, UINT8>> List;
    for (const VLAN &V : Vlans) {
      List.emplace_back(V.Id, V.Priority);
    }
    return List;
  }

  // The child: the controller's path with a VLAN node, its own managed network and
  // TCP4 services, and its opening of the controller (through the VLAN configuration,
  // the one service the controller keeps while it carries VLANs).
  VLAN Create(UINT16 Id, UINT8 Priority) {
    VLAN V;
    V.Id = Id;
    V.Priority = Priority;
    V.Handle = Card.AddVlan(Id);
    void *Interface = nullptr;
    // Opening by child controller records the VLAN as a child of the controller's handle. The
    // protocol must already be installed there, and Destroy must close with the same agent and
    // child handles.
    EFI_STATUS Status = Fw.BootServices()->OpenProtocol(
        Card.Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Interface, Fw.FirmwareImage(), V.Handle,
        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (Status != EFI_SUCCESS) {
      (void)Card.RemoveVlan(V.Handle);
      throw std::runtime_error("VLAN: the child cannot open its controller: " + ToString(Status));
    }
    if (Card.Options().Tcp4) {
      const NicOptions &O = Card.Options();
      Tcp4ServiceOptions TcpOptions;
      // Captures the card itself by reference, not this State, and asks for the mode at each call,
      // so the service sees the current mode.
      TcpOptions.SnpMode = [&Card = Card] { return Card.Mode(); };
      TcpOptions.DefaultAddress = O.DefaultAddress;
      TcpOptions.DefaultSubnetMask = O.DefaultSubnetMask;
      V.Tcp4 = std::make_unique<Tcp4Service>(Fw, V.Handle, std::move(TcpOptions));
    }
    return V;
  }

  // Takes every driver off the VLAN: first those holding an instance made for it (the
  // network stack's uninstall of its children would disconnect them), then those on
  // the child itself. EFI_ACCESS_DENIED when something is still held afterwards.
  EFI_STATUS Release(const VLAN &V) {
    // Collects each handle with a by-driver open that involves the VLAN, either as the controller
    // of the open or as the handle opened. A handle with several such opens is listed once, so it
    // is disconnected once.
    auto Users = [&] {
      std::vector<EFI_HANDLE> Found;
      for (EFI_HANDLE Handle : Fw.Handles()) {
        for (const EFI_GUID &Guid : Fw.ProtocolsOn(Handle)) {
          for (const auto &Open : Fw.OpenInfo(Handle, Guid)) {
            if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
                (Open.ControllerHandle == V.Handle || Handle == V.Handle) &&
                std::find(Found.begin(), Found.end(), Handle) == Found.end()) {
              Found.push_back(Handle);
            }
          }
        }
      }
      return Found;
    };
    EFI_STATUS Status = EFI_SUCCESS;
    for (EFI_HANDLE User : Users()) {
      // The handles were gathered beforehand, and disconnecting one driver can destroy the handle
      // of another, so each is checked again just before use.
      if (Fw.IsHandle(User)) {
        EFI_STATUS Disconnected = Fw.BootServices()->DisconnectController(User, nullptr, nullptr);
        // Keeps the first error but still goes on to the remaining users.
        Status = Status == EFI_SUCCESS ? Disconnected : Status;
      }
    }
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // Searches afresh, because a successful disconnect does not prove that every open is gone.
    // TCP4 children count as holders too.
    bool Held = !Users().empty() || (V.Tcp4 != nullptr && !V.Tcp4->Children().empty());
    return Held ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  }

  // Undoes Create. False (and nothing changed) while the child's managed network
  // service still has children.
  bool Destroy(VLAN &V) {
    (void)Fw.BootServices()->CloseProtocol(Card.Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                           Fw.FirmwareImage(), V.Handle);
    // The child's open of the controller is closed before the removal. If the removal is refused,
    // the open is made again so that the child stays linked to its controller.
    if (Card.RemoveVlan(V.Handle) != EFI_SUCCESS) {
      void *Interface = nullptr;
      (void)Fw.BootServices()->OpenProtocol(Card.Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                            &Interface, Fw.FirmwareImage(), V.Handle,
                                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return false;
    }
    // Dropped only after the removal succeeded; on the refused path the VLAN keeps its TCP4
    // service.
    V.Tcp4.reset();
    return true;
  }

  // The stored list, without what cannot be a VLAN of this controller.
  void Restore() {
    std::optional<Variable> Stored = Fw.Variables().Get(Name, PLATFORM_VLAN_STORE_GUID);
    if (!Stored) {
      return;
    }
    const std::vector<UINT8> &Data = Stored->Data;
    // Only whole entries are read: with 10 bytes, those at 0 and 4 are taken and the last two
    // bytes are ignored.
    for (size_t At = 0; At + STORED_VLAN_SIZE <= Data.size(); At += STORED_VLAN_SIZE) {
      UINT16 Id = static_cast<UINT16>(Data[At] | (Data[At + 1] << 8));
      UINT8 Priority = Data[At + 2];
      // Of two entries with the same identifier the first wins. Skipping comes before the
      // withdrawal below, so a list without a usable entry leaves the untagged services in place.
      // The variable is not rewritten here; skipped entries stay in it until the next Store.
      if (Id > EFI_VLAN_ID_MAX || Priority > EFI_VLAN_PRIORITY_MAX || Find(Id) != nullptr) {
        continue;
      }
      // Nothing runs on the controller yet, so nothing can keep its services.
      if (Card.WithdrawUntagged() != EFI_SUCCESS) {
        throw std::runtime_error("VLAN: the controller keeps its untagged services");
      }
      Vlans.push_back(Create(Id, Priority));
    }
  }
};

namespace {

// Maps the address of each protocol to its state. The protocol functions get only This, and
// looking it up lets an unknown pointer be refused without being read.
std::map<const void *, VlanConfig::State *> &Registry() {
  static std::map<const void *, VlanConfig::State *> All;
  return All;
}

VlanConfig::State *StateOf(const EFI_VLAN_CONFIG_PROTOCOL *This) {
  auto Found = Registry().find(This);
  return Found == Registry().end() ? nullptr : Found->second;
}

EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority) {
  return Guarded("VLAN config Set", [&] {
    VlanConfig::State *S = StateOf(This);
    if (S == nullptr || VlanId > EFI_VLAN_ID_MAX || Priority > EFI_VLAN_PRIORITY_MAX) {
      return EFI_INVALID_PARAMETER;
    }
    auto List = S->Listed();
    // A known identifier only changes priority: the child and its handle stay, and an equal
    // priority causes no variable write.
    if (VlanConfig::State::VLAN *Existing = S->Find(VlanId)) {
      if (Existing->Priority == Priority) {
        return EFI_SUCCESS;
      }
      // The search cannot miss, since List was copied from the same Vlans in which Find just
      // succeeded.
      std::find_if(List.begin(), List.end(), [&](auto &E) { return E.first == VlanId; })->second =
          Priority;
      EFI_STATUS Status = S->Store(List);
      if (Status == EFI_SUCCESS) {
        Existing->Priority = Priority;
      }
      return Status;
    }
    List.emplace_back(VlanId, Priority);
    // The first VLAN takes the controller's untagged services, and the drivers on them.
    EFI_STATUS Status = S->Card.WithdrawUntagged();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // The child is built before the list is stored, so a failed creation leaves no entry behind
    // for Restore to bring back. It joins Vlans only after both steps.
    VlanConfig::State::VLAN Created = S->Create(VlanId, Priority);
    Status = S->Store(List);
    if (Status != EFI_SUCCESS) {
      (void)S->Destroy(Created);  // nothing can have used it yet
      // Untagged services return only if no other VLAN exists; with one already present they were
      // withdrawn before this call and must stay so.
      if (S->Vlans.empty()) {
        S->Card.RestoreUntagged();
      }
      return Status;
    }
    S->Vlans.push_back(std::move(Created));
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL *This, const UINT16 *VlanId,
                           UINT16 *NumberOfVlan, EFI_VLAN_FIND_DATA **Entries) {
  // The list is the caller's to free.
  const void *Caller = __builtin_return_address(0);
  // The return address is read outside the lambda, since inside it would point into Guarded rather
  // than at the caller to whom the pool is attributed.
  return Guarded("VLAN config Find", [&] {
    VlanConfig::State *S = StateOf(This);
    // These refusals leave the outputs untouched. Later failures leave them at zero and null,
    // because they are filled only after the copy.
    if (S == nullptr || NumberOfVlan == nullptr || Entries == nullptr ||
        (VlanId != nullptr && *VlanId > EFI_VLAN_ID_MAX)) {
      return EFI_INVALID_PARAMETER;
    }
    *NumberOfVlan = 0;
    *Entries = nullptr;
    std::vector<EFI_VLAN_FIND_DATA> Found;
    for (const auto &V : S->Vlans) {
      if (VlanId == nullptr || V.Id == *VlanId) {
        Found.push_back({V.Id, V.Priority});
      }
    }
    if (Found.empty()) {
      return EFI_NOT_FOUND;
    }
    void *Buffer = nullptr;
    EFI_STATUS Status =
        S->Fw.Memory().AllocatePool(EfiBootServicesData, Found.size() * sizeof(Found[0]), &Buffer,
                                    S->Fw.ImageContaining(Caller));
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    std::memcpy(Buffer, Found.data(), Found.size() * sizeof(Found[0]));
    *NumberOfVlan = static_cast<UINT16>(Found.size());
    *Entries = static_cast<EFI_VLAN_FIND_DATA *>(Buffer);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId) {
  return Guarded("VLAN config Remove", [&] {
    VlanConfig::State *S = StateOf(This);
    if (S == nullptr || VlanId > EFI_VLAN_ID_MAX) {
      return EFI_INVALID_PARAMETER;
    }
    VlanConfig::State::VLAN *V = S->Find(VlanId);
    if (V == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Drivers are released before anything is stored. If one holds on, the call ends with the VLAN
    // still both listed and stored.
    EFI_STATUS Status = S->Release(*V);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    auto Before = S->Listed();
    auto After = Before;
    std::erase_if(After, [&](auto &E) { return E.first == VlanId; });
    Status = S->Store(After);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // When the child cannot be removed, the earlier list is written back so that the variable
    // again matches Vlans.
    if (!S->Destroy(*V)) {
      (void)S->Store(Before);
      return EFI_ACCESS_DENIED;
    }
    std::erase_if(S->Vlans, [&](const auto &E) { return E.Id == VlanId; });
    // The controller serves untagged traffic again; ConnectController starts drivers on it.
    if (S->Vlans.empty()) {
      S->Card.RestoreUntagged();
    }
    return EFI_SUCCESS;
  });
}

}  // namespace

VlanConfig::VlanConfig(Nic &Card) : S_(std::make_unique<State>(Card)) {
  State &S = *S_;
  RegisterGuidName(EFI_VLAN_CONFIG_PROTOCOL_GUID, "EFI_VLAN_CONFIG_PROTOCOL");
  RegisterGuidName(PLATFORM_VLAN_STORE_GUID, "PLATFORM_VLAN_STORE");
  const EFI_SIMPLE_NETWORK_MODE &Mode = Card.Mode();
  static constexpr char Digits[] = "0123456789ABCDEF";
  // Two digits per byte, high half first: 0x5A gives "5A", and a six-byte address gives twelve
  // characters. Using the permanent address keeps the name the same when the station address
  // changes.
  for (UINT32 Index = 0; Index < Mode.HwAddressSize; Index++) {
    S.Name.push_back(static_cast<char16_t>(Digits[Mode.PermanentAddress.Addr[Index] >> 4]));
    S.Name.push_back(static_cast<char16_t>(Digits[Mode.PermanentAddress.Addr[Index] & 0xF]));
  }
  S.Protocol = {VlanSet, VlanFind, VlanRemove};
  // Registered before the installation, so that a call arriving as soon as the protocol is visible
  // finds its state; the entry is taken back if the installation fails.
  Registry()[&S.Protocol] = &S;
  EFI_HANDLE Handle = Card.Handle();
  if (S.Fw.InstallProtocol(&Handle, &S.Protocol) != EFI_SUCCESS) {
    Registry().erase(&S.Protocol);
    throw std::runtime_error("NIC: cannot install the VLAN configuration protocol");
  }
  // Must come last: Create opens the protocol just installed, under the variable name built above.
  S.Restore();
}

VlanConfig::~VlanConfig() {
  State &S = *S_;
  // With the firmware gone or replaced, no call may go through Fw; only the registry entry is left
  // to drop. Otherwise the children go first, because they hold the protocol open.
  if (S.Alive()) {
    // Drivers still on a VLAN let go of it, as when the controller goes away.
    for (auto &V : S.Vlans) {
      (void)S.Release(V);
      if (!S.Destroy(V)) {
        S.Fw.RecordFault("VLAN " + std::to_string(V.Id) +
                         ": managed network children outlived their controller");
      }
    }
    (void)S.Fw.UninstallProtocol(S.Card.Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID, &S.Protocol);
  }
  Registry().erase(&S.Protocol);
}

EFI_VLAN_CONFIG_PROTOCOL *VlanConfig::Protocol() {
  return &S_->Protocol;
}

std::vector<VlanRecord> VlanConfig::Vlans() const {
  std::vector<VlanRecord> All;
  for (const auto &V : S_->Vlans) {
    All.push_back({V.Id, V.Priority, V.Handle});
  }
  return All;
}

EFI_HANDLE VlanConfig::Handle(UINT16 VlanId) const {
  State::VLAN *V = S_->Find(VlanId);
  return V == nullptr ? nullptr : V->Handle;
}

Tcp4Service *VlanConfig::Tcp4(UINT16 VlanId) const {
  State::VLAN *V = S_->Find(VlanId);
  return V == nullptr ? nullptr : V->Tcp4.get();
}

std::u16string VlanConfig::VariableName() const {
  return S_->Name;
}

}  // namespace platform
