// A USB device interface: a handle with the USB I/O protocol and a device path
// of the caller's nodes, optionally carrying a FAT volume (a USB stick) as a
// simple file system read from an image file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/firmware.h"

namespace platform {

class UsbDevice {
 public:
  // DevicePath: the nodes without an end node. With a VolumeImage, the FAT file
  // system at VolumeOffset bytes into that file is served on the handle; throws
  // std::runtime_error when there is none.
  UsbDevice(Firmware &Fw, std::vector<UINT8> DevicePath, const std::string &VolumeImage = {},
            UINT64 VolumeOffset = 0);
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
