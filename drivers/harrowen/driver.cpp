// The driver binding: an instance with the IPv4 configuration protocol for
// every controller with a managed network service, made by Start and taken
// down by Stop, and the image's entry routine.
#include "drivers/harrowen/driver.h"

#include "drivers/harrowen/component_name.h"
#include "drivers/harrowen/form.h"
#include "drivers/harrowen/ip4_config.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

namespace {

// The started interfaces. Stop finds its instance here from the child handle
// it is given, which needs no memory and trusts nothing another image put on
// a handle.
constinit LIST_LINK StartedPorts = {&StartedPorts, &StartedPorts};
using PORT_LIST = LIST_VIEW<&IP4_CONFIG_PORT::Link>;

VOID ManagedNetworkRelease(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_HANDLE MnpHandle) {
  (VOID) gBS->CloseProtocol(MnpHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, Image, Controller);
  NetServiceChildDestroy(Controller, Image, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                         MnpHandle);
}

VOID InstanceFree(IP4_CONFIG_PORT *Instance) {
  if (Instance->MacString != nullptr) {
    PoolFree(Instance->MacString);
  }
  PoolFree(Instance);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return gBS->OpenProtocol(Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr,
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Steps 5 to 9 of Start on a new instance: the interface's identity and MAC
// text, the media timer made, the protocol installed and the form put up. The
// form comes last, so that no failure needs to take it down again (a form that
// cannot be withdrawn would hold the instance); a failure undoes what the
// other steps made, and the caller frees the instance.
[[nodiscard]] EFI_STATUS InstanceSetUp(IP4_CONFIG_PORT *Instance) {
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Instance->Mnp->GetModeData(Instance->Mnp, nullptr, &Mode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    return Status;
  }
  UINTN AddressSize = Mode.HwAddressSize;
  if (AddressSize > sizeof(Instance->Identity.Address)) {
    return EFI_UNSUPPORTED;
  }
  Instance->Identity.IfType = (UINT16)Mode.IfType;
  Instance->Identity.AddressSize = (UINT8)AddressSize;
  MemMove(Instance->Identity.Address, Mode.CurrentAddress.Addr, AddressSize);

  Status = MakeMacString(Instance->Controller, Instance->Image, &Instance->MacString);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMediaPoll, Instance,
                            &Instance->MediaTimer);
  if (EFI_ERROR(Status)) {
    Instance->MediaTimer = nullptr;
    return Status;
  }
  EFI_HANDLE Controller = Instance->Controller;
  Status = gBS->InstallProtocolInterface(&Controller, &EFI_IP4_CONFIG_PROTOCOL_GUID,
                                         EFI_NATIVE_INTERFACE, &Instance->Ip4Config);
  if (EFI_ERROR(Status)) {
    (VOID) gBS->CloseEvent(Instance->MediaTimer);
    Instance->MediaTimer = nullptr;
    return Status;
  }
  // The interface works without its form; a form that could not be put up
  // is simply not there.
  (VOID) FormPublish(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&ParentDevicePath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &EFI_IP4_CONFIG_PROTOCOL_GUID, &Existing, Image,
                                   Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }

  EFI_HANDLE MnpHandle = nullptr;
  Status = NetServiceChildCreate(Controller, Image,
                                 &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &MnpHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Held BY_DRIVER, so that disconnecting the child reaches Stop.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->OpenProtocol(MnpHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&Mnp), Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    NetServiceChildDestroy(Controller, Image, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                           MnpHandle);
    return Status;
  }

  auto *Instance = static_cast<IP4_CONFIG_PORT *>(
      PoolAllocateCopy(sizeof(IP4_CONFIG_PORT_TEMPLATE), &IP4_CONFIG_PORT_TEMPLATE));
  if (Instance == nullptr) {
    ManagedNetworkRelease(Controller, Image, MnpHandle);
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Controller = Controller;
  Instance->Image = Image;
  Instance->ParentDevicePath = ParentDevicePath;
  Instance->Ip4Config = gIp4ConfigProtocolTemplate;
  Instance->State = CONFIG_IDLE;
  Instance->Mnp = Mnp;
  Instance->MnpHandle = MnpHandle;
  Status = InstanceSetUp(Instance);
  if (EFI_ERROR(Status)) {
    InstanceFree(Instance);
    ManagedNetworkRelease(Controller, Image, MnpHandle);
    return Status;
  }

  PORT_LIST(&StartedPorts).Append(Instance);

  // A record that only DHCP wrote lasts until the driver starts again.
  UINTN Size = 0;
  NIC_IP4_RECORD *Record = ReadRecordRaw(Instance, &Size);
  if (Record != nullptr) {
    if (!Record->Keep) {
      (VOID) StoreRecord(Instance, nullptr, FALSE);
    }
    PoolFree(Record);
  }
  return EFI_SUCCESS;
}

// Stop of the DHCP child of an exchange: the configuration ends as a device
// error, which the consumer learns through its done event.
VOID DhcpChildStop(IP4_CONFIG_PORT *Instance) {
  // At the level of the exchange's own notification, which could otherwise
  // report the end of the exchange in between.
  CALLBACK_LEVEL Level;
  ReleaseDhcpChild(Instance);
  Instance->State = CONFIG_FINISHED;
  Instance->Result = EFI_DEVICE_ERROR;
  if (Instance->DoneEvent != nullptr) {
    (VOID) gBS->SignalEvent(Instance->DoneEvent);
  }
}

// The firmware stops the driver on one of its children: the DHCP child of an
// exchange, or the managed network child that stands for the interface.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  for (IP4_CONFIG_PORT *Instance : PORT_LIST(&StartedPorts)) {
    if (Instance->Dhcp4Handle != nullptr && Instance->Dhcp4Handle == Controller) {
      DhcpChildStop(Instance);
      return EFI_SUCCESS;
    }
    if (Instance->MnpHandle != Controller) {
      continue;
    }
    EFI_HANDLE Nic = Instance->Controller;
    {
      // No tick of the link watch and no end of an exchange runs in between.
      CALLBACK_LEVEL Level;
      // What others may hold goes first; while it cannot, the interface stays
      // whole and started.
      EFI_STATUS Status = FormWithdraw(Instance);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Status =
          gBS->UninstallProtocolInterface(Nic, &EFI_IP4_CONFIG_PROTOCOL_GUID, &Instance->Ip4Config);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      PORT_LIST::Unlink(Instance);
      // Then what could fire into the instance: the link watch, which reads the
      // managed network child, and the exchange; the child after them.
      (VOID) gBS->SetTimer(Instance->MediaTimer, TimerCancel, 0);
      (VOID) gBS->CloseEvent(Instance->MediaTimer);
      Instance->MediaTimer = nullptr;
      ResetInstance(Instance);
      ManagedNetworkRelease(Nic, Image, Instance->MnpHandle);
    }
    InstanceFree(Instance);
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

}  // namespace

constinit EFI_DRIVER_BINDING_PROTOCOL gIp4ConfigDriverBinding = {
    .Supported = Supported,
    .Start = Start,
    .Stop = Stop,
    .Version = IP4_CONFIG_DRIVER_BINDING_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

EFI_STATUS EFIAPI Ip4ConfigDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return DriverBindingInstall(ImageHandle, SystemTable, &gIp4ConfigDriverBinding, ImageHandle,
                              &gIp4ConfigComponentName, &gIp4ConfigComponentName2);
}
