// A USB device interface as a USB bus driver leaves it: a handle whose device path
// is the host controller's followed by USB(port, interface), with the USB I/O
// protocol answering for the device's descriptors (device, interface, the serial
// number string and its languages), optionally carrying a FAT volume (a USB stick)
// as a simple file system read from an image file. Transfers are not modelled.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/firmware.h"

namespace platform {

// What the device tells of itself through its descriptors.
struct UsbDescriptors {
  UINT16 VendorId = 0;
  UINT16 ProductId = 0;
  // The device descriptor's class; 0 leaves the class to each interface.
  UINT8 DeviceClass = 0;
  UINT8 DeviceSubClass = 0;
  UINT8 DeviceProtocol = 0;
  UINT8 InterfaceNumber = 0;
  UINT8 InterfaceClass = 0;
  UINT8 InterfaceSubClass = 0;
  UINT8 InterfaceProtocol = 0;
  // The serial number string, the same in every language of Languages; a device
  // with an empty one has no serial number string descriptor.
  std::u16string SerialNumber;
  std::vector<UINT16> Languages = {0x0409};
};

class UsbDevice {
 public:
  // ControllerPath: the host controller's nodes without an end node; the
  // interface is on Port of its root hub. With a VolumeImage, the FAT file system
  // at VolumeOffset bytes into that file is served on the handle; throws
  // std::runtime_error when there is none.
  UsbDevice(Firmware &Fw, std::vector<UINT8> ControllerPath, UINT8 Port, UsbDescriptors Descriptors,
            const std::string &VolumeImage = {}, UINT64 VolumeOffset = 0);
  ~UsbDevice();
  UsbDevice(const UsbDevice &) = delete;
  UsbDevice &operator=(const UsbDevice &) = delete;

  EFI_HANDLE Handle() const;
  const std::vector<UINT8> &DevicePath() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
