#include "drivers/brannock/dhcp.h"

#include "drivers/brannock/text_keys.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

static constexpr CHAR8 RootPathPrefix[] = "iscsi:";
static constexpr UINTN RootPathPrefixLength = sizeof(RootPathPrefix) - 1;

// The fields of a root path after its prefix, in their order.
enum ROOT_PATH_FIELD : UINTN {
  RootPathServer,
  RootPathProtocol,
  RootPathPort,
  RootPathLun,
  RootPathTarget,
  RootPathFieldCount
};

// Option 55 as the initiator sends it: the root path's code is always there, but only
// counted in the length when the target comes from DHCP.
static constexpr UINT8 RequestListSize = 6;
static constexpr UINT8 RequestedCodes[] = {DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER,
                                           DHCP_OPTION_DNS_SERVERS, DHCP_OPTION_ROOT_PATH};

// ---------------------------------------------------------------------------
// Root path
// ---------------------------------------------------------------------------

// Splits Text in place into the root path's fields (null: absent). FALSE when the text
// ends before the target name's place was reached.
static BOOLEAN RootPathSplit(CHAR8 *Text, CHAR8 *(&Fields)[RootPathFieldCount]) {
  CHAR8 *Cursor = Text;
  for (UINTN Index = 0; Index < RootPathFieldCount; Index++) {
    Fields[Index] = nullptr;
  }
  for (UINTN Index = 0; Index < RootPathFieldCount; Index++) {
    if (*Cursor == '\0') {
      return FALSE;
    }
    if (*Cursor == ':') {
      Cursor++;  // an absent field, ended by its separator
      continue;
    }
    Fields[Index] = Cursor;
    if (Index == RootPathTarget) {
      break;  // the target name keeps every ":" it holds
    }
    while (*Cursor != '\0' && *Cursor != ':') {
      Cursor++;
    }
    if (*Cursor == ':') {
      *Cursor++ = '\0';
    }
  }
  return TRUE;
}

