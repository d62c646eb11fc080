// The driver's lifecycle: its entry and unload, the binding that starts it on
// every network controller with TCP4 (context, settings, login, pass-thru
// child) and stops it again, and the end of boot services.
#include "drivers/brannock/driver.h"

#include "drivers/brannock/component_name.h"
#include "drivers/brannock/config_data.h"
#include "drivers/brannock/config_form.h"
#include "drivers/brannock/connection.h"
#include "drivers/brannock/dhcp.h"
#include "drivers/brannock/ibft.h"
#include "drivers/brannock/initiator_name.h"
#include "drivers/brannock/pass_thru.h"
#include "drivers/brannock/session.h"
#include "support/debug_print.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/tcp4.h"

namespace {

using CONNECTION_LIST = LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>;

ISCSI_CONNECTION_CONTEXT *FirstConnection(ISCSI_SESSION_CONTEXT *Session) {
  return CONNECTION_LIST(&Session->Connections).First();
}

// The context whose PassThru is Interface, among the started controllers.
// Interfaces found on a handle are checked against the list rather than
// stepped back from blindly: any image may have put one there.
ISCSI_CONTROLLER_CONTEXT *StartedContextOfPassThru(VOID *Interface) {
  for (ISCSI_CONTROLLER_CONTEXT *Context : ISCSI_CONTROLLER_LIST(&gIscsiControllers)) {
    if (&Context->PassThru == Interface) {
      return Context;
    }
  }
  return nullptr;
}

// Whether an uninstall left the interface free to be released: it was taken
// off, or it was not there any more (nor, perhaps, the handle). A consumer
// that refused to let go keeps it installed.
BOOLEAN Uninstalled(EFI_STATUS Status) {
  return Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// Controller context
// ---------------------------------------------------------------------------

VOID EFIAPI ExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

ISCSI_CONTROLLER_CONTEXT *ControllerContextCreate(EFI_HANDLE Image, EFI_HANDLE Controller) {
  auto *Context = PoolNew<ISCSI_CONTROLLER_CONTEXT>();
  if (Context == nullptr) {
    return nullptr;
  }
  Context->Signature = ISCSI_CONTROLLER_SIGNATURE;
  Context->Image = Image;
  Context->Controller = Controller;
  ListInit(&Context->Link);
  if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExitBootServicesNotify, Context,
                                   &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                                   &Context->ExitBootServicesEvent))) {
    PoolFree(Context);
    return nullptr;
  }
  Context->PassThru = gIscsiPassThruTemplate;
  Context->PassThruMode.AdapterId = ISCSI_PASS_THRU_ADAPTER_ID;
  Context->PassThruMode.Attributes = ISCSI_PASS_THRU_ATTRIBUTES;
  Context->PassThruMode.IoAlign = ISCSI_PASS_THRU_IO_ALIGN;
  Context->PassThru.Mode = &Context->PassThruMode;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&Context->PassThruHandle,
                                              &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                              EFI_NATIVE_INTERFACE, &Context->PassThru))) {
    (VOID) gBS->CloseEvent(Context->ExitBootServicesEvent);
    PoolFree(Context);
    return nullptr;
  }
  SessionInit(&Context->Session, FALSE);
  return Context;
}

// Takes the child's protocols away and frees the record. What is still in use
// by someone who will not let go is not freed: a leak is better than an
// interface that points at freed memory.
VOID ControllerContextDestroy(ISCSI_CONTROLLER_CONTEXT *Context) {
  if (Context->DevicePath != nullptr) {
    if (!Uninstalled(gBS->UninstallProtocolInterface(
            Context->PassThruHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->DevicePath))) {
      return;
    }
    PoolFree(Context->DevicePath);
    Context->DevicePath = nullptr;
  }
  if (Context->PassThruHandle != nullptr) {
    if (!Uninstalled(gBS->UninstallProtocolInterface(
            Context->PassThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Context->PassThru))) {
      return;
    }
    Context->PassThruHandle = nullptr;
  }
  if (Context->ExitBootServicesEvent != nullptr) {
    (VOID) gBS->CloseEvent(Context->ExitBootServicesEvent);
  }
  ListUnlink(&Context->Link);
  PoolFree(Context);
}

