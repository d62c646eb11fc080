#include "drivers/brannock/tcp_channel.h"

#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

// The options every iSCSI connection runs with: large windows, no Nagle delay
// (a PDU header must not wait for an acknowledgement), keep-alive probes.
static constexpr UINT32 TcpBufferSize = 0x200000;
static constexpr UINT32 TcpDataRetries = 6;
static constexpr UINT32 TcpKeepAliveProbes = 4;
static constexpr UINT8 TcpTypeOfService = 8;
static constexpr UINT8 TcpTimeToLive = 255;
// A PDU is sent and received in a few fragments (header, data, padding): their
// tables live on the stack, and only a packet of more views takes pool memory.
static constexpr UINT32 InlineFragments = 4;

// Every token event notifies at TPL_NOTIFY and only raises its flag.
static VOID EFIAPI TokenDone(EFI_EVENT Event, VOID *Context) {
  *static_cast<BOOLEAN *>(Context) = TRUE;
}

static BOOLEAN IsZeroAddress(const EFI_IPv4_ADDRESS &Address) {
  return Address.Addr[0] == 0 && Address.Addr[1] == 0 && Address.Addr[2] == 0 &&
         Address.Addr[3] == 0;
}

// The token events of the channel, each with the flag its notification sets.
struct TOKEN_EVENT {
  EFI_EVENT *Event;
  BOOLEAN *Done;
};

static void TokenEvents(TCP_CHANNEL *Channel, TOKEN_EVENT (&Events)[4]) {
  Events[0] = {&Channel->ConnectToken.CompletionToken.Event, &Channel->ConnectDone};
  Events[1] = {&Channel->TransmitToken.CompletionToken.Event, &Channel->TransmitDone};
  Events[2] = {&Channel->ReceiveToken.CompletionToken.Event, &Channel->ReceiveDone};
  Events[3] = {&Channel->CloseToken.CompletionToken.Event, &Channel->CloseDone};
}

// Undoes whatever part of the set-up is in place. The instance is reset before
// the events go, so that a token it still holds is completed while its event
// exists.
static VOID ChannelRelease(TCP_CHANNEL *Channel) {
  if (Channel->Tcp4 != nullptr) {
    (VOID) Channel->Tcp4->Configure(Channel->Tcp4, nullptr);
  }
  TOKEN_EVENT Events[4];
  TokenEvents(Channel, Events);
  for (TOKEN_EVENT &Token : Events) {
    if (*Token.Event != nullptr) {
      (VOID) gBS->CloseEvent(*Token.Event);
      *Token.Event = nullptr;
    }
  }
  if (Channel->LimitTimer != nullptr) {
    (VOID) gBS->CloseEvent(Channel->LimitTimer);
    Channel->LimitTimer = nullptr;
  }
  if (Channel->Tcp4 != nullptr) {
    (VOID) gBS->CloseProtocol(Channel->ChildHandle, &EFI_TCP4_PROTOCOL_GUID, Channel->Image,
                              Channel->Controller);
    Channel->Tcp4 = nullptr;
  }
  if (Channel->TransmitData != nullptr) {
    PoolFree(Channel->TransmitData);
    Channel->TransmitData = nullptr;
    Channel->TransmitFragments = 0;
  }
  if (Channel->ChildHandle != nullptr) {
    NetServiceChildDestroy(Channel->Controller, Channel->Image,
                           &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, Channel->ChildHandle);
    Channel->ChildHandle = nullptr;
  }
}

