// The IPv4 configuration protocol of one interface: Start, Stop and GetData,
// the DHCP exchange that finds a configuration when no static one is stored,
// and the link watch that tells the consumer to restart.
#include "drivers/harrowen/ip4_config.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

constinit DEFERRED_CALL_PROTOCOL *gDeferredCall = nullptr;

EFI_STATUS EFIAPI DeferredCallConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A platform without the service simply has nothing deferred to run.
  if (EFI_ERROR(gBS->LocateProtocol(&DEFERRED_CALL_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID **>(&gDeferredCall)))) {
    gDeferredCall = nullptr;
  }
  return EFI_SUCCESS;
}

VOID DispatchDeferredCalls() {
  if (gDeferredCall != nullptr) {
    (VOID) gDeferredCall->DispatchCalls();
  }
}

namespace {

// ---------------------------------------------------------------------------
// DHCP options sent
// ---------------------------------------------------------------------------

constexpr UINT8 DHCP_OPTION_HOST_NAME = 12;
// Parameter request list: subnet mask and router.
constinit UINT8 ParameterRequestOption[] = {55, 2, 1, 3};

// Room for the "Hostname" variable, and the most an option can carry.
constexpr UINTN HOST_NAME_ROOM = 256;
constexpr UINTN DHCP_OPTION_MAX_DATA = 255;

// The host-name option for the "Hostname" variable, in a new pool buffer;
// null with EFI_SUCCESS when there is none to send. A name that does not fit
// one option's length is not sent: cut short it would name another host.
[[nodiscard]] EFI_STATUS HostNameOption(EFI_DHCP4_PACKET_OPTION **Option) {
  *Option = nullptr;
  UINT8 Name[HOST_NAME_ROOM];
  UINTN Size = sizeof(Name);
  if (EFI_ERROR(gRT->GetVariable(u"Hostname", &HOST_NAME_VENDOR_GUID, nullptr, &Size, Name)) ||
      Size == 0 || Size > DHCP_OPTION_MAX_DATA) {
    return EFI_SUCCESS;
  }
  auto *Built = static_cast<EFI_DHCP4_PACKET_OPTION *>(PoolAllocate(2 + Size));
  if (Built == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Built->OpCode = DHCP_OPTION_HOST_NAME;
  Built->Length = (UINT8)Size;
  MemMove(Built->Data, Name, Size);
  *Option = Built;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The exchange
// ---------------------------------------------------------------------------

// Takes the lease into a new DHCP-origin record, stores it, and tells the
// consumer that the exchange is over, whatever its outcome.
VOID DhcpComplete(IP4_CONFIG_PORT *Instance) {
  Instance->State = CONFIG_FINISHED;
  Instance->Result = EFI_TIMEOUT;
  EFI_DHCP4_MODE_DATA Mode;
  if (!EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode)) &&
      Mode.State == Dhcp4Bound) {
    BOOLEAN Keep = FALSE;
    if (Instance->Current != nullptr) {
      Keep = Instance->Current->Keep;
      PoolFree(Instance->Current);
    }
    auto *Record = static_cast<NIC_IP4_RECORD *>(PoolAllocateZero(RecordSizeFor(2)));
    Instance->Current = Record;
    if (Record == nullptr) {
      Instance->Result = EFI_OUT_OF_RESOURCES;
    } else {
      Record->Identity = Instance->Identity;
      Record->Origin = RECORD_ORIGIN_DHCP;
      Record->Keep = Keep;
      Record->IpConfig.StationAddress = Mode.ClientAddress;
      Record->IpConfig.SubnetMask = Mode.SubnetMask;
      EFI_IP4_ROUTE_TABLE *Routes = RecordRoutes(Record);
      Routes[0].SubnetAddress =
          Ip4FromHost(Ip4ToHost(Mode.ClientAddress) & Ip4ToHost(Mode.SubnetMask));
      Routes[0].SubnetMask = Mode.SubnetMask;
      Record->IpConfig.RouteTableSize = 1;
      if (Ip4ToHost(Mode.RouterAddress) != 0) {
        Routes[1].GatewayAddress = Mode.RouterAddress;
        Record->IpConfig.RouteTableSize = 2;
      }
      Record->IpConfig.RouteTable = Routes;
      Instance->Result = EFI_SUCCESS;
      // A record that cannot be stored still serves this boot.
      (VOID) StoreRecord(Instance, Record, FALSE);
    }
  }
  if (Instance->DoneEvent != nullptr) {
    (VOID) gBS->SignalEvent(Instance->DoneEvent);
  }
  ReleaseDhcpChild(Instance);
  DispatchDeferredCalls();
}

VOID EFIAPI OnDhcpComplete(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<IP4_CONFIG_PORT *>(Context);
  // An exchange that Stop or the loss of the child has already ended has
  // nothing left to report.
  if (Instance->State != CONFIG_ACQUIRING || Instance->Dhcp4 == nullptr) {
    return;
  }
  DhcpComplete(Instance);
}

// Steps 7 to 10 of Start: a DHCP child, its configuration and the exchange
// begun (or, on a service already bound, its result taken at once).
[[nodiscard]] EFI_STATUS DhcpBegin(IP4_CONFIG_PORT *Instance) {
  EFI_STATUS Status =
      NetServiceChildCreate(Instance->Controller, Instance->Image,
                            &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &Instance->Dhcp4Handle);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4Handle = nullptr;
    return Status;
  }
  Status = gBS->OpenProtocol(Instance->Dhcp4Handle, &EFI_DHCP4_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&Instance->Dhcp4), Instance->Image,
                             Instance->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4 = nullptr;
    return Status;
  }
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  EFI_DHCP4_MODE_DATA Mode;
  Status = Dhcp4->GetModeData(Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode.State == Dhcp4Bound) {
    DhcpComplete(Instance);
    return EFI_SUCCESS;
  }

  // The service's own try counts, timeouts and callback stay; only the
  // options are this driver's.
  EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
  EFI_DHCP4_PACKET_OPTION *HostName = nullptr;
  Status = HostNameOption(&HostName);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DHCP4_PACKET_OPTION *Options[2] = {
      reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(ParameterRequestOption), HostName};
  Config.OptionCount = HostName != nullptr ? 2 : 1;
  Config.OptionList = Options;
  Status = Dhcp4->Configure(Dhcp4, &Config);
  if (HostName != nullptr) {
    PoolFree(HostName);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDhcpComplete, Instance,
                            &Instance->DhcpEvent);
  if (EFI_ERROR(Status)) {
    Instance->DhcpEvent = nullptr;
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, Instance->DhcpEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->State = CONFIG_ACQUIRING;
  Instance->Result = EFI_NOT_READY;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The protocol
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI Ip4ConfigStart(EFI_IP4_CONFIG_PROTOCOL *This, EFI_EVENT DoneEvent,
                                 EFI_EVENT ReconfigEvent) {
  if (This == nullptr || DoneEvent == nullptr || ReconfigEvent == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CONFIG_PORT *Instance = InstanceOfIp4Config(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  {
    CALLBACK_LEVEL Level;
    if (Instance->State != CONFIG_IDLE) {
      Status = EFI_ALREADY_STARTED;
    } else {
      Instance->Current = LoadRecord(Instance);
      if (Instance->Current == nullptr && Instance->SkipNextStart) {
        // The interface was just marked as not configured: this start stays
        // idle, the next one asks DHCP again. An idle interface holds none of
        // the consumer's events: a Stop could not hand them back, and the
        // consumer may close them.
        Instance->SkipNextStart = FALSE;
      } else {
        Instance->DoneEvent = DoneEvent;
        Instance->ReconfigEvent = ReconfigEvent;
        if (Instance->Current != nullptr && Instance->Current->Origin == RECORD_ORIGIN_STATIC) {
          Instance->State = CONFIG_FINISHED;
          Instance->Result = EFI_SUCCESS;
          (VOID) gBS->SignalEvent(DoneEvent);
        } else {
          Status = DhcpBegin(Instance);
          if (EFI_ERROR(Status)) {
            ResetInstance(Instance);
          }
        }
      }
    }
  }
  DispatchDeferredCalls();
  return Status;
}

EFI_STATUS EFIAPI Ip4ConfigStop(EFI_IP4_CONFIG_PROTOCOL *This) {
  IP4_CONFIG_PORT *Instance = InstanceOfIp4Config(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CALLBACK_LEVEL Level;
  if (Instance->State == CONFIG_IDLE) {
    return EFI_NOT_STARTED;
  }
  ResetInstance(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ConfigGetData(EFI_IP4_CONFIG_PROTOCOL *This, UINTN *IpConfigDataSize,
                                   EFI_IP4_IPCONFIG_DATA *IpConfigData) {
  IP4_CONFIG_PORT *Instance = InstanceOfIp4Config(This);
  if (Instance == nullptr || IpConfigDataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CALLBACK_LEVEL Level;
  if (Instance->State == CONFIG_IDLE) {
    return EFI_NOT_STARTED;
  }
  if (Instance->State == CONFIG_ACQUIRING) {
    return EFI_NOT_READY;
  }
  if (EFI_ERROR(Instance->Result)) {
    return Instance->Result;
  }
  const NIC_IP4_RECORD *Current = Instance->Current;
  if (Current == nullptr) {
    return EFI_NOT_READY;
  }
  UINT32 Routes = Current->IpConfig.RouteTableSize;
  UINTN Needed = sizeof(EFI_IP4_IPCONFIG_DATA) + Routes * sizeof(EFI_IP4_ROUTE_TABLE);
  EFI_STATUS Status = EFI_SUCCESS;
  if (*IpConfigDataSize < Needed || IpConfigData == nullptr) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    MemMove(IpConfigData, &Current->IpConfig, Needed);
    IpConfigData->RouteTable =
        Routes == 0 ? nullptr : reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(IpConfigData + 1);
  }
  *IpConfigDataSize = Needed;
  return Status;
}

}  // namespace

constinit const EFI_IP4_CONFIG_PROTOCOL gIp4ConfigProtocolTemplate = {Ip4ConfigStart, Ip4ConfigStop,
                                                                      Ip4ConfigGetData};

IP4_CONFIG_PORT *InstanceOfIp4Config(EFI_IP4_CONFIG_PROTOCOL *This) {
  // Any image may install the protocol: only interfaces made from this
  // driver's template are stepped back from.
  if (This == nullptr || This->Start != Ip4ConfigStart) {
    return nullptr;
  }
  IP4_CONFIG_PORT *Instance = ContainerOf<&IP4_CONFIG_PORT::Ip4Config>(This);
  return Instance->Signature == IP4_CONFIG_PORT_SIGNATURE ? Instance : nullptr;
}

// ---------------------------------------------------------------------------
// Releasing
// ---------------------------------------------------------------------------

VOID ReleaseDhcpChild(IP4_CONFIG_PORT *Instance) {
  // The fields are cleared first: stopping the child may signal its event,
  // and a notification that runs then must find the exchange over.
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  EFI_HANDLE Child = Instance->Dhcp4Handle;
  EFI_EVENT Event = Instance->DhcpEvent;
  Instance->Dhcp4 = nullptr;
  Instance->Dhcp4Handle = nullptr;
  Instance->DhcpEvent = nullptr;
  if (Dhcp4 != nullptr) {
    // Only an exchange of this driver's own is stopped: a service that some
    // other client had bound already keeps that client's lease.
    if (Event != nullptr) {
      (VOID) Dhcp4->Stop(Dhcp4);
    }
    (VOID)
        gBS->CloseProtocol(Child, &EFI_DHCP4_PROTOCOL_GUID, Instance->Image, Instance->Controller);
  }
  if (Child != nullptr) {
    NetServiceChildDestroy(Instance->Controller, Instance->Image,
                           &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, Child);
  }
  if (Event != nullptr) {
    (VOID) gBS->CloseEvent(Event);
  }
}

VOID ResetInstance(IP4_CONFIG_PORT *Instance) {
  // Idle, and the exchange gone, before the record is freed: a DHCP completion
  // that runs in between finds nothing to report and nothing to free.
  CALLBACK_LEVEL Level;
  NIC_IP4_RECORD *Current = Instance->Current;
  Instance->Current = nullptr;
  Instance->State = CONFIG_IDLE;
  Instance->DoneEvent = nullptr;
  Instance->ReconfigEvent = nullptr;
  ReleaseDhcpChild(Instance);
  if (Current != nullptr) {
    PoolFree(Current);
  }
}

// ---------------------------------------------------------------------------
// The link watch
// ---------------------------------------------------------------------------

VOID EFIAPI OnMediaPoll(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<IP4_CONFIG_PORT *>(Context);
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Instance->Mnp->GetModeData(Instance->Mnp, nullptr, &Mode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    return;
  }
  BOOLEAN Old = Instance->MediaPresent;
  Instance->MediaPresent = Mode.MediaPresent;
  if (!Old && Mode.MediaPresent && Instance->ReconfigEvent != nullptr) {
    (VOID) gBS->SignalEvent(Instance->ReconfigEvent);
    DispatchDeferredCalls();
  }
}