// The operating system is taking over. Nothing here may allocate or free (that
// changes the memory map), use a protocol handler service or wait for the network,
// which may already be down: the connections are reset where they stand and the
// session is marked ended. The records, the event and the boot firmware table stay;
// should boot services carry on after all, Stop releases them.
VOID EFIAPI ExitBootServicesNotify(EFI_EVENT Event, VOID *Context) {
  EndSession(&static_cast<ISCSI_CONTROLLER_CONTEXT *>(Context)->Session);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

// The MAC text that names the controller's variables, into Text
// (MacTextLength(sizeof(EFI_MAC_ADDRESS)) units).
[[nodiscard]] EFI_STATUS ControllerMacText(EFI_HANDLE Controller, CHAR16 *Text) {
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  EFI_STATUS Status = NetMacAddressOf(Controller, &Mac, &MacSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MacToText(Mac.Addr, MacSize, NetVlanIdOf(Controller), Text);
  return EFI_SUCCESS;
}

// Whether the stored settings of the controller are enabled and take the
// initiator's address from DHCP. A record too short to say counts as no.
BOOLEAN DhcpConfiguredForController(EFI_HANDLE Controller) {
  CHAR16 MacText[MacTextLength(sizeof(EFI_MAC_ADDRESS))];
  if (EFI_ERROR(ControllerMacText(Controller, MacText))) {
    return FALSE;
  }
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(VariableReadAlloc(MacText, &ISCSI_SESSION_SETTINGS_GUID, &Buffer, &Size))) {
    return FALSE;
  }
  const auto *Bytes = static_cast<const UINT8 *>(Buffer);
  BOOLEAN Dhcp = Size >= 2 && Bytes[0] != 0 && Bytes[1] != 0;
  PoolFree(Buffer);
  return Dhcp;
}

// Everything the login needs: the initiator name, the port's stored settings
// and CHAP settings, and DHCP's addresses when the settings ask for them.
// EFI_NOT_STARTED for a port whose settings are disabled; the variable
// service's status for missing or oversized records, EFI_BAD_BUFFER_SIZE for
// short ones; DhcpAcquire's status.
[[nodiscard]] EFI_STATUS SessionSettingsLoad(ISCSI_CONTROLLER_CONTEXT *Context) {
  ISCSI_SESSION_CONTEXT *Session = &Context->Session;
  UINTN NameSize = ISCSI_NAME_SIZE;
  EFI_STATUS Status =
      gIscsiInitiatorName.Get(&gIscsiInitiatorName, &NameSize, Session->InitiatorName);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->InitiatorNameLength = NameSize;

  CHAR16 MacText[MacTextLength(sizeof(EFI_MAC_ADDRESS))];
  Status = ControllerMacText(Context->Controller, MacText);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Read aside first: a disabled record is never the session's. A record shorter
  // than its layout (one set by hand, with U-Boot's setenv -e say) is refused:
  // the rest of it would be whatever the buffer held.
  ISCSI_SESSION_SETTINGS Settings;
  UINTN Size = sizeof(Settings);
  Status = gRT->GetVariable(MacText, &ISCSI_SESSION_SETTINGS_GUID, nullptr, &Size, &Settings);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Size != sizeof(Settings)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Settings.IscsiEnabled == 0) {
    return EFI_NOT_STARTED;
  }
  ISCSI_CHAP_SETTINGS Chap;
  Size = sizeof(Chap);
  Status = gRT->GetVariable(MacText, &ISCSI_CHAP_STORE_GUID, nullptr, &Size, &Chap);
  if (!EFI_ERROR(Status) && Size != sizeof(Chap)) {
    Status = EFI_BAD_BUFFER_SIZE;
  }
  Session->SessionSettings = Settings;
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Session->AuthData.Config = Chap;
  MemZero(&Chap, sizeof(Chap));
  if (Session->SessionSettings.DhcpEnabled != 0) {
    return DhcpAcquire(Context->Image, Context->Controller, Session);
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Driver binding
// ---------------------------------------------------------------------------

// A remaining path is acceptable when it is well formed and names an iSCSI
// device somewhere.
BOOLEAN RemainingPathNamesIscsi(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (!DevicePathIsValid(Remaining, 0)) {
    return FALSE;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !NodeIsEnd(Node); Node = NodeNext(Node)) {
    if (NodeType(Node) == MESSAGING_DEVICE_PATH && NodeSubType(Node) == MSG_ISCSI_DP) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  if (!EFI_ERROR(gBS->OpenProtocol(ControllerHandle, &ISCSI_DRIVER_ID_GUID, nullptr, Image,
                                   ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(gBS->OpenProtocol(ControllerHandle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                  nullptr, Image, ControllerHandle,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  if (RemainingDevicePath != nullptr && !RemainingPathNamesIscsi(RemainingDevicePath)) {
    return EFI_UNSUPPORTED;
  }
  if (DhcpConfiguredForController(ControllerHandle) &&
      EFI_ERROR(gBS->OpenProtocol(ControllerHandle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                  nullptr, Image, ControllerHandle,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// What Start does before the controller is marked as started. Nothing after
// could find these again, so a failure here undoes them all.
[[nodiscard]] EFI_STATUS ControllerClaim(ISCSI_CONTROLLER_CONTEXT *Context) {
  EFI_HANDLE Image = Context->Image;
  EFI_HANDLE Controller = Context->Controller;
  EFI_STATUS Status = NetServiceChildCreate(
      Controller, Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &Context->TcpChildHandle);
  if (EFI_ERROR(Status)) {
    Context->TcpChildHandle = nullptr;
    return Status;
  }
  // Held BY_DRIVER so that the firmware routes a disconnect of the child here.
  EFI_TCP4_PROTOCOL *Tcp4 = nullptr;
  Status = gBS->OpenProtocol(Context->TcpChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&Tcp4), Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&Controller, &ISCSI_DRIVER_ID_GUID, EFI_NATIVE_INTERFACE,
                                           &Context->Identifier);
    if (!EFI_ERROR(Status)) {
      ISCSI_CONTROLLER_LIST(&gIscsiControllers).Append(Context);
      return EFI_SUCCESS;
    }
    (VOID) gBS->CloseProtocol(Context->TcpChildHandle, &EFI_TCP4_PROTOCOL_GUID, Image, Controller);
  }
  NetServiceChildDestroy(Controller, Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                         Context->TcpChildHandle);
  Context->TcpChildHandle = nullptr;
  return Status;
}

// Settings, login and the pass-thru child's device path. A failure leaves the
// controller started, so that it can be configured and stopped; Start aborts
// the session.
[[nodiscard]] EFI_STATUS ControllerLogin(ISCSI_CONTROLLER_CONTEXT *Context) {
  EFI_HANDLE Image = Context->Image;
  ISCSI_SESSION_CONTEXT *Session = &Context->Session;
  EFI_STATUS Status = SessionSettingsLoad(Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->LoginAttempted = TRUE;
  Status = LoginSessionFollowingRedirection(Image, Context->Controller, Context->PassThruHandle,
                                            Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->DevicePath = SessionDevicePathBuild(Context, &Status);
  if (Context->DevicePath == nullptr) {
    return Status;
  }
  Status = gBS->InstallProtocolInterface(&Context->PassThruHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                         EFI_NATIVE_INTERFACE, Context->DevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_TCP4_PROTOCOL *Tcp4 = nullptr;
  Status = gBS->OpenProtocol(Context->TcpChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                             reinterpret_cast<VOID **>(&Tcp4), Image, Context->PassThruHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // The session's own open names the child handle: it goes before the
    // handle does.
    AbortSession(Session);
    if (!EFI_ERROR(gBS->UninstallMultipleProtocolInterfaces(
            Context->PassThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Context->PassThru,
            &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->DevicePath, nullptr))) {
      PoolFree(Context->DevicePath);
      Context->DevicePath = nullptr;
      Context->PassThruHandle = nullptr;
    }
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  ISCSI_CONTROLLER_CONTEXT *Context =
      ControllerContextCreate(This->DriverBindingHandle, ControllerHandle);
  if (Context == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = ControllerClaim(Context);
  if (EFI_ERROR(Status)) {
    ControllerContextDestroy(Context);
    return Status;
  }
  // Listed whatever the login does, so that a port can be configured.
  (VOID) ConfigFormUpdate(Context->Image, ControllerHandle, TRUE);
  Status = ControllerLogin(Context);
  if (EFI_ERROR(Status)) {
    AbortSession(&Context->Session);
    return Status;
  }
  BootFirmwareTablePublish();
  return EFI_SUCCESS;
}

// The first call (children given) unties the TCP4 children from the pass-thru
// child; the second releases everything the controller had.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  if (NumberOfChildren != 0) {
    VOID *Interface = nullptr;
    if (ChildHandleBuffer == nullptr ||
        EFI_ERROR(gBS->OpenProtocol(ChildHandleBuffer[0], &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                    &Interface, Image, ControllerHandle,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      return EFI_DEVICE_ERROR;
    }
    ISCSI_CONTROLLER_CONTEXT *Context = StartedContextOfPassThru(Interface);
    if (Context == nullptr) {
      return EFI_DEVICE_ERROR;
    }
    (VOID) gBS->CloseProtocol(Context->TcpChildHandle, &EFI_TCP4_PROTOCOL_GUID, Context->Image,
                              Context->PassThruHandle);
    ISCSI_CONNECTION_CONTEXT *Connection = FirstConnection(&Context->Session);
    if (Connection != nullptr) {
      (VOID) gBS->CloseProtocol(Connection->TcpChannel.ChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                                Context->Image, Context->PassThruHandle);
      Connection->OpenedForChild = nullptr;
    }
    return EFI_SUCCESS;
  }

  EFI_HANDLE Nic = NetControllerOfChild(ControllerHandle, &EFI_TCP4_PROTOCOL_GUID);
  ISCSI_CONTROLLER_CONTEXT *Context = nullptr;
  if (Nic == nullptr || EFI_ERROR(ControllerContextOfController(Nic, &Context))) {
    return EFI_DEVICE_ERROR;
  }
  // The mark goes first: while it cannot be taken away, everything else
  // stays as it was, so nothing it leads to is freed.
  if (EFI_ERROR(
          gBS->UninstallProtocolInterface(Nic, &ISCSI_DRIVER_ID_GUID, &Context->Identifier))) {
    return EFI_DEVICE_ERROR;
  }
  ListUnlink(&Context->Link);
  ListInit(&Context->Link);
  (VOID) ConfigFormUpdate(Image, Nic, FALSE);
  if (Context->TcpChildHandle != nullptr) {
    (VOID) gBS->CloseProtocol(Context->TcpChildHandle, &EFI_TCP4_PROTOCOL_GUID, Image, Nic);
    NetServiceChildDestroy(Nic, Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                           Context->TcpChildHandle);
    Context->TcpChildHandle = nullptr;
  }
  BootFirmwareTablePublish();
  LogoutSession(&Context->Session);
  ControllerContextDestroy(Context);
  return EFI_SUCCESS;
}

// EFI_SUCCESS when this driver holds Protocol on Handle BY_DRIVER (Handle is
// then one of its TCP4 children), EFI_UNSUPPORTED otherwise.
[[nodiscard]] EFI_STATUS ControllerIsManaged(EFI_HANDLE Handle, EFI_HANDLE Image,
                                             const EFI_GUID *Protocol) {
  EFI_HANDLE Nic = NetControllerOfChild(Handle, Protocol);
  if (Nic == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, Protocol, &Interface, Image, Nic, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) {
    return EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    (VOID) gBS->CloseProtocol(Handle, Protocol, Image, Nic);
  }
  return EFI_UNSUPPORTED;
}

// Takes the binding's name protocols off Handle, those that are there. The
// first is the one whose failure counts.
[[nodiscard]] EFI_STATUS NameProtocolsUninstall(EFI_HANDLE Handle) {
  VOID *Name = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &Name))) {
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(Handle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, Name);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  VOID *Name2 = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &Name2))) {
    (VOID) gBS->UninstallProtocolInterface(Handle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, Name2);
  }
  return EFI_SUCCESS;
}

}  // namespace

constinit EFI_DRIVER_BINDING_PROTOCOL gIscsiDriverBinding = {
    .Supported = Supported,
    .Start = Start,
    .Stop = Stop,
    .Version = ISCSI_DRIVER_BINDING_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

// ---------------------------------------------------------------------------
// The component names' way to the controller
// ---------------------------------------------------------------------------

EFI_STATUS PassThruChildController(EFI_HANDLE ChildHandle, EFI_HANDLE *Controller) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Interface,
                        gImageHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ISCSI_CONTROLLER_CONTEXT *Context = StartedContextOfPassThru(Interface);
  if (Context == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Controller = Context->Controller;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Entry and unload
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI InitiatorDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Existing = nullptr;
  if (!EFI_ERROR(
          gBS->LocateProtocol(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, nullptr, &Existing))) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status =
      DriverBindingInstall(ImageHandle, SystemTable, &gIscsiDriverBinding, ImageHandle,
                           &gIscsiComponentName, &gIscsiComponentName2);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                                         EFI_NATIVE_INTERFACE, &gIscsiInitiatorName);
  if (EFI_ERROR(Status)) {
    (VOID) NameProtocolsUninstall(ImageHandle);
    (VOID) gBS->UninstallProtocolInterface(ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                           &gIscsiDriverBinding);
    return Status;
  }
  // Firmware without configuration routing (U-Boot has an HII database but no
  // routing and no browser) cannot show the form: the driver works without it, on
  // the settings stored in its variables or found by DHCP.
  Status = ConfigFormInit();
  if (Status == EFI_NOT_FOUND) {
    DebugPrint(
        u"Brannock: no configuration routing, so no setup form; the settings come from "
        u"the stored variables");
    Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    (VOID) NameProtocolsUninstall(ImageHandle);
    (VOID) gBS->UninstallMultipleProtocolInterfaces(
        ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gIscsiDriverBinding,
        &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &gIscsiInitiatorName, nullptr);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InitiatorDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE BindingHandle = gIscsiDriverBinding.DriverBindingHandle;
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Stopping one controller destroys handles further on in the list (its TCP4
  // children); they are no longer managed by then and are passed over.
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    if (EFI_ERROR(ControllerIsManaged(Handles[Index], BindingHandle, &EFI_TCP4_PROTOCOL_GUID))) {
      continue;
    }
    Status = gBS->DisconnectController(Handles[Index], BindingHandle, nullptr);
    if (EFI_ERROR(Status)) {
      PoolFree(Handles);
      return Status;
    }
  }
  PoolFree(Handles);

  Status = ConfigFormUnload(BindingHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NameProtocolsUninstall(BindingHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gIscsiDriverBinding,
      &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &gIscsiInitiatorName, nullptr);
  if (!EFI_ERROR(Status)) {
    ControllerNameTableRelease();
  }
  return Status;
}
