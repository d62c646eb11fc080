/*
 * Publishes a DXE services table as a UEFI configuration table for as long as one DxeServices
 * object lives. Drivers queued through the object run when someone calls the table's Dispatch
 * entry, which finds the queue through gLive, a pointer set by the constructor and cleared by the
 * destructor. The other entries filled in here answer EFI_UNSUPPORTED.
 */
#include "platform/dxe_services.h"

#include <vector>

#include "platform/guarded.h"
#include "uefi/config_tables.h"
#include "uefi/dxe_services.h"

namespace platform {

struct DxeServices::State {
  DXE_SERVICES Table{};
  Firmware &Fw;
  std::vector<std::function<void()>> Queue;
  UINTN Calls = 0;
  explicit State(Firmware &F) : Fw(F) {}
};

namespace {

// Dispatch takes no argument: the live table is found through the firmware.
DxeServices::State *gLive = nullptr;

EFI_STATUS EFIAPI Dispatch() {
  return Guarded("DXE Dispatch", [&]() -> EFI_STATUS {
    DxeServices::State *S = gLive;
    if (S == nullptr) {
      return EFI_NOT_FOUND;
    }
    S->Calls++;
    if (S->Queue.empty()) {
      return EFI_NOT_FOUND;
    }
    std::vector<std::function<void()>> Starting;
    // The queue is emptied before any driver runs, so a driver that queues another one does not
    // grow the vector being walked; the newcomer waits for the next Dispatch.
    Starting.swap(S->Queue);
    for (std::function<void()> &Start : Starting) {
      Start();
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Unsupported() {
  ServiceCall Call("DXE services");
  return EFI_UNSUPPORTED;
}

}  // namespace

DxeServices::DxeServices(Firmware &Fw) : S_(std::make_unique<State>(Fw)) {
  DXE_SERVICES &T = S_->Table;
  T.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  // Major revision in the high half, minor in the low: 1.70 is 0x10046.
  T.Hdr.Revision = (1 << 16) | 70;
  T.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  T.AddMemorySpace = T.AllocateMemorySpace = T.FreeMemorySpace = T.RemoveMemorySpace =
      T.GetMemorySpaceDescriptor = T.SetMemorySpaceAttributes = T.GetMemorySpaceMap = T.AddIoSpace =
          T.AllocateIoSpace = T.FreeIoSpace = T.RemoveIoSpace = T.GetIoSpaceDescriptor =
              T.GetIoSpaceMap = T.Schedule = T.Trust = T.ProcessFirmwareVolume =
                  T.SetMemorySpaceCapabilities = Unsupported;
  T.Dispatch = Dispatch;
  gLive = S_.get();
  (void)Fw.BootServices()->InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, &S_->Table);
}

DxeServices::~DxeServices() {
  // A later instance may have replaced the pointer; its table must stay live.
  if (gLive == S_.get()) {
    gLive = nullptr;
  }
  if (Firmware::Current() == &S_->Fw && !S_->Fw.BootServicesExited()) {
    (void)S_->Fw.BootServices()->InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, nullptr);
  }
}

void DxeServices::QueueDriver(std::function<void()> Start) {
  S_->Queue.push_back(std::move(Start));
}

UINTN DxeServices::DispatchCalls() const {
  return S_->Calls;
}

}  // namespace platform
