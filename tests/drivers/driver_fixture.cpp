#include "tests/drivers/driver_fixture.h"

#include <arpa/inet.h>

namespace driver_test {

EFI_IPv4_ADDRESS Ipv4(const std::string &Dotted) {
  EFI_IPv4_ADDRESS Address{};
  EXPECT_EQ(inet_pton(AF_INET, Dotted.c_str(), Address.Addr), 1) << Dotted;
  return Address;
}

std::string Ipv4Text(const EFI_IPv4_ADDRESS &Address) {
  char Text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, Address.Addr, Text, sizeof(Text));
  return Text;
}

DriverTest::DriverTest(std::string DefaultImage, platform::FirmwareOptions Options)
    : Fw(platform::Strictest(std::move(Options))), DefaultImage_(std::move(DefaultImage)) {}

void DriverTest::TearDown() {
  // Once boot services have ended, neither the unload nor the leak check runs; the fault check
  // below still does.
  if (Image != nullptr && !Fw.BootServicesExited()) {
    const platform::ImageRecord *Record = Fw.Image(Image);
    if (Record != nullptr && !Record->Unloaded) {
      EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
    }
    EXPECT_EQ(Leaks(), "") << "live after the driver was unloaded";
  }
  EXPECT_EQ(FaultText(), "");
}

EFI_STATUS DriverTest::LoadDriver(const std::string &Name, EFI_HANDLE *Handle) {
  EFI_HANDLE Loaded = nullptr;
  EFI_STATUS Status =
      Fw.LoadHostImage(std::string(FIRMWARE_IMAGE_DIR) + "/lib" + Name + ".so", &Loaded);
  EXPECT_STATUS(EFI_SUCCESS, Status) << Fw.LastLoadError();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // An image loaded into a caller's handle leaves Image alone and skips EntryReturned(), so
  // TearDown() does not unload it.
  if (Handle != nullptr) {
    *Handle = Loaded;
    return Fw.StartImage(Loaded);
  }
  // Set before the start, so that Image is valid while the entry runs and TearDown() still
  // examines it when the entry fails.
  Image = Loaded;
  Status = Fw.StartImage(Loaded);
  EntryReturned();
  return Status;
}

EFI_STATUS DriverTest::UnloadDriver() {
  return Fw.UnloadImage(Image);
}

EFI_DRIVER_BINDING_PROTOCOL *DriverTest::Binding() {
  return Fw.Protocol<EFI_DRIVER_BINDING_PROTOCOL>(Image);
}

EFI_HANDLE DriverTest::DriverChild(EFI_HANDLE Controller, const EFI_GUID &Protocol) const {
  for (EFI_HANDLE Handle : Fw.HandlesWith(Protocol)) {
    for (const auto &Open : Fw.OpenInfo(Handle, Protocol)) {
      if (Open.AgentHandle == Image && Open.ControllerHandle == Controller &&
          (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        return Handle;
      }
    }
  }
  return nullptr;
}

EFI_HANDLE DriverTest::ChildController(EFI_HANDLE Parent, const EFI_GUID &Protocol) const {
  for (const auto &Open : Fw.OpenInfo(Parent, Protocol)) {
    if (Open.AgentHandle == Image && Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      return Open.ControllerHandle;
    }
  }
  return nullptr;
}

std::string DriverTest::Leaks() {
  return Image == nullptr ? "" : Fw.Memory().LeakReport(Image);
}

std::string DriverTest::FaultText() const {
  std::string Text;
  for (const std::string &Fault : Fw.Faults()) {
    Text += Fault + "\n";
  }
  return Text;
}

}  // namespace driver_test
