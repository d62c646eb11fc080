// USB device interfaces.
#include "platform/usb_device.h"
#include "platform/guarded.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/file_system.h"
#include "platform/storage/nodes.h"
#include "uefi/protocol/usb_io.h"

namespace platform {

namespace {

// Transfers and descriptors are outside what the platform models.
EFI_STATUS EFIAPI UsbUnsupported(EFI_USB_IO_PROTOCOL *This) {
  ServiceCall Call("EFI_USB_IO_PROTOCOL");
  return EFI_UNSUPPORTED;
}

}  // namespace

struct UsbDevice::State {
  EFI_USB_IO_PROTOCOL UsbIo{};
  Firmware &Fw;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> Path;
  int Fd = -1;
  std::unique_ptr<FatFileSystem> FileSystem;
  State(Firmware &F) : Fw(F) {}
};

UsbDevice::UsbDevice(Firmware &Fw, std::vector<UINT8> DevicePath, const std::string &VolumeImage,
                     UINT64 VolumeOffset)
    : S_(std::make_unique<State>(Fw)) {
  S_->Path = std::move(DevicePath);
  nodes::AppendEnd(S_->Path);
  EFI_USB_IO_PROTOCOL &U = S_->UsbIo;
  U.UsbControlTransfer = U.UsbBulkTransfer = U.UsbAsyncInterruptTransfer =
      U.UsbSyncInterruptTransfer = U.UsbIsochronousTransfer = U.UsbAsyncIsochronousTransfer =
          U.UsbGetDeviceDescriptor = U.UsbGetConfigDescriptor = U.UsbGetInterfaceDescriptor =
              U.UsbGetEndpointDescriptor = U.UsbGetStringDescriptor = U.UsbGetSupportedLanguages =
                  U.UsbPortReset = UsbUnsupported;
  (void)Fw.InstallProtocol(&S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
  (void)Fw.InstallProtocol(&S_->Handle, &S_->UsbIo);
  if (VolumeImage.empty()) {
    return;
  }
  S_->Fd = open(VolumeImage.c_str(), O_RDONLY | O_CLOEXEC);
  int Fd = S_->Fd;
  if (Fd >= 0) {
    S_->FileSystem = FatFileSystem::Install(
        Fw, S_->Handle, [Fd, VolumeOffset](uint64_t Offset, size_t Size, void *Buffer) {
          return pread(Fd, Buffer, Size, static_cast<off_t>(VolumeOffset + Offset)) ==
                 static_cast<ssize_t>(Size);
        });
  }
  if (S_->FileSystem == nullptr) {
    if (Fd >= 0) {
      close(Fd);
    }
    (void)Fw.UninstallProtocol(S_->Handle, EFI_USB_IO_PROTOCOL_GUID, &S_->UsbIo);
    (void)Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
    throw std::runtime_error("UsbDevice: no FAT file system in " + VolumeImage);
  }
}

UsbDevice::~UsbDevice() {
  S_->FileSystem.reset();
  if (S_->Fd >= 0) {
    close(S_->Fd);
  }
  if (Firmware::Current() != &S_->Fw || !S_->Fw.IsHandle(S_->Handle)) {
    return;
  }
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_USB_IO_PROTOCOL_GUID, &S_->UsbIo);
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
}

EFI_HANDLE UsbDevice::Handle() const {
  return S_->Handle;
}

const std::vector<UINT8> &UsbDevice::DevicePath() const {
  return S_->Path;
}

}  // namespace platform
