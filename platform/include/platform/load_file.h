// A network boot device as firmware leaves it after PXE: a handle with a device
// path, the load file protocol that hands out one boot file, and the PXE base
// code behind it. While the base code is started (by another agent), the load
// file protocol answers EFI_ALREADY_STARTED.
#pragma once

#include <memory>
#include <vector>

#include "platform/firmware.h"

namespace platform {

class LoadFileDevice {
 public:
  // DevicePath: the device's nodes without an end node.
  LoadFileDevice(Firmware &Fw, std::vector<UINT8> DevicePath, std::vector<UINT8> File);
  ~LoadFileDevice();
  LoadFileDevice(const LoadFileDevice &) = delete;
  LoadFileDevice &operator=(const LoadFileDevice &) = delete;

  // The base code is running, as another agent left it.
  void SetStarted(bool Started);
  // The base code starts itself again right after every Stop (a device that
  // never lets go).
  void SetRestartsAfterStop(bool Restarts);
  // LoadFile announces Size bytes for the file (a size query answers it, and a buffer
  // must hold it) and then delivers the file as it is, which may be shorter, as the
  // UEFI definition allows.
  void SetAnnouncedSize(UINTN Size);
  // LoadFile and Stop calls so far.
  UINTN LoadFileCalls() const;
  UINTN StopCalls() const;

  EFI_HANDLE Handle() const;
  const std::vector<UINT8> &DevicePath() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