// The fields into the settings, in the order the fields come.
static EFI_STATUS RootPathApply(CHAR8 *(&Fields)[RootPathFieldCount],
                                ISCSI_SESSION_SETTINGS *Settings) {
  const CHAR8 *Protocol = Fields[RootPathProtocol];
  if (Fields[RootPathServer] == nullptr || Fields[RootPathTarget] == nullptr ||
      (Protocol != nullptr && AsciiLength(Protocol) > 1)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = Ipv4FromText(Fields[RootPathServer], &Settings->TargetIpAddress);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only TCP carries iSCSI.
  if (Protocol != nullptr && Protocol[0] != '6') {
    return EFI_INVALID_PARAMETER;
  }
  Settings->TargetPort = ISCSI_DEFAULT_TARGET_PORT;
  if (Fields[RootPathPort] != nullptr) {
    // A port the server got wrong must not quietly become another port.
    const CHAR8 *Digit = Fields[RootPathPort];
    while (*Digit >= '0' && *Digit <= '9') {
      Digit++;
    }
    UINT64 Port = AsciiParseDecimal(Fields[RootPathPort]);
    if (*Digit != '\0' || Digit - Fields[RootPathPort] > 5 || Port == 0 || Port > 0xFFFF) {
      return EFI_INVALID_PARAMETER;
    }
    Settings->TargetPort = static_cast<UINT16>(Port);
  }
  if (Fields[RootPathLun] != nullptr) {
    Status = LunFromText(Fields[RootPathLun], Settings->BootLun);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  } else {
    MemZero(Settings->BootLun, sizeof(Settings->BootLun));
  }
  CHAR8 *Target = Fields[RootPathTarget];
  UINTN TargetLength = AsciiLength(Target);
  if (TargetLength > ISCSI_NAME_SIZE - 1) {
    return EFI_INVALID_PARAMETER;
  }
  Status = IqnNameNormalize(Target, TargetLength);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MemMove(Settings->TargetName, Target, TargetLength + 1);
  return EFI_SUCCESS;
}

EFI_STATUS RootPathParse(const UINT8 *Data, UINT8 Length, ISCSI_SESSION_SETTINGS *Settings) {
  if (Length <= RootPathPrefixLength ||
      MemCompare(Data, RootPathPrefix, RootPathPrefixLength) != 0) {
    return EFI_NOT_FOUND;
  }
  // A terminated copy: the option's bytes are not, and the split writes into it.
  UINTN TextLength = Length - RootPathPrefixLength;
  CHAR8 *Text = static_cast<CHAR8 *>(PoolAllocate(TextLength + 1));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemMove(Text, Data + RootPathPrefixLength, TextLength);
  Text[TextLength] = '\0';
  CHAR8 *Fields[RootPathFieldCount];
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (RootPathSplit(Text, Fields)) {
    Status = RootPathApply(Fields, Settings);
  }
  PoolFree(Text);
  return Status;
}

// ---------------------------------------------------------------------------
// Options of a packet
// ---------------------------------------------------------------------------

// The packet's options as a new pool list (the entries point into the packet): counted
// first, then listed. EFI_DEVICE_ERROR when either Parse fails, EFI_OUT_OF_RESOURCES;
// *List is null and *Count 0 on failure or when the packet has no options.
static EFI_STATUS OptionsList(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_PACKET *Packet,
                              EFI_DHCP4_PACKET_OPTION ***List, UINT32 *Count) {
  *List = nullptr;
  UINT32 Found = 0;
  *Count = 0;
  if (Dhcp4->Parse(Dhcp4, Packet, &Found, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_DEVICE_ERROR;
  }
  if (Found == 0) {
    return EFI_SUCCESS;
  }
  auto **Options = static_cast<EFI_DHCP4_PACKET_OPTION **>(
      PoolAllocate(Found * sizeof(EFI_DHCP4_PACKET_OPTION *)));
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Dhcp4->Parse(Dhcp4, Packet, &Found, Options))) {
    PoolFree(Options);
    return EFI_DEVICE_ERROR;
  }
  *List = Options;
  *Count = Found;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Offers
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI DhcpOfferCheck(EFI_DHCP4_PROTOCOL *This, VOID *Context,
                                 EFI_DHCP4_STATE CurrentState, EFI_DHCP4_EVENT Dhcp4Event,
                                 EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) {
  if (Dhcp4Event != Dhcp4RcvdOffer && Dhcp4Event != Dhcp4SelectOffer) {
    return EFI_SUCCESS;
  }
  if (Context == nullptr) {
    return EFI_NOT_READY;
  }
  EFI_DHCP4_PACKET_OPTION **List;
  UINT32 Count;
  if (EFI_ERROR(OptionsList(This, Packet, &List, &Count))) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = EFI_NOT_READY;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (List[Index]->OpCode == DHCP_OPTION_ROOT_PATH) {
      Status = RootPathParse(List[Index]->Data, List[Index]->Length,
                             static_cast<ISCSI_SESSION_SETTINGS *>(Context));
      break;
    }
  }
  if (List != nullptr) {
    PoolFree(List);
  }
  return Status;
}

// ---------------------------------------------------------------------------
// Ack
// ---------------------------------------------------------------------------

