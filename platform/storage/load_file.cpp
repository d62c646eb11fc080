// Load-file devices with their PXE base code.
#include "platform/load_file.h"
#include "platform/guarded.h"

#include <cstring>
#include <optional>

#include "platform/storage/nodes.h"
#include "uefi/protocol/load_file.h"

namespace platform {

namespace {

// The two interfaces side by side, so that either steps back to its device.
struct INTERFACES {
  // Must stay first, because LoadFile casts its This pointer straight to INTERFACES. Pxe is
  // reached by its offset and can't use that shortcut.
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  EFI_PXE_BASE_CODE_PROTOCOL Pxe;
  LoadFileDevice::State *Owner;
};

}  // namespace

struct LoadFileDevice::State {
  INTERFACES Interfaces{};
  Firmware &Fw;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> Path;
  std::vector<UINT8> File;
  std::optional<UINTN> Announced;
  bool Started = false;
  bool Restarts = false;
  UINTN LoadFileCalls = 0;
  UINTN StopCalls = 0;
  State(Firmware &F) : Fw(F) {}
};

namespace {

// Steps back from the Pxe member to the start of INTERFACES, then follows Owner. It holds only for
// a pointer to the Pxe inside an INTERFACES, not for a copy of the protocol.
LoadFileDevice::State *FromPxe(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  return reinterpret_cast<INTERFACES *>(reinterpret_cast<UINT8 *>(This) - offsetof(INTERFACES, Pxe))
      ->Owner;
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  ServiceCall Call("EFI_LOAD_FILE_PROTOCOL.LoadFile");
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LoadFileDevice::State *S = reinterpret_cast<INTERFACES *>(This)->Owner;
  S->LoadFileCalls++;
  if (S->Started) {
    return EFI_ALREADY_STARTED;
  }
  UINTN Announced = S->Announced.value_or(S->File.size());
  if (Buffer == nullptr || *BufferSize < Announced || *BufferSize < S->File.size()) {
    *BufferSize = Announced;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!S->File.empty()) {
    std::memcpy(Buffer, S->File.data(), S->File.size());
  }
  *BufferSize = S->File.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeStart(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6) {
  ServiceCall Call("EFI_PXE_BASE_CODE_PROTOCOL.Start");
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LoadFileDevice::State *S = FromPxe(This);
  if (S->Started) {
    return EFI_ALREADY_STARTED;
  }
  S->Started = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  ServiceCall Call("EFI_PXE_BASE_CODE_PROTOCOL.Stop");
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LoadFileDevice::State *S = FromPxe(This);
  S->StopCalls++;
  if (!S->Started) {
    return EFI_NOT_STARTED;
  }
  S->Started = S->Restarts;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeUnused(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  ServiceCall Call("EFI_PXE_BASE_CODE_PROTOCOL");
  return EFI_UNSUPPORTED;
}

}  // namespace

LoadFileDevice::LoadFileDevice(Firmware &Fw, std::vector<UINT8> DevicePath, std::vector<UINT8> File)
    : S_(std::make_unique<State>(Fw)) {
  S_->Path = std::move(DevicePath);
  // The end node has to be added before the install below hands out Path.data(), since growing the
  // vector later could move its bytes.
  nodes::AppendEnd(S_->Path);
  S_->File = std::move(File);
  // Set before the protocols are installed, because every working entry point finds its state
  // through Owner.
  S_->Interfaces.Owner = S_.get();
  S_->Interfaces.LoadFile.LoadFile = platform::LoadFile;
  EFI_PXE_BASE_CODE_PROTOCOL &P = S_->Interfaces.Pxe;
  P.Revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION;
  P.Start = PxeStart;
  P.Stop = PxeStop;
  P.Dhcp = P.Discover = P.Mtftp = P.UdpWrite = P.UdpRead = P.SetIpFilter = P.Arp = P.SetParameters =
      P.SetStationIp = P.SetPackets = PxeUnused;
  (void)Fw.InstallProtocol(&S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
  (void)Fw.InstallProtocol(&S_->Handle, &S_->Interfaces.LoadFile);
  (void)Fw.InstallProtocol(&S_->Handle, &S_->Interfaces.Pxe);
}

LoadFileDevice::~LoadFileDevice() {
  // Nothing is uninstalled if another firmware is current or the handle is already gone.
  if (Firmware::Current() != &S_->Fw || !S_->Fw.IsHandle(S_->Handle)) {
    return;
  }
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_PXE_BASE_CODE_PROTOCOL_GUID, &S_->Interfaces.Pxe);
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_LOAD_FILE_PROTOCOL_GUID, &S_->Interfaces.LoadFile);
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
}

// Sets the flag directly, without a protocol call, so StopCalls doesn't change.
void LoadFileDevice::SetStarted(bool Started) {
  S_->Started = Started;
}

void LoadFileDevice::SetAnnouncedSize(UINTN Size) {
  S_->Announced = Size;
}

void LoadFileDevice::SetRestartsAfterStop(bool Restarts) {
  S_->Restarts = Restarts;
}

UINTN LoadFileDevice::LoadFileCalls() const {
  return S_->LoadFileCalls;
}

UINTN LoadFileDevice::StopCalls() const {
  return S_->StopCalls;
}

EFI_HANDLE LoadFileDevice::Handle() const {
  return S_->Handle;
}

const std::vector<UINT8> &LoadFileDevice::DevicePath() const {
  return S_->Path;
}

}  // namespace platform
