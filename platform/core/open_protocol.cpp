// Open records: OpenProtocol with its attribute rules, CloseProtocol, OpenProtocolInformation.
#include <cstring>

#include "platform/core/core.h"

namespace platform {

namespace {

constexpr UINT32 BY_DRIVER = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 EXCLUSIVE = EFI_OPEN_PROTOCOL_EXCLUSIVE;
// Opens are compared with this as a whole value, while a test of one bit also matches the combined
// mode. The code below relies on both kinds of test.
constexpr UINT32 BY_DRIVER_EXCLUSIVE = BY_DRIVER | EXCLUSIVE;

}  // namespace

// Works in three stages: check the arguments, settle conflicts with the opens already recorded,
// then record this one. An exclusive open may run driver code in the second stage, through
// DisconnectController.
EFI_STATUS Core::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface,
                              EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A test open hands out no interface, so its Interface pointer may be null and is left alone. In
  // the other modes the output is cleared before any later check can fail.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Interface = nullptr;
  }
  if (FindHandle(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Valid = [&](EFI_HANDLE H) { return FindHandle(H) != nullptr; };
  // The whole value is matched, so modes cannot be mixed freely: 0x02 | 0x10 gives 0x12, which
  // lands in the default case.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // The controller is the child here, and a handle cannot be its own child.
      if (!Valid(Agent) || !Valid(Controller) || Handle == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case BY_DRIVER:
    case BY_DRIVER_EXCLUSIVE:
      if (!Valid(Agent) || !Valid(Controller)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EXCLUSIVE:
      // Controller is not checked for a plain exclusive open, since the opener need not be a
      // driver managing one.
      if (!Valid(Agent)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_ENTRY *Protocol = FindProtocol(Handle, *Guid);
  if (Protocol == nullptr) {
    return EFI_UNSUPPORTED;
  }

  // Who already holds the interface decides whether this open may have it.
  if (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
    for (const auto &Open : Protocol->Opens) {
      // An exclusive holder blocks child opens by others but not by itself.
      if ((Open.Attributes & EXCLUSIVE) != 0 && Open.Agent != Agent) {
        return EFI_ACCESS_DENIED;
      }
    }
  } else if (Attributes == BY_DRIVER) {
    for (const auto &Open : Protocol->Opens) {
      // This bit test matches both plain and exclusive driver opens. A repeat by the same agent
      // gets the interface and EFI_ALREADY_STARTED, and no record is added or counted up.
      if ((Open.Attributes & BY_DRIVER) != 0) {
        if (Open.Agent == Agent) {
          *Interface = Protocol->Interface;
          return EFI_ALREADY_STARTED;
        }
        return EFI_ACCESS_DENIED;
      }
      if ((Open.Attributes & EXCLUSIVE) != 0) {
        return EFI_ACCESS_DENIED;
      }
    }
  } else if (Attributes == BY_DRIVER_EXCLUSIVE || Attributes == EXCLUSIVE) {
    // The agent's own earlier open must be looked for first; the next loop would otherwise answer
    // it with EFI_ACCESS_DENIED.
    for (const auto &Open : Protocol->Opens) {
      if (Attributes == BY_DRIVER_EXCLUSIVE && Open.Attributes == BY_DRIVER_EXCLUSIVE &&
          Open.Agent == Agent) {
        *Interface = Protocol->Interface;
        return EFI_ALREADY_STARTED;
      }
    }
    // An exclusive holder is never asked to leave, so this refusal comes before any driver is
    // disconnected.
    for (const auto &Open : Protocol->Opens) {
      if ((Open.Attributes & EXCLUSIVE) != 0) {
        return EFI_ACCESS_DENIED;
      }
    }
    // An exclusive open takes the interface away from the drivers that share it.
    std::set<EFI_HANDLE> Tried;
    for (;;) {
      // Looked up afresh on every pass, because disconnecting a driver can change the open list or
      // remove the protocol altogether.
      Protocol = FindProtocol(Handle, *Guid);
      if (Protocol == nullptr) {
        return EFI_UNSUPPORTED;
      }
      EFI_HANDLE Holder = nullptr;
      for (const auto &Open : Protocol->Opens) {
        // Each agent is asked once. Without Tried, a driver that keeps its open would be picked
        // again forever.
        if (Open.Attributes == BY_DRIVER && Tried.count(Open.Agent) == 0) {
          Holder = Open.Agent;
          break;
        }
      }
      if (Holder == nullptr) {
        break;
      }
      Tried.insert(Holder);
      (void)DisconnectController(Handle, Holder, nullptr);
    }
    // The results of the disconnects were ignored, so the list itself decides: one remaining
    // driver or exclusive open is enough to refuse.
    for (const auto &Open : Protocol->Opens) {
      if ((Open.Attributes & (BY_DRIVER | EXCLUSIVE)) != 0) {
        return EFI_ACCESS_DENIED;
      }
    }
  }

  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  bool Counted = false;
  for (auto &Open : Protocol->Opens) {
    // Agent, controller and attributes must all match to share a record. Opening twice with the
    // same three values leaves one record with OpenCount 2; a different controller gets a record
    // of its own.
    if (Open.Agent == Agent && Open.Controller == Controller && Open.Attributes == Attributes) {
      ++Open.OpenCount;
      Counted = true;
      break;
    }
  }
  if (!Counted) {
    Protocol->Opens.push_back({Agent, Controller, Attributes, 1});
  }
  *Interface = Protocol->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS Core::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent,
                               EFI_HANDLE Controller) {
  if (Guid == nullptr || FindHandle(Handle) == nullptr || FindHandle(Agent) == nullptr ||
      (Controller != nullptr && FindHandle(Controller) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_ENTRY *Protocol = FindProtocol(Handle, *Guid);
  if (Protocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Attributes and OpenCount play no part, so one close removes every record of this agent and
  // controller, even one opened three times.
  auto Removed = std::erase_if(Protocol->Opens, [&](const OPEN_RECORD &Open) {
    return Open.Agent == Agent && Open.Controller == Controller;
  });
  if (Removed == 0) {
    // Drivers seldom look at what CloseProtocol answers: a close that matches no open
    // means the open it was meant for is still held, or was never made.
    Fault("CloseProtocol of " + GuidName(*Guid) + " on " + Describe(Handle) + " by " +
          Describe(Agent) + " for " +
          (Controller == nullptr ? "no controller" : Describe(Controller)) + ": no such open");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// True when no bit outside the three lookup modes is set: 0x02 is casual, while 0x10 (by driver)
// and 0x08 (by child controller) are not.
bool IsCasualOpen(UINT32 Attributes) {
  constexpr UINT32 Casual = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  return (Attributes & ~Casual) == 0;
}

// Walks every protocol on every handle and removes the agent's records. Casual opens vanish
// silently; the others raise a fault that names Who, and are removed all the same.
void Core::CloseAllOpensBy(EFI_HANDLE Agent, const std::string &Who) {
  for (auto &[Value, Entry] : Handles) {
    for (auto &Protocol : Entry.Protocols) {
      for (auto It = Protocol.Opens.begin(); It != Protocol.Opens.end();) {
        if (It->Agent != Agent) {
          ++It;
          continue;
        }
        // Once the agent is gone nobody can ask it to let go of a driver's hold.
        if (!IsCasualOpen(It->Attributes)) {
          char Attributes[16];
          std::snprintf(Attributes, sizeof(Attributes), "0x%X", It->Attributes);
          Fault(Who + " went away still holding " + GuidName(Protocol.Guid) + " on " +
                Describe(Entry.Handle) + " (attributes " + Attributes + ")");
        }
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        It = Protocol.Opens.erase(It);
      }
    }
  }
}

namespace {

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes) {
  return BootService("OpenProtocol", [&](Core &C) {
    return C.OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  });
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  return BootService("CloseProtocol", [&](Core &C) {
    return C.CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
  });
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                          UINTN *EntryCount) {
  // Taken outside the lambda so that it identifies the calling image, which is then charged for
  // the buffer.
  const void *Caller = __builtin_return_address(0);
  return BootService("OpenProtocolInformation", [&](Core &C) {
    if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr ||
        C.FindHandle(Handle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    PROTOCOL_ENTRY *Entry = C.FindProtocol(Handle, *Protocol);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    UINTN Count = Entry->Opens.size();
    // Even an empty answer is a buffer the caller frees.
    UINTN Size = (Count == 0 ? 1 : Count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
    void *Buffer = nullptr;
    EFI_STATUS Status =
        C.AllocatePool(EfiBootServicesData, Size, &Buffer, C.ImageContaining(Caller));
    // The allocation can fail, by injection too; the caller's outputs are then left unwritten.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    auto *Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Buffer);
    for (UINTN I = 0; I < Count; ++I) {
      const OPEN_RECORD &Open = Entry->Opens[I];
      // The caller gets copies, so later opens and closes do not change the buffer.
      Out[I] = {Open.Agent, Open.Controller, Open.Attributes, Open.OpenCount};
    }
    *EntryBuffer = Out;
    *EntryCount = Count;
    return EFI_SUCCESS;
  });
}

}  // namespace

void FillDriverModelOpenServices(EFI_BOOT_SERVICES &Bs) {
  Bs.OpenProtocol = OpenProtocol;
  Bs.CloseProtocol = CloseProtocol;
  Bs.OpenProtocolInformation = OpenProtocolInformation;
}

}  // namespace platform
