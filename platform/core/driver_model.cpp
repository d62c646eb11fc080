// The driver model: connecting drivers to controllers through their bindings, and
// disconnecting them (children first).
#include <algorithm>

#include "platform/core/core.h"
#include "uefi/protocol/driver_binding.h"

namespace platform {

namespace {

// The binding's image counts as the running image while its code runs.
struct IMAGE_SCOPE {
  Core &C;
  // The destructor pops the last entry, so scopes must nest; it also runs when a loop leaves the
  // scope with continue.
  IMAGE_SCOPE(Core &Owner, EFI_HANDLE Image) : C(Owner) { C.ImageStack.push_back(Image); }
  ~IMAGE_SCOPE() { C.ImageStack.pop_back(); }
};

// Holds plain pointers into the handle database and owns nothing. Driver code may uninstall a
// binding while a list of these is in use, hence StillInstalled.
struct BINDING {
  EFI_HANDLE Handle;
  EFI_DRIVER_BINDING_PROTOCOL *Protocol;
};

// In the order the bindings were installed.
std::vector<BINDING> AllBindings(Core &C) {
  std::vector<EFI_HANDLE> Handles;
  (void)C.LocateHandles(ByProtocol, &EFI_DRIVER_BINDING_PROTOCOL_GUID, nullptr, Handles, false);
  std::vector<BINDING> Out;
  for (EFI_HANDLE Handle : Handles) {
    PROTOCOL_ENTRY *P = C.FindProtocol(Handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
    // Null interfaces are left out, so users of the list can dereference Protocol.
    if (P->Interface != nullptr) {
      Out.push_back({Handle, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(P->Interface)});
    }
  }
  return Out;
}

// Identity is the protocol pointer, not the handle.
bool Contains(const std::vector<BINDING> &List, EFI_DRIVER_BINDING_PROTOCOL *Protocol) {
  return std::any_of(List.begin(), List.end(),
                     [&](const BINDING &B) { return B.Protocol == Protocol; });
}

// The connect order: the caller's driver list first (each entry names a binding handle or
// an image whose bindings all count), then every other binding by Version, highest first.
std::vector<BINDING> SortedBindings(Core &C, EFI_HANDLE *DriverImages) {
  std::vector<BINDING> All = AllBindings(C);
  std::vector<BINDING> Sorted;
  // The caller's list ends with a null entry, and a null list means no preference. Handles no
  // longer in the database are skipped.
  for (EFI_HANDLE *Image = DriverImages; Image != nullptr && *Image != nullptr; ++Image) {
    if (C.FindHandle(*Image) == nullptr) {
      continue;
    }
    for (const BINDING &B : All) {
      // One image handle can bring in several bindings. The Contains check keeps a binding from
      // being listed twice when both its own handle and its image are named.
      if ((B.Handle == *Image || B.Protocol->ImageHandle == *Image) &&
          !Contains(Sorted, B.Protocol)) {
        Sorted.push_back(B);
      }
    }
  }
  std::vector<BINDING> Rest;
  for (const BINDING &B : All) {
    if (!Contains(Sorted, B.Protocol)) {
      Rest.push_back(B);
    }
  }
  // Stable, so equal versions keep their installation order: versions 10, 20, 10 come out as 20,
  // the first 10, the second 10.
  std::stable_sort(Rest.begin(), Rest.end(), [](const BINDING &A, const BINDING &B) {
    return A.Protocol->Version > B.Protocol->Version;
  });
  Sorted.insert(Sorted.end(), Rest.begin(), Rest.end());
  return Sorted;
}

// Compares the pointer without dereferencing B.Protocol, which may be stale by now. A binding
// reinstalled with another interface counts as gone.
bool StillInstalled(Core &C, const BINDING &B) {
  PROTOCOL_ENTRY *P = C.FindProtocol(B.Handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
  return P != nullptr && P->Interface == B.Protocol;
}

EFI_STATUS ConnectSingle(Core &C, EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                         EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (AllBindings(C).empty()) {
    return EFI_NOT_FOUND;
  }
  // Kept across both loops so that no binding is started twice in one call. A binding whose
  // Supported fails is not added, and is asked again after another driver has started.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Done;  // supported (and started) in this call
  bool OneStarted = false;
  for (;;) {
    std::vector<BINDING> Sorted = SortedBindings(C, DriverImages);
    bool DriverFound;
    // Repeats after each Start attempt. It ends because every repeat has added a binding to Done,
    // and those are skipped.
    do {
      DriverFound = false;
      for (const BINDING &B : Sorted) {
        if (C.FindHandle(Controller) == nullptr) {
          break;  // a Start took the controller away
        }
        // Done is searched by pointer value alone; StillInstalled must pass before the code below
        // dereferences the binding.
        if (std::find(Done.begin(), Done.end(), B.Protocol) != Done.end() ||
            !StillInstalled(C, B)) {
          continue;
        }
        if (B.Protocol->Supported == nullptr || B.Protocol->Start == nullptr) {
          C.Fault("driver binding on " + C.Describe(B.Handle) + " has no Supported or Start");
          Done.push_back(B.Protocol);
          continue;
        }
        EFI_STATUS Status;
        {
          // The scope covers just the call into the driver, so the image is off the stack before
          // the status is handled.
          IMAGE_SCOPE Scope(C, B.Protocol->ImageHandle);
          Status = B.Protocol->Supported(B.Protocol, Controller, Remaining);
        }
        if (EFI_ERROR(Status)) {
          continue;
        }
        // Added before Start runs, so a driver whose Start fails is not tried again in this call.
        Done.push_back(B.Protocol);
        DriverFound = true;
        {
          IMAGE_SCOPE Scope(C, B.Protocol->ImageHandle);
          Status = B.Protocol->Start(B.Protocol, Controller, Remaining);
        }
        if (!EFI_ERROR(Status)) {
          OneStarted = true;
        }
        // Start may have changed which bindings apply: look again from the top.
        break;
      }
    } while (DriverFound);
    // Bindings that appeared meanwhile (a Start that loaded a driver) get their turn too.
    bool NewBindings = false;
    // Sorted is a snapshot. If Start loaded a driver with a new binding, the outer loop sorts
    // again and offers it the controller, while Done still holds back those already tried.
    for (const BINDING &B : AllBindings(C)) {
      if (!Contains(Sorted, B.Protocol)) {
        NewBindings = true;
      }
    }
    if (!NewBindings || C.FindHandle(Controller) == nullptr) {
      break;
    }
  }
  if (OneStarted) {
    return EFI_SUCCESS;
  }
  // With an end node as the remaining path, starting no driver still counts as success.
  if (Remaining != nullptr && IsEndNode(Remaining)) {
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Handles that drivers created below Controller (BY_CHILD_CONTROLLER opens on it), optionally
// only those of one agent.
std::vector<EFI_HANDLE> ChildrenOf(Core &C, EFI_HANDLE Controller, EFI_HANDLE Agent) {
  // Returns a copy, so callers may run drivers that change the open records while they walk it. A
  // child that opened two protocols of the controller is listed once.
  std::vector<EFI_HANDLE> Children;
  HANDLE_ENTRY *Entry = C.FindHandle(Controller);
  if (Entry == nullptr) {
    return Children;
  }
  for (const auto &Protocol : Entry->Protocols) {
    for (const auto &Open : Protocol.Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
          (Agent == nullptr || Open.Agent == Agent) &&
          std::find(Children.begin(), Children.end(), Open.Controller) == Children.end()) {
        Children.push_back(Open.Controller);
      }
    }
  }
  return Children;
}

}  // namespace

EFI_STATUS Core::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                   EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive) {
  if (FindHandle(Controller) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ConnectSingle(*this, Controller, DriverImages, Remaining);
  // Runs whatever Status is: a controller that gained no new driver may still have children that
  // want one. The children's results don't change the returned status.
  if (Recursive) {
    for (EFI_HANDLE Child : ChildrenOf(*this, Controller, nullptr)) {
      // Connecting an earlier child may have removed this one.
      if (FindHandle(Child) != nullptr) {
        (void)ConnectController(Child, nullptr, nullptr, true);
      }
    }
  }
  return Status;
}

EFI_STATUS Core::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  HANDLE_ENTRY *Entry = FindHandle(Controller);
  if (Entry == nullptr || (Driver != nullptr && FindHandle(Driver) == nullptr) ||
      (Child != nullptr && FindHandle(Child) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The drivers managing the controller: agents of its BY_DRIVER opens.
  std::vector<EFI_HANDLE> Drivers;
  // The agents are gathered before any Stop runs, since Stop closes opens and would change the
  // lists being walked. A driver with several BY_DRIVER opens is gathered once.
  for (const auto &Protocol : Entry->Protocols) {
    for (const auto &Open : Protocol.Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          (Driver == nullptr || Open.Agent == Driver) &&
          std::find(Drivers.begin(), Drivers.end(), Open.Agent) == Drivers.end()) {
        Drivers.push_back(Open.Agent);
      }
    }
  }
  bool Failed = false;
  for (EFI_HANDLE Agent : Drivers) {
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        FindProtocol(Agent, EFI_DRIVER_BINDING_PROTOCOL_GUID) != nullptr
            ? FindProtocol(Agent, EFI_DRIVER_BINDING_PROTOCOL_GUID)->Interface
            : nullptr);
    // Without a Stop to call the driver can't be detached; this is recorded as a fault but does
    // not make the result an error.
    if (Binding == nullptr || Binding->Stop == nullptr) {
      Fault(Describe(Agent) + " manages " + Describe(Controller) + " but has no driver binding");
      continue;
    }
    // A Stop for an earlier driver may have removed the controller, and the loop below
    // dereferences its entry.
    if (FindHandle(Controller) == nullptr) {
      break;
    }
    // An earlier Stop may have taken this driver off the controller already.
    bool Manages = false;
    for (const auto &Protocol : FindHandle(Controller)->Protocols) {
      for (const auto &Open : Protocol.Opens) {
        Manages |= (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Open.Agent == Agent;
      }
    }
    if (!Manages) {
      continue;
    }
    std::vector<EFI_HANDLE> Children = ChildrenOf(*this, Controller, Agent);
    EFI_STATUS Status = EFI_SUCCESS;
    IMAGE_SCOPE Scope(*this, Binding->ImageHandle);
    if (Child != nullptr) {
      // A driver that did not create this child is passed over, which is not a failure.
      if (std::find(Children.begin(), Children.end(), Child) == Children.end()) {
        continue;
      }
      Status = Binding->Stop(Binding, Controller, 1, &Child);
    } else {
      // Children go first, and the controller is released if that worked: with two children, Stop
      // gets a count of 2 and then a count of 0. If the first call fails, the second is not made.
      if (!Children.empty()) {
        Status = Binding->Stop(Binding, Controller, Children.size(), Children.data());
      }
      if (!EFI_ERROR(Status)) {
        Status = Binding->Stop(Binding, Controller, 0, nullptr);
      }
    }
    // A failure is remembered but does not end the loop, so the remaining drivers are still asked
    // to stop.
    if (EFI_ERROR(Status)) {
      Failed = true;
    }
  }
  return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                    BOOLEAN Recursive) {
  return BootService("ConnectController", [&](Core &C) {
    // The call through C picks the Core member, not this function of the same name. Comparing with
    // 0 accepts any nonzero BOOLEAN as true.
    return C.ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath,
                               Recursive != 0);
  });
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  return BootService("DisconnectController", [&](Core &C) {
    return C.DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
  });
}

}  // namespace

void FillDriverModelServices(EFI_BOOT_SERVICES &Bs) {
  // These names resolve to the wrappers above, which add the BootService checks, not to the Core
  // members.
  Bs.ConnectController = ConnectController;
  Bs.DisconnectController = DisconnectController;
  FillDriverModelOpenServices(Bs);
}

void Firmware::ConnectAll() {
  // Connecting can create handles that in turn want drivers; stop once nothing new appears.
  for (int Round = 0; Round < 8; ++Round) {
    // A snapshot, because connecting adds and removes handles; IsHandle then skips those that went
    // away during the round.
    std::vector<EFI_HANDLE> Before = Handles();
    for (EFI_HANDLE Handle : Before) {
      if (IsHandle(Handle)) {
        (void)Core_->ConnectController(Handle, nullptr, nullptr, true);
      }
    }
    // If the first round turns one handle into two, a second round runs to offer the new one to
    // drivers, and stops here if the list stayed the same. The limit of 8 ends the loop when
    // drivers keep changing it.
    if (Handles() == Before) {
      break;
    }
  }
}

}  // namespace platform
