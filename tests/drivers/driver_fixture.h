// What every driver's fixture builds on: a firmware to load the driver's image
// into, loading and starting it as the firmware does, the handles it holds open on
// a controller, and the check after every case that the unloaded image left
// nothing allocated and the platform saw no fault.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/firmware.h"
#include "platform/names.h"
#include "uefi/protocol/driver_binding.h"

#define EXPECT_STATUS(Expected, Actual) \
  EXPECT_EQ(platform::ToString(Actual), platform::ToString(Expected))
#define ASSERT_STATUS(Expected, Actual) \
  ASSERT_EQ(platform::ToString(Actual), platform::ToString(Expected))

namespace driver_test {

using MAC = std::array<UINT8, 6>;

inline constexpr MAC kFirstMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
inline constexpr MAC kSecondMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xBB};

EFI_IPv4_ADDRESS Ipv4(const std::string &Dotted);
std::string Ipv4Text(const EFI_IPv4_ADDRESS &Address);

class DriverTest : public ::testing::Test {
 protected:
  // DefaultImage names the image LoadDriver() loads: lib<DefaultImage>.so.
  DriverTest(std::string DefaultImage, platform::FirmwareOptions Options);

  // Unloads the driver when it is still loaded (unless boot services were
  // exited): nothing of it may stay allocated, and no platform fault be seen.
  void TearDown() override;

  EFI_BOOT_SERVICES *Bs() { return Fw.BootServices(); }

  // Loads lib<Name>.so and starts it; the handle goes to *Handle (or Image).
  EFI_STATUS LoadDriver(const std::string &Name, EFI_HANDLE *Handle = nullptr);
  EFI_STATUS LoadDriver() { return LoadDriver(DefaultImage_); }
  // Unloads Image as the firmware does (through its unload routine).
  EFI_STATUS UnloadDriver();

  EFI_DRIVER_BINDING_PROTOCOL *Binding();
  // The handle whose Protocol Image holds BY_DRIVER for Controller, or null.
  EFI_HANDLE DriverChild(EFI_HANDLE Controller, const EFI_GUID &Protocol) const;
  // The child for which Image opened Protocol on Parent BY_CHILD_CONTROLLER, or null.
  EFI_HANDLE ChildController(EFI_HANDLE Parent, const EFI_GUID &Protocol) const;

  // The image's live allocations, one a line; empty when none.
  virtual std::string Leaks();
  // Platform faults so far, one a line.
  std::string FaultText() const;

  // Called when the entry of the image LoadDriver() loaded into Image has returned.
  virtual void EntryReturned() {}

  platform::Firmware Fw;
  EFI_HANDLE Image = nullptr;

 private:
  std::string DefaultImage_;
};

}  // namespace driver_test
