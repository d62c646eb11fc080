// What the platform's own tests share: one firmware per test, status comparisons by name,
// and a test-side driver whose binding calls reach C++ lambdas.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "uefi/uefi.h"

// Statuses compare by name, so a failure reads "EFI_ACCESS_DENIED vs EFI_SUCCESS".
#define EXPECT_STATUS(Expected, Actual) \
  EXPECT_EQ(platform::ToString(Actual), platform::ToString(Expected))
// Returns from the calling function on a mismatch, so it fits only functions that return void,
// such as test bodies.
#define ASSERT_STATUS(Expected, Actual) \
  ASSERT_EQ(platform::ToString(Actual), platform::ToString(Expected))

// Protocol GUIDs that mean nothing to anyone but these tests.
inline constexpr EFI_GUID TEST_PROTOCOL_A = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x01}};
// The three GUIDs differ only in their last byte, so a lookup that compares fewer than all 16
// bytes would mix them up.
inline constexpr EFI_GUID TEST_PROTOCOL_B = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x02}};
inline constexpr EFI_GUID TEST_PROTOCOL_C = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x03}};

class PlatformTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned, when its local drivers are already destroyed but Fw is
  // still alive, so faults from their cleanup fail the test too.
  void TearDown() override {
    std::string All;
    for (const auto &Fault : Fw.Faults()) {
      All += "\n  " + Fault;
    }
    EXPECT_TRUE(Fw.Faults().empty()) << "platform faults:" << All;
  }

  // A fresh handle carrying one protocol.
  EFI_HANDLE NewHandle(const EFI_GUID &Guid, void *Interface) {
    // Null asks for a new handle. A failed install is reported but does not stop the test, as
    // ASSERT cannot be used in a function that returns a value.
    EFI_HANDLE Handle = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Handle, Guid, Interface));
    return Handle;
  }

  // Must stay above Bs and Rt: members are initialized in declaration order, and both initializers
  // call Fw.
  platform::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_RUNTIME_SERVICES *Rt = Fw.RuntimeServices();
};

// A driver made of lambdas. The binding sits on its own handle (its "image"), which is
// also the agent of its opens. Every call is logged as "<name>.Supported(<controller>)".
struct TestDriver {
  using SUPPORTED = std::function<EFI_STATUS(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *)>;
  using START = SUPPORTED;
  using STOP = std::function<EFI_STATUS(EFI_HANDLE Controller, UINTN, EFI_HANDLE *)>;

  // Fw and Log must outlive the driver. Drivers() and the firmware are given the address of
  // Binding, so the object must not be copied or moved.
  TestDriver(platform::Firmware &Fw, std::string Name, UINT32 Version,
             std::vector<std::string> *Log)
      : Fw(Fw), Name(std::move(Name)), Log(Log) {
    Binding.Supported = SupportedThunk;
    Binding.Start = StartThunk;
    Binding.Stop = StopThunk;
    Binding.Version = Version;
    // Entered before the install, so the thunks find the driver as soon as the firmware knows the
    // binding.
    Drivers()[&Binding] = this;
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(Fw.InstallProtocol(&H, &Binding), EFI_SUCCESS);
    Binding.ImageHandle = H;
    Binding.DriverBindingHandle = H;
  }
  // Controllers are let go while the binding is still in Drivers(), because disconnecting can call
  // StopThunk, which looks the driver up there.
  ~TestDriver() {
    while (!Opened.empty()) {
      // The key is copied because Stop may erase this entry itself. The erase below ends the loop
      // even when the disconnect fails.
      EFI_HANDLE Controller = Opened.begin()->first;
      (void)Fw.BootServices()->DisconnectController(Controller, Handle(), nullptr);
      Opened.erase(Controller);
    }
    if (Fw.IsHandle(Binding.DriverBindingHandle)) {
      (void)Fw.UninstallProtocol(Binding.DriverBindingHandle, EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                 &Binding);
    }
    Drivers().erase(&Binding);
  }
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }

  // The usual shape: supported when the controller has Guid, and Start opens it BY_DRIVER.
  void ManageBy(const EFI_GUID &Guid) {
    // Only the address is kept, so Guid must outlive the driver, as the constants above do.
    const EFI_GUID *G = &Guid;
    // The TEST_PROTOCOL open only asks whether Guid is present. A controller already in Opened is
    // refused, so it is not started twice.
    Supported = [this, G](EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *) {
      return Fw.BootServices()->OpenProtocol(C, G, nullptr, Handle(), C,
                                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS &&
                     !Opened.count(C)
                 ? EFI_SUCCESS
                 : EFI_UNSUPPORTED;
    };
    Start = [this, G](EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *) {
      void *Interface = nullptr;
      EFI_STATUS Status = Fw.BootServices()->OpenProtocol(C, G, &Interface, Handle(), C,
                                                          EFI_OPEN_PROTOCOL_BY_DRIVER);
      if (Status == EFI_SUCCESS) {
        Opened[C] = G;
      }
      return Status;
    };
    // A nonzero Count asks only for children to be stopped. This driver creates none, so it
    // reports success and keeps its open until a call with Count 0.
    Stop = [this](EFI_HANDLE C, UINTN Count, EFI_HANDLE *) {
      if (Count != 0) {
        return EFI_SUCCESS;
      }
      auto Found = Opened.find(C);
      if (Found == Opened.end()) {
        return EFI_DEVICE_ERROR;
      }
      EFI_STATUS Status = Fw.BootServices()->CloseProtocol(C, Found->second, Handle(), C);
      Opened.erase(Found);
      return Status;
    };
  }

  platform::Firmware &Fw;
  std::string Name;
  std::vector<std::string> *Log;
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  // Until a test replaces it or calls ManageBy, the driver turns down every controller.
  SUPPORTED Supported = [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_UNSUPPORTED; };
  START Start = [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SUCCESS; };
  STOP Stop = [](EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; };
  // Filled by the Start of ManageBy, with the GUID that Stop must close. A custom Start that
  // leaves it empty gives the destructor nothing to disconnect.
  std::map<EFI_HANDLE, const EFI_GUID *> Opened;

 private:
  // Binding callbacks are plain function pointers and cannot capture, so the thunks use this map
  // to get from This to the driver.
  static std::map<EFI_DRIVER_BINDING_PROTOCOL *, TestDriver *> &Drivers() {
    static std::map<EFI_DRIVER_BINDING_PROTOCOL *, TestDriver *> All;
    return All;
  }
  // A driver named "A" asked to stop two children logs "A.Stop(2)". Drivers that share one Log
  // show the order of calls between them; a null Log records nothing.
  void Note(const std::string &What) {
    if (Log != nullptr) {
      Log->push_back(Name + "." + What);
    }
  }
  static EFI_STATUS EFIAPI SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C,
                                          EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    TestDriver *D = Drivers().at(This);
    D->Note("Supported");
    return D->Supported(C, Remaining);
  }
  static EFI_STATUS EFIAPI StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    TestDriver *D = Drivers().at(This);
    D->Note("Start");
    return D->Start(C, Remaining);
  }
  static EFI_STATUS EFIAPI StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C, UINTN Count,
                                     EFI_HANDLE *Children) {
    TestDriver *D = Drivers().at(This);
    D->Note("Stop(" + std::to_string(Count) + ")");
    return D->Stop(C, Count, Children);
  }
};
