// The network stack's binding: every controller with a Simple Network adapter and
// no managed network service yet (the firmware's own stack is not shadowed) is
// driven through lwIP. One periodic timer runs the core for all of them.
#include "drivers/wexcombe/stack.h"
#include "lwip/timeouts.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "uefi/protocol/managed_network.h"

// 100 ns units: lwIP's fastest timer (TCP's) is 250 ms, a frame should not wait
// much longer than a tick.
inline constexpr UINT64 STACK_TICK_PERIOD = STACK_TICK_MILLISECONDS * 10000ULL;

static constinit LIST_LINK gStacks = {&gStacks, &gStacks};
static constinit EFI_EVENT gTickEvent = nullptr;

// Every received frame to lwIP, then lwIP's due timers. Runs at TPL_CALLBACK, as
// every other entry into lwIP does.
static VOID EFIAPI StackTick(EFI_EVENT Event, VOID *Context) {
  StackClockAdvance(STACK_TICK_MILLISECONDS);
  for (STACK_CONTROLLER *Stack : LIST_VIEW<&STACK_CONTROLLER::Link>(&gStacks)) {
    SnpNetifPoll(Stack);
  }
  sys_check_timeouts();
}

static STACK_CONTROLLER *StackOfController(EFI_HANDLE Controller, EFI_HANDLE Image) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &STACK_CONTROLLER_GUID, &Interface, Image, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  auto *Stack = static_cast<STACK_CONTROLLER *>(Interface);
  return Stack != nullptr && Stack->Signature == STACK_CONTROLLER_SIGNATURE ? Stack : nullptr;
}

static EFI_STATUS EFIAPI StackSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                   nullptr, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Interface,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  (VOID) gBS->CloseProtocol(Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID,
                            This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Starts or stops the shared timer as the first controller comes and the last goes.
static EFI_STATUS TickUpdate() {
  if (ListIsEmpty(&gStacks)) {
    if (gTickEvent != nullptr) {
      (VOID) gBS->CloseEvent(gTickEvent);
      gTickEvent = nullptr;
    }
    return EFI_SUCCESS;
  }
  if (gTickEvent != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StackTick, nullptr, &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->SetTimer(Event, TimerPeriodic, STACK_TICK_PERIOD);
  if (EFI_ERROR(Status)) {
    (VOID) gBS->CloseEvent(Event);
    return Status;
  }
  gTickEvent = Event;
  return EFI_SUCCESS;
}

static VOID StackFree(STACK_CONTROLLER *Stack) {
  Stack->Signature = 0;
  PoolFree(Stack);
}

static EFI_STATUS EFIAPI StackStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  VOID *Snp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Snp, Image,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  STACK_CONTROLLER *Stack = PoolNew<STACK_CONTROLLER>();
  if (Stack == nullptr) {
    (VOID) gBS->CloseProtocol(Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, Image, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  Stack->Signature = STACK_CONTROLLER_SIGNATURE;
  Stack->Controller = Controller;
  Stack->Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Snp);

  // The timer must not run into a half-made record.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Status = SnpNetifStart(Stack);
  if (!EFI_ERROR(Status)) {
    ListAppend(&gStacks, &Stack->Link);
    Status = TickUpdate();
    if (EFI_ERROR(Status)) {
      ListUnlink(&Stack->Link);
      SnpNetifStop(Stack);
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&Controller, &STACK_CONTROLLER_GUID,
                                           EFI_NATIVE_INTERFACE, Stack);
    if (EFI_ERROR(Status)) {
      ListUnlink(&Stack->Link);
      (VOID) TickUpdate();
      SnpNetifStop(Stack);
    }
  }
  gBS->RestoreTPL(OldTpl);
  if (EFI_ERROR(Status)) {
    StackFree(Stack);
    (VOID) gBS->CloseProtocol(Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, Image, Controller);
  }
  return Status;
}

static EFI_STATUS EFIAPI StackStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Image = This->DriverBindingHandle;
  STACK_CONTROLLER *Stack = StackOfController(Controller, Image);
  if (Stack == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Controller, &STACK_CONTROLLER_GUID, Stack);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Out of the timer's reach first, then down and freed.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  ListUnlink(&Stack->Link);
  (VOID) TickUpdate();
  SnpNetifStop(Stack);
  gBS->RestoreTPL(OldTpl);
  StackFree(Stack);
  (VOID) gBS->CloseProtocol(Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, Image, Controller);
  return EFI_SUCCESS;
}

// A controller that has only Simple Network gets this stack; one with a managed
// network already has a stack of its own (Supported refuses it).
inline constexpr UINT32 STACK_BINDING_VERSION = 0x10;

constinit EFI_DRIVER_BINDING_PROTOCOL gStackBinding = {
    StackSupported, StackStart, StackStop, STACK_BINDING_VERSION, nullptr, nullptr,
};

EFI_STATUS EFIAPI StackDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  StackCoreInit();
  EFI_STATUS Status =
      DriverBindingInstall(ImageHandle, SystemTable, &gStackBinding, ImageHandle, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    StackCoreShutdown();
  }
  return Status;
}

EFI_STATUS EFIAPI StackDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = UnloadAllBindings(ImageHandle);
  if (!EFI_ERROR(Status)) {
    StackCoreShutdown();
  }
  return Status;
}
