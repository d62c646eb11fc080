// The simple network protocol of a network controller: its state machine (stopped,
// started, initialized), receive filters, station address, the link as the adapter
// senses it, and the frames it sends and receives (the wire is the test's, through
// Nic's TakeSentFrames and DeliverFrame). Every call is logged by member name; a
// failure armed for a member is returned once, with nothing changed.
#include <cstring>

#include "platform/guarded.h"
#include "platform/net/nic_state.h"

namespace platform {

// The map is a function-local static, built on first use, so static initialization order across
// source files cannot matter. It holds plain pointers and owns nothing: an entry must be erased
// before its State is destroyed.
std::map<const void *, Nic::State *> &Nic::State::Registry() {
  static std::map<const void *, Nic::State *> Registry;
  return Registry;
}

// Looks up with find rather than operator[], so an unknown pointer gives null and leaves no empty
// entry behind.
Nic::State *Nic::State::Of(const void *This) {
  auto Found = Registry().find(This);
  return Found == Registry().end() ? nullptr : Found->second;
}

EFI_MAC_ADDRESS Nic::State::MulticastMacOf(BOOLEAN Ipv6, const EFI_IP_ADDRESS *Ip) {
  // Zeroed first, because EFI_MAC_ADDRESS is longer than the six bytes set below.
  EFI_MAC_ADDRESS Mac{};
  if (Ipv6) {
    // 33:33 and the low 32 bits of the group.
    Mac.Addr[0] = 0x33;
    Mac.Addr[1] = 0x33;
    std::memcpy(&Mac.Addr[2], &Ip->v6.Addr[12], 4);
  } else {
    // 01:00:5E and the low 23 bits of the group.
    Mac.Addr[0] = 0x01;
    Mac.Addr[1] = 0x00;
    Mac.Addr[2] = 0x5E;
    Mac.Addr[3] = Ip->v4.Addr[1] & 0x7F;
    Mac.Addr[4] = Ip->v4.Addr[2];
    Mac.Addr[5] = Ip->v4.Addr[3];
  }
  return Mac;
}

namespace {

// Each member: find the adapter, log the call, honour an armed failure.
template <class F>
EFI_STATUS SnpCall(EFI_SIMPLE_NETWORK_PROTOCOL *This, const char *Member, F &&Body) {
  return Guarded(Member, [&] {
    Nic::State *S = Nic::State::Of(This);
    // A pointer that is not registered is turned away before Enter, as there is no adapter whose
    // log could take the call.
    if (S == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Injected;
    // This comes before the body's own argument and state checks, so an armed failure wins even
    // over a stopped adapter or a null argument. Injected is set only when Enter returns true.
    if (S->Enter(Member, &Injected)) {
      return Injected;
    }
    return Body(*S);
  });
}

EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpCall(This, "Start", [](Nic::State &S) {
    // An initialized adapter also counts as already started.
    if (S.Mode.State != EfiSimpleNetworkStopped) {
      return EFI_ALREADY_STARTED;
    }
    S.Mode.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpCall(This, "Stop", [](Nic::State &S) {
    if (S.Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    if (S.Mode.State != EfiSimpleNetworkStarted) {
      return EFI_DEVICE_ERROR;  // still initialized: shut down first
    }
    S.Mode.State = EfiSimpleNetworkStopped;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRxBufferSize,
                                UINTN ExtraTxBufferSize) {
  return SnpCall(This, "Initialize", [](Nic::State &S) {
    if (S.Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    // Reached when the adapter is already initialized: a second Initialize needs a Shutdown first.
    if (S.Mode.State != EfiSimpleNetworkStarted) {
      return EFI_DEVICE_ERROR;
    }
    // A fresh start: the receive filters are back to nothing.
    S.Mode.State = EfiSimpleNetworkInitialized;
    S.Mode.ReceiveFilterSetting = 0;
    S.Mode.MCastFilterCount = 0;
    std::memset(S.Mode.MCastFilter, 0, sizeof(S.Mode.MCastFilter));
    S.SenseLink();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  // Checks the state and changes nothing: filters, station address and queued frames stay as they
  // were.
  return SnpCall(This, "Reset", [](Nic::State &S) { return S.NeedInitialized(); });
}

EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpCall(This, "Shutdown", [](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status == EFI_SUCCESS) {
      // One step back, to started rather than stopped, so either Initialize or Stop may follow.
      S.Mode.State = EfiSimpleNetworkStarted;
    }
    return Status;
  });
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                    UINT32 Disable, BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                    const EFI_MAC_ADDRESS *MCastFilter) {
  // Validates everything before the first write to Mode, so a rejected call leaves both the filter
  // bits and the multicast list as they were.
  return SnpCall(This, "ReceiveFilters", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    EFI_SIMPLE_NETWORK_MODE &Mode = S.Mode;
    if (((Enable | Disable) & ~Mode.ReceiveFilterMask) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Turning multicast on needs a list in the same call, even if an earlier one is still in
    // place. The demand falls away when Disable names the same bit or the list is being reset.
    bool MulticastOn = (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 &&
                       (Disable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0 && !ResetMCastFilter;
    if (MulticastOn && MCastFilterCnt == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (!ResetMCastFilter && MCastFilterCnt != 0) {
      // This bound also protects the copy below, so MaxMCastFilterCount must not exceed the number
      // of entries in Mode.MCastFilter.
      if (MCastFilterCnt > Mode.MaxMCastFilterCount || MCastFilter == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (UINTN Index = 0; Index < MCastFilterCnt; Index++) {
        // The lowest bit of the first byte marks a group address: 01 and 33 pass, 02 does not.
        if ((MCastFilter[Index].Addr[0] & 1) == 0) {
          return EFI_INVALID_PARAMETER;  // not a multicast address
        }
      }
    }
    // Disable is applied last, so a bit named in both masks ends up off.
    Mode.ReceiveFilterSetting = (Mode.ReceiveFilterSetting | Enable) & ~Disable;
    if (ResetMCastFilter) {
      Mode.MCastFilterCount = 0;
      std::memset(Mode.MCastFilter, 0, sizeof(Mode.MCastFilter));
    } else if (MCastFilterCnt != 0) {
      Mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
      // The new list replaces the old one instead of adding to it. Clearing first keeps old
      // entries from surviving behind a shorter list, as when three addresses give way to one.
      std::memset(Mode.MCastFilter, 0, sizeof(Mode.MCastFilter));
      std::memcpy(Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                    const EFI_MAC_ADDRESS *New) {
  return SnpCall(This, "StationAddress", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // Tested before New and MacAddressChangeable, so the permanent address can be restored with a
    // null New and on an adapter whose address cannot be changed.
    if (Reset) {
      S.Mode.CurrentAddress = S.Mode.PermanentAddress;
      return EFI_SUCCESS;
    }
    if (New == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!S.Mode.MacAddressChangeable) {
      return EFI_UNSUPPORTED;
    }
    S.Mode.CurrentAddress = *New;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                UINTN *StatisticsSize, EFI_NETWORK_STATISTICS *StatisticsTable) {
  // Still goes through SnpCall, so the call is logged and can return an armed failure. The output
  // arguments are not touched.
  return SnpCall(This, "Statistics", [](Nic::State &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                  const EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC) {
  return SnpCall(This, "MCastIpToMac", [&](Nic::State &S) {
    if (IP == nullptr || MAC == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Being started is enough here, because the mapping is plain arithmetic and needs no running
    // adapter.
    if (S.Mode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    *MAC = Nic::State::MulticastMacOf(IPv6, IP);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite, UINTN Offset,
                            UINTN BufferSize, VOID *Buffer) {
  return SnpCall(This, "NvData", [](Nic::State &) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus,
                               VOID **TxBuf) {
  return SnpCall(This, "GetStatus", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // Without this option the call leaves Mode.MediaPresent alone, so a cable change does not show
    // up through GetStatus.
    if (S.Options.GetStatusRefreshesMedia) {
      S.SenseLink();
    }
    if (InterruptStatus != nullptr) {
      *InterruptStatus = 0;
    }
    // Taking a buffer back is what makes room for Transmit. A caller that passes a null TxBuf
    // takes none, and the ring stays as full as it was.
    if (TxBuf != nullptr) {
      // One sent buffer back per call, oldest first; null when none is left.
      *TxBuf = nullptr;
      if (!S.SentBuffers.empty()) {
        *TxBuf = S.SentBuffers.front();
        S.SentBuffers.pop_front();
      }
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize,
                              VOID *Buffer, const EFI_MAC_ADDRESS *SrcAddr,
                              const EFI_MAC_ADDRESS *DestAddr, const UINT16 *Protocol) {
  return SnpCall(This, "Transmit", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    const EFI_SIMPLE_NETWORK_MODE &Mode = S.Mode;
    if (Buffer == nullptr || BufferSize == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A HeaderSize of zero means the caller has already built the media header in Buffer.
    // Otherwise the size must match exactly, and the destination and protocol are needed to fill
    // it in.
    if (HeaderSize != 0 &&
        (HeaderSize != Mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    if (BufferSize < Mode.MediaHeaderSize) {
      return EFI_BUFFER_TOO_SMALL;
    }
    // BufferSize counts the header too: with a 14-byte header and 1500-byte packets, 1514 is
    // accepted and 1515 is not.
    if (BufferSize > Mode.MediaHeaderSize + Mode.MaxPacketSize) {
      return EFI_INVALID_PARAMETER;
    }
    // Checked before the header is written, so a refused call leaves the caller's buffer
    // unchanged. With TransmitBuffers at 2, a third send waits until GetStatus has handed one
    // back.
    if (S.SentBuffers.size() >= S.Options.TransmitBuffers) {
      return EFI_NOT_READY;  // the transmit ring is full until buffers are taken back
    }
    // The frame is copied, so later changes to the caller's buffer do not alter what was recorded
    // as sent.
    std::vector<UINT8> Frame(static_cast<UINT8 *>(Buffer),
                             static_cast<UINT8 *>(Buffer) + BufferSize);
    if (HeaderSize != 0) {
      // The adapter fills the media header in the caller's buffer, then sends it.
      const EFI_MAC_ADDRESS &Source = SrcAddr != nullptr ? *SrcAddr : Mode.CurrentAddress;
      std::memcpy(&Frame[0], DestAddr->Addr, 6);
      std::memcpy(&Frame[6], Source.Addr, 6);
      // The protocol arrives as a host-order number and goes out high byte first: 0x0800 becomes
      // 08 00.
      Frame[12] = static_cast<UINT8>(*Protocol >> 8);
      Frame[13] = static_cast<UINT8>(*Protocol);
      std::memcpy(Buffer, Frame.data(), 14);
    }
    S.Sent.push_back(std::move(Frame));
    // Only the pointer is queued, for GetStatus to return. The memory remains the caller's.
    S.SentBuffers.push_back(Buffer);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                             UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                             EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  return SnpCall(This, "Receive", [&](Nic::State &S) {
    EFI_STATUS Status = S.NeedInitialized();
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    if (BufferSize == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (S.Inbound.empty()) {
      return EFI_NOT_READY;
    }
    // A reference into the queue, valid until pop_front, which therefore has to come after the
    // last use of Frame.
    const std::vector<UINT8> &Frame = S.Inbound.front();
    if (*BufferSize < Frame.size()) {
      *BufferSize = Frame.size();
      return EFI_BUFFER_TOO_SMALL;  // the frame stays for a larger buffer
    }
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!Frame.empty()) {
      std::memcpy(Buffer, Frame.data(), Frame.size());
    }
    *BufferSize = Frame.size();
    if (HeaderSize != nullptr) {
      *HeaderSize = S.Mode.MediaHeaderSize;
    }
    // A frame too short for a full header is still delivered, but the address and protocol outputs
    // are left unwritten.
    if (Frame.size() >= 14) {
      if (DestAddr != nullptr) {
        *DestAddr = {};
        std::memcpy(DestAddr->Addr, &Frame[0], 6);
      }
      if (SrcAddr != nullptr) {
        *SrcAddr = {};
        std::memcpy(SrcAddr->Addr, &Frame[6], 6);
      }
      if (Protocol != nullptr) {
        *Protocol = static_cast<UINT16>(Frame[12] << 8 | Frame[13]);
      }
    }
    S.Inbound.pop_front();
    return EFI_SUCCESS;
  });
}

}  // namespace

// The initializer is positional, so the entries must follow the member order of
// EFI_SIMPLE_NETWORK_PROTOCOL. The null entry is the WaitForPacket event: callers have to poll
// Receive. Snp points at this State's own Mode, so the State must stay at its address once this
// has run. The members find their adapter through Registry, which is not filled here; until Snp's
// address is entered there, they return EFI_INVALID_PARAMETER.
void Nic::State::FillSnp() {
  Snp = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
         SnpStart,
         SnpStop,
         SnpInitialize,
         SnpReset,
         SnpShutdown,
         SnpReceiveFilters,
         SnpStationAddress,
         SnpStatistics,
         SnpMCastIpToMac,
         SnpNvData,
         SnpGetStatus,
         SnpTransmit,
         SnpReceive,
         nullptr,
         &Mode};
}

}  // namespace platform