// The fragments of a packet's non-empty views: in Inline when they fit, else
// in pool memory that FragmentsRelease gives back. *Status tells whether they
// could be had.
static BUFFER_FRAGMENT *FragmentsOf(PACKET_BUFFER *Packet, BUFFER_FRAGMENT *Inline, UINT32 *Count,
                                    EFI_STATUS *Status) {
  *Count = Packet->ViewCount;
  BUFFER_FRAGMENT *Fragments =
      *Count > InlineFragments
          ? static_cast<BUFFER_FRAGMENT *>(PoolAllocate(*Count * sizeof(BUFFER_FRAGMENT)))
          : Inline;
  if (Fragments == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  *Status = PacketBufferToFragments(Packet, Fragments, Count);
  return Fragments;
}

static VOID FragmentsRelease(BUFFER_FRAGMENT *Fragments, BUFFER_FRAGMENT *Inline) {
  if (Fragments != nullptr && Fragments != Inline) {
    PoolFree(Fragments);
  }
}

// ---------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------

static EFI_STATUS ChannelConfigure(TCP_CHANNEL *Channel, const TCP_CHANNEL_CONFIG *Config) {
  EFI_TCP4_OPTION Option;
  MemZero(&Option, sizeof(Option));
  Option.ReceiveBufferSize = TcpBufferSize;
  Option.SendBufferSize = TcpBufferSize;
  Option.DataRetries = TcpDataRetries;
  Option.KeepAliveProbes = TcpKeepAliveProbes;
  Option.EnableNagle = FALSE;
  Option.EnableTimeStamp = FALSE;
  Option.EnableWindowScaling = TRUE;
  Option.EnableSelectiveAck = FALSE;
  Option.EnablePathMtuDiscovery = FALSE;

  EFI_TCP4_CONFIG_DATA Data;
  MemZero(&Data, sizeof(Data));
  Data.TypeOfService = TcpTypeOfService;
  Data.TimeToLive = TcpTimeToLive;
  Data.AccessPoint.UseDefaultAddress = FALSE;
  Data.AccessPoint.StationAddress = Config->LocalAddress;
  Data.AccessPoint.SubnetMask = Config->SubnetMask;
  Data.AccessPoint.StationPort = 0;
  Data.AccessPoint.RemoteAddress = Config->RemoteAddress;
  Data.AccessPoint.RemotePort = Config->RemotePort;
  Data.AccessPoint.ActiveFlag = TRUE;
  Data.ControlOption = &Option;

  EFI_STATUS Status = Channel->Tcp4->Configure(Channel->Tcp4, &Data);
  if (EFI_ERROR(Status) || IsZeroAddress(Config->Gateway)) {
    return Status;
  }
  const EFI_IPv4_ADDRESS Any = {{0, 0, 0, 0}};
  return Channel->Tcp4->Routes(Channel->Tcp4, FALSE, &Any, &Any, &Config->Gateway);
}

EFI_STATUS TcpChannelCreate(EFI_HANDLE Image, EFI_HANDLE Controller,
                            const TCP_CHANNEL_CONFIG *Config, TCP_CHANNEL *Channel) {
  Channel->Image = Image;
  Channel->Controller = Controller;
  Channel->ChildHandle = nullptr;
  Channel->Tcp4 = nullptr;
  Channel->TransmitData = nullptr;
  Channel->TransmitFragments = 0;
  Channel->LimitTimer = nullptr;
  Channel->SendLimit = 0;
  TOKEN_EVENT Events[4];
  TokenEvents(Channel, Events);
  for (TOKEN_EVENT &Token : Events) {
    *Token.Event = nullptr;
    *Token.Done = FALSE;
  }

  EFI_STATUS Status = NetServiceChildCreate(
      Controller, Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &Channel->ChildHandle);
  if (EFI_ERROR(Status)) {
    Channel->ChildHandle = nullptr;
    return Status;
  }

  EFI_TCP4_PROTOCOL *Tcp4 = nullptr;
  Status = gBS->OpenProtocol(Channel->ChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&Tcp4), Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    Channel->Tcp4 = Tcp4;
    Status = ChannelConfigure(Channel, Config);
  }
  for (UINTN Index = 0; Index < 4 && !EFI_ERROR(Status); Index++) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TokenDone, Events[Index].Done,
                              Events[Index].Event);
    if (EFI_ERROR(Status)) {
      *Events[Index].Event = nullptr;
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Channel->LimitTimer);
    if (EFI_ERROR(Status)) {
      Channel->LimitTimer = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    ChannelRelease(Channel);
    return Status;
  }
  Channel->TransmitDone = FALSE;
  Channel->ReceiveDone = FALSE;
  return EFI_SUCCESS;
}

VOID TcpChannelDestroy(TCP_CHANNEL *Channel) {
  ChannelRelease(Channel);
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

EFI_STATUS TcpChannelConnect(TCP_CHANNEL *Channel, EFI_EVENT TimeoutEvent) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  Channel->ConnectDone = FALSE;
  EFI_STATUS Status = Tcp4->Connect(Tcp4, &Channel->ConnectToken);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (;;) {
    if (Channel->ConnectDone) {
      return Channel->ConnectToken.CompletionToken.Status;
    }
    if (gBS->CheckEvent(TimeoutEvent) == EFI_SUCCESS) {
      return EFI_TIMEOUT;
    }
    (VOID) Tcp4->Poll(Tcp4);
  }
}

