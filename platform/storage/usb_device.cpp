// USB device interfaces: their USB(port, interface) paths and the descriptors the USB
// I/O protocol answers with.
#include "platform/usb_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/file_system.h"
#include "platform/guarded.h"
#include "platform/storage/nodes.h"
#include "uefi/protocol/usb_io.h"

namespace platform {

namespace {

// String descriptor indexes the device descriptor names.
constexpr UINT8 SERIAL_NUMBER_STRING = 3;
constexpr UINT8 USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UINT8 USB_INTERFACE_DESCRIPTOR_TYPE = 4;

}  // namespace

struct UsbDevice::State {
  // The interface, and the way back from it to the device.
  struct BOUND {
    EFI_USB_IO_PROTOCOL UsbIo;
    State *Self;
  } Bound{};
  Firmware &Fw;
  UsbDescriptors Descriptors;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> Path;
  int Fd = -1;
  std::unique_ptr<FatFileSystem> FileSystem;
  State(Firmware &F, UsbDescriptors D) : Fw(F), Descriptors(std::move(D)) { Bound.Self = this; }

  static State *Of(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<BOUND *>(This)->Self; }

  // Transfers are outside what the platform models.
  static EFI_STATUS EFIAPI Unsupported(EFI_USB_IO_PROTOCOL *This) {
    ServiceCall Call("EFI_USB_IO_PROTOCOL");
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI DeviceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                            EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
    return Guarded("UsbGetDeviceDescriptor", [&] {
      if (This == nullptr || Descriptor == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      const UsbDescriptors &D = Of(This)->Descriptors;
      *Descriptor = {};
      Descriptor->Length = sizeof(*Descriptor);
      Descriptor->DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
      Descriptor->BcdUSB = 0x0200;
      Descriptor->DeviceClass = D.DeviceClass;
      Descriptor->DeviceSubClass = D.DeviceSubClass;
      Descriptor->DeviceProtocol = D.DeviceProtocol;
      Descriptor->MaxPacketSize0 = 64;
      Descriptor->IdVendor = D.VendorId;
      Descriptor->IdProduct = D.ProductId;
      Descriptor->StrSerialNumber = D.SerialNumber.empty() ? 0 : SERIAL_NUMBER_STRING;
      Descriptor->NumConfigurations = 1;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS EFIAPI InterfaceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                               EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
    return Guarded("UsbGetInterfaceDescriptor", [&] {
      if (This == nullptr || Descriptor == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      const UsbDescriptors &D = Of(This)->Descriptors;
      *Descriptor = {};
      Descriptor->Length = sizeof(*Descriptor);
      Descriptor->DescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
      Descriptor->InterfaceNumber = D.InterfaceNumber;
      Descriptor->NumEndpoints = 2;
      Descriptor->InterfaceClass = D.InterfaceClass;
      Descriptor->InterfaceSubClass = D.InterfaceSubClass;
      Descriptor->InterfaceProtocol = D.InterfaceProtocol;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS EFIAPI StringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 Language, UINT8 Index,
                                            CHAR16 **String) {
    // The string is the caller's to free.
    const void *Caller = __builtin_return_address(0);
    return Guarded("UsbGetStringDescriptor", [&] {
      if (This == nullptr || String == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      State *S = Of(This);
      const UsbDescriptors &D = S->Descriptors;
      bool Known = std::find(D.Languages.begin(), D.Languages.end(), Language) != D.Languages.end();
      if (Index != SERIAL_NUMBER_STRING || D.SerialNumber.empty() || !Known) {
        return EFI_NOT_FOUND;
      }
      size_t Size = (D.SerialNumber.size() + 1) * sizeof(CHAR16);
      void *Buffer = nullptr;
      EFI_STATUS Status = S->Fw.Memory().AllocatePool(EfiBootServicesData, Size, &Buffer,
                                                      S->Fw.ImageContaining(Caller));
      if (Status != EFI_SUCCESS) {
        return Status;
      }
      std::memcpy(Buffer, D.SerialNumber.c_str(), Size);
      *String = static_cast<CHAR16 *>(Buffer);
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS EFIAPI Languages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
    return Guarded("UsbGetSupportedLanguages", [&] {
      if (This == nullptr || Table == nullptr || Size == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      std::vector<UINT16> &L = Of(This)->Descriptors.Languages;
      *Table = L.data();
      *Size = static_cast<UINT16>(L.size() * sizeof(UINT16));
      return EFI_SUCCESS;
    });
  }
};

UsbDevice::UsbDevice(Firmware &Fw, std::vector<UINT8> ControllerPath, UINT8 Port,
                     UsbDescriptors Descriptors, const std::string &VolumeImage,
                     UINT64 VolumeOffset)
    : S_(std::make_unique<State>(Fw, std::move(Descriptors))) {
  S_->Path = std::move(ControllerPath);
  USB_DEVICE_PATH Node{};
  Node.ParentPortNumber = Port;
  Node.InterfaceNumber = S_->Descriptors.InterfaceNumber;
  nodes::AppendNode(S_->Path, MESSAGING_DEVICE_PATH, MSG_USB_DP, Node);
  nodes::AppendEnd(S_->Path);
  EFI_USB_IO_PROTOCOL &U = S_->Bound.UsbIo;
  U.UsbControlTransfer = U.UsbBulkTransfer = U.UsbAsyncInterruptTransfer =
      U.UsbSyncInterruptTransfer = U.UsbIsochronousTransfer = U.UsbAsyncIsochronousTransfer =
          U.UsbGetConfigDescriptor = U.UsbGetEndpointDescriptor = U.UsbPortReset =
              State::Unsupported;
  U.UsbGetDeviceDescriptor = State::DeviceDescriptor;
  U.UsbGetInterfaceDescriptor = State::InterfaceDescriptor;
  U.UsbGetStringDescriptor = State::StringDescriptor;
  U.UsbGetSupportedLanguages = State::Languages;
  (void)Fw.InstallProtocol(&S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
  (void)Fw.InstallProtocol(&S_->Handle, &S_->Bound.UsbIo);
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
    (void)Fw.UninstallProtocol(S_->Handle, EFI_USB_IO_PROTOCOL_GUID, &S_->Bound.UsbIo);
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
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_USB_IO_PROTOCOL_GUID, &S_->Bound.UsbIo);
  (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, S_->Path.data());
}

EFI_HANDLE UsbDevice::Handle() const {
  return S_->Handle;
}

const std::vector<UINT8> &UsbDevice::DevicePath() const {
  return S_->Path;
}

}  // namespace platform