EFI_STATUS DhcpAckParse(EFI_DHCP4_PROTOCOL *Dhcp4, ISCSI_SESSION_CONTEXT *Session) {
  EFI_DHCP4_MODE_DATA Mode;
  MemZero(&Mode, sizeof(Mode));
  EFI_STATUS Status = Dhcp4->GetModeData(Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode.State != Dhcp4Bound) {
    return EFI_NO_MAPPING;
  }
  ISCSI_SESSION_SETTINGS *Settings = &Session->SessionSettings;
  Settings->InitiatorAddress = Mode.ClientAddress;
  Settings->InitiatorSubnetMask = Mode.SubnetMask;
  Settings->InitiatorGateway = Mode.RouterAddress;

  EFI_DHCP4_PACKET_OPTION **List;
  UINT32 Count;
  Status = OptionsList(Dhcp4, Mode.ReplyPacket, &List, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = List[Index];
    if (Option->OpCode == DHCP_OPTION_DNS_SERVERS) {
      if (Option->Length == 0 || Option->Length % sizeof(EFI_IPv4_ADDRESS) != 0) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      MemMove(&Session->PrimaryDnsServer, Option->Data, sizeof(EFI_IPv4_ADDRESS));
      if (Option->Length > sizeof(EFI_IPv4_ADDRESS)) {
        MemMove(&Session->SecondaryDnsServer, Option->Data + sizeof(EFI_IPv4_ADDRESS),
                sizeof(EFI_IPv4_ADDRESS));
      }
    } else if (Option->OpCode == DHCP_OPTION_SERVER_ID) {
      if (Option->Length != sizeof(EFI_IPv4_ADDRESS)) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      MemMove(&Session->DhcpServerAddress, Option->Data, sizeof(EFI_IPv4_ADDRESS));
    }
  }
  if (List != nullptr) {
    PoolFree(List);
  }
  return Status;
}

// ---------------------------------------------------------------------------
// The exchange
// ---------------------------------------------------------------------------

// Configures the child, runs DHCP to its end and takes the lease. The request list is
// allocated into *RequestList for the caller to free.
static EFI_STATUS DhcpExchange(EFI_DHCP4_PROTOCOL *Dhcp4, ISCSI_SESSION_CONTEXT *Session,
                               UINT8 **RequestList) {
  BOOLEAN TargetFromDhcp = Session->SessionSettings.TargetFromDhcp != 0;
  UINT8 *List = static_cast<UINT8 *>(PoolAllocate(RequestListSize));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *RequestList = List;
  List[0] = DHCP_OPTION_PARAMETER_LIST;
  List[1] = TargetFromDhcp ? 4 : 3;
  MemMove(List + 2, RequestedCodes, sizeof(RequestedCodes));

  EFI_DHCP4_PACKET_OPTION *Options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(List)};
  EFI_DHCP4_CONFIG_DATA Config;
  MemZero(&Config, sizeof(Config));
  Config.OptionCount = 1;
  Config.OptionList = Options;
  if (TargetFromDhcp) {
    Config.Dhcp4Callback = DhcpOfferCheck;
    Config.CallbackContext = &Session->SessionSettings;
  }
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return DhcpAckParse(Dhcp4, Session);
}

EFI_STATUS DhcpAcquire(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_SESSION_CONTEXT *Session) {
  // An adapter that cannot tell leaves the answer at "present".
  BOOLEAN MediaPresent = TRUE;
  (VOID) NetMediaPresent(Controller, &MediaPresent);
  if (!MediaPresent) {
    return EFI_NO_MEDIA;
  }
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      NetServiceChildCreate(Controller, Image, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  UINT8 *RequestList = nullptr;
  Status = gBS->OpenProtocol(Child, &EFI_DHCP4_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Dhcp4),
                             Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Dhcp4 = nullptr;
  } else {
    Status = DhcpExchange(Dhcp4, Session, &RequestList);
  }

  // The lease is given up here: the addresses are used without one.
  if (RequestList != nullptr) {
    PoolFree(RequestList);
  }
  if (Dhcp4 != nullptr) {
    (VOID) Dhcp4->Stop(Dhcp4);
    (VOID) Dhcp4->Configure(Dhcp4, nullptr);
    (VOID) gBS->CloseProtocol(Child, &EFI_DHCP4_PROTOCOL_GUID, Image, Controller);
  }
  NetServiceChildDestroy(Controller, Image, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, Child);
  return Status;
}