// Polls until *Done is set or Limit (100 ns units) has run out on the channel's
// own timer: EFI_SUCCESS or EFI_TIMEOUT.
static EFI_STATUS WaitBounded(TCP_CHANNEL *Channel, const BOOLEAN *Done, UINT64 Limit) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  if (*Done) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(gBS->SetTimer(Channel->LimitTimer, TimerRelative, Limit))) {
    return EFI_TIMEOUT;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  while (!*Done) {
    if (gBS->CheckEvent(Channel->LimitTimer) == EFI_SUCCESS) {
      Status = EFI_TIMEOUT;
      break;
    }
    (VOID) Tcp4->Poll(Tcp4);
  }
  (VOID) gBS->SetTimer(Channel->LimitTimer, TimerCancel, 0);
  return *Done ? EFI_SUCCESS : Status;
}

VOID TcpChannelAbort(TCP_CHANNEL *Channel) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  Channel->CloseToken.AbortOnClose = TRUE;
  Channel->CloseDone = FALSE;
  if (EFI_ERROR(Tcp4->Close(Tcp4, &Channel->CloseToken))) {
    return;
  }
  if (WaitBounded(Channel, &Channel->CloseDone, TCP_CHANNEL_ABORT_LIMIT) != EFI_SUCCESS) {
    // The reset did not come through in time: the instance is taken back to
    // unconfigured, which resets the connection without a token to wait for.
    TcpChannelReset(Channel);
  }
}

VOID TcpChannelReset(TCP_CHANNEL *Channel) {
  // Configure with nothing takes the instance back to unconfigured, which resets an open
  // connection without a token to wait for.
  (VOID) Channel->Tcp4->Configure(Channel->Tcp4, nullptr);
}

EFI_STATUS TcpChannelClose(TCP_CHANNEL *Channel, EFI_EVENT TimeoutEvent) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  Channel->CloseToken.AbortOnClose = FALSE;
  Channel->CloseDone = FALSE;
  EFI_STATUS Status = Tcp4->Close(Tcp4, &Channel->CloseToken);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  while (!Channel->CloseDone) {
    if (gBS->CheckEvent(TimeoutEvent) == EFI_SUCCESS) {
      return EFI_TIMEOUT;
    }
    (VOID) Tcp4->Poll(Tcp4);
  }
  return Channel->CloseToken.CompletionToken.Status;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

EFI_STATUS TcpChannelSendFragments(TCP_CHANNEL *Channel, const BUFFER_FRAGMENT *Fragments,
                                   UINT32 Count) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  if (Count > Channel->TransmitFragments) {
    UINTN Size =
        offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) + Count * sizeof(EFI_TCP4_FRAGMENT_DATA);
    auto *Grown = static_cast<EFI_TCP4_TRANSMIT_DATA *>(PoolAllocateZero(Size));
    if (Grown == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Channel->TransmitData != nullptr) {
      PoolFree(Channel->TransmitData);
    }
    Channel->TransmitData = Grown;
    Channel->TransmitFragments = Count;
  }
  EFI_TCP4_TRANSMIT_DATA *TxData = Channel->TransmitData;
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    TxData->FragmentTable[Index].FragmentLength = Fragments[Index].Length;
    TxData->FragmentTable[Index].FragmentBuffer = Fragments[Index].Bulk;
    Total += Fragments[Index].Length;
  }
  TxData->Push = TRUE;
  TxData->Urgent = FALSE;
  TxData->DataLength = Total;
  TxData->FragmentCount = Count;

  Channel->TransmitToken.Packet.TxData = TxData;
  Channel->TransmitDone = FALSE;
  EFI_STATUS Status = Tcp4->Transmit(Tcp4, &Channel->TransmitToken);
  if (!EFI_ERROR(Status)) {
    UINT64 Limit = Channel->SendLimit != 0 ? Channel->SendLimit : TCP_CHANNEL_SEND_LIMIT;
    Status = WaitBounded(Channel, &Channel->TransmitDone, Limit);
    if (Status == EFI_TIMEOUT) {
      // The fragments are the caller's: the token must not stay the instance's.
      if (EFI_ERROR(Tcp4->Cancel(Tcp4, &Channel->TransmitToken.CompletionToken)) ||
          !Channel->TransmitDone) {
        TcpChannelReset(Channel);
      }
    } else {
      Status = Channel->TransmitToken.CompletionToken.Status;
    }
    Channel->TransmitDone = FALSE;
  }
  Channel->TransmitToken.Packet.TxData = nullptr;
  return Status;
}

EFI_STATUS TcpChannelSend(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet) {
  BUFFER_FRAGMENT Inline[InlineFragments];
  UINT32 Count;
  EFI_STATUS Status;
  BUFFER_FRAGMENT *Fragments = FragmentsOf(Packet, Inline, &Count, &Status);
  if (!EFI_ERROR(Status)) {
    Status = TcpChannelSendFragments(Channel, Fragments, Count);
  }
  FragmentsRelease(Fragments, Inline);
  return Status;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

// Takes back a receive token that did not complete in time. Once this returns
// the token is no longer the instance's: its event has fired (cancelled, or
// completed just before) or the instance has been reset. Its flag is cleared,
// so the next receive does not mistake this one's completion for its own.
static VOID ReceiveCancel(TCP_CHANNEL *Channel) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  EFI_STATUS Status = Tcp4->Cancel(Tcp4, &Channel->ReceiveToken.CompletionToken);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    // An instance that cannot cancel would later write into memory the caller
    // has freed; a reset makes it give the token back.
    (VOID) Tcp4->Configure(Tcp4, nullptr);
  }
  Channel->ReceiveDone = FALSE;
}

// Receives exactly Length bytes into Bulk, in as many segments as they come.
static EFI_STATUS ReceiveRange(TCP_CHANNEL *Channel, UINT8 *Bulk, UINT32 Length,
                               EFI_EVENT TimeoutEvent) {
  EFI_TCP4_PROTOCOL *Tcp4 = Channel->Tcp4;
  EFI_TCP4_RECEIVE_DATA RxData;
  UINT32 Missing = Length;
  while (Missing != 0) {
    MemZero(&RxData, sizeof(RxData));
    RxData.UrgentFlag = FALSE;
    RxData.DataLength = Missing;
    RxData.FragmentCount = 1;
    RxData.FragmentTable[0].FragmentLength = Missing;
    RxData.FragmentTable[0].FragmentBuffer = Bulk;
    Channel->ReceiveToken.Packet.RxData = &RxData;
    Channel->ReceiveDone = FALSE;
    EFI_STATUS Status = Tcp4->Receive(Tcp4, &Channel->ReceiveToken);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    while (!Channel->ReceiveDone) {
      if (TimeoutEvent != nullptr && gBS->CheckEvent(TimeoutEvent) == EFI_SUCCESS) {
        break;
      }
      (VOID) Tcp4->Poll(Tcp4);
    }
    if (!Channel->ReceiveDone) {
      ReceiveCancel(Channel);
      return EFI_TIMEOUT;
    }
    Channel->ReceiveDone = FALSE;
    Status = Channel->ReceiveToken.CompletionToken.Status;
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 Received = RxData.FragmentTable[0].FragmentLength;
    if (Received > Missing) {
      // More than the fragment holds cannot have been put into it.
      return EFI_DEVICE_ERROR;
    }
    Missing -= Received;
    Bulk += Received;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TcpChannelReceiveFragments(TCP_CHANNEL *Channel, const BUFFER_FRAGMENT *Fragments,
                                      UINT32 Count, EFI_EVENT TimeoutEvent) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    Status = ReceiveRange(Channel, Fragments[Index].Bulk, Fragments[Index].Length, TimeoutEvent);
  }
  Channel->ReceiveToken.Packet.RxData = nullptr;
  return Status;
}

EFI_STATUS TcpChannelReceive(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet, EFI_EVENT TimeoutEvent) {
  BUFFER_FRAGMENT Inline[InlineFragments];
  UINT32 Count;
  EFI_STATUS Status;
  BUFFER_FRAGMENT *Fragments = FragmentsOf(Packet, Inline, &Count, &Status);
  if (!EFI_ERROR(Status)) {
    Status = TcpChannelReceiveFragments(Channel, Fragments, Count, TimeoutEvent);
  }
  FragmentsRelease(Fragments, Inline);
  return Status;
}
