// Driver bindings against the platform's driver model: installing a binding with its
// name protocols, the child-of-controller test, and the unload routine that takes every
// binding of an image down.
//
// Built once per configuration of the name-protocol switches (NAME_PROTOCOL_OFF,
// NAME2_PROTOCOL_OFF); the expectations follow the switches of the build.
#include "support/driver_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/unit/support/platform_fixture.h"

#ifndef NAME_PROTOCOL_OFF
// A build that sets neither switch runs the tests with both name protocols on.
#define NAME_PROTOCOL_OFF 0
#endif
#ifndef NAME2_PROTOCOL_OFF
#define NAME2_PROTOCOL_OFF 0
#endif

// The support library's frame code refers to this symbol. A test executable is no image, so an
// empty frame satisfies it.
const IMAGE_FRAME gImageFrame = {};
// The expectations read these two as plain values: nonzero means the protocol has to be absent
// even when the caller passed its table.
constinit const UINT8 NameProtocolOff = NAME_PROTOCOL_OFF;
constinit const UINT8 Name2ProtocolOff = NAME2_PROTOCOL_OFF;

namespace {

// The four test GUIDs differ only in their last byte, which is enough to keep lookups apart.
constexpr EFI_GUID DEVICE_A = {
    0x3D2B7A10, 0x5E11, 0x4C6A, {0x8F, 0x01, 0x9A, 0x2E, 0x44, 0x10, 0x00, 0x0A}};
constexpr EFI_GUID DEVICE_B = {
    0x3D2B7A10, 0x5E11, 0x4C6A, {0x8F, 0x01, 0x9A, 0x2E, 0x44, 0x10, 0x00, 0x0B}};
constexpr EFI_GUID CHILD_PROTOCOL = {
    0x3D2B7A10, 0x5E11, 0x4C6A, {0x8F, 0x01, 0x9A, 0x2E, 0x44, 0x10, 0x00, 0xCC}};
// A handle exists only while it carries a protocol. This mark brings an image handle into being
// and keeps it alive after its bindings are removed.
constexpr EFI_GUID IMAGE_MARK = {
    0x3D2B7A10, 0x5E11, 0x4C6A, {0x8F, 0x01, 0x9A, 0x2E, 0x44, 0x10, 0x00, 0x1A}};

// The one interface pointer behind every marker protocol. Uninstalling has to name the same
// pointer that was installed, so it is shared rather than made per handle.
UINT8 Dummy[4];

// Fills the slot in both the old and the new name table. The tests look only at whether the tables
// are installed, so no name is ever produced.
EFI_STATUS EFIAPI NoDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE,
                                   const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

// A bus driver for controllers that carry one protocol: Start opens it BY_DRIVER and
// makes one child that opens it BY_CHILD_CONTROLLER; Stop undoes both.
struct BusDriver {
  // Keeps a pointer to the GUID, not a copy, so the argument has to outlive the driver; the
  // constants above do.
  explicit BusDriver(const EFI_GUID &Manages) : Manages(&Manages) {
    Binding.Supported = Supported;
    Binding.Start = Start;
    Binding.Stop = Stop;
    // Connecting tries bindings with a higher version first. A test that wants a driver to come
    // second lowers this value before it connects.
    Binding.Version = 0x10;
    Name.GetDriverName = NoDriverName;
    Name.GetControllerName = NoControllerName;
    // The old protocol takes three-letter ISO 639-2 codes, the new one RFC 4646 tags, hence "eng"
    // here and "en" below.
    Name.SupportedLanguages = "eng";
    Name2.GetDriverName = NoDriverName;
    Name2.GetControllerName = NoControllerName;
    Name2.SupportedLanguages = "en";
    // Registered by the address of the member, so the object must stay where it was built.
    All()[&Binding] = this;
  }
  // Binding lives inside this object, so a test takes it off its handle before the driver goes out
  // of scope. Otherwise the firmware would keep a pointer to a dead table.
  ~BusDriver() { All().erase(&Binding); }

  // Null until DriverBindingInstall has filled in the handle, so it means something only for an
  // installed binding.
  EFI_HANDLE Agent() const { return Binding.DriverBindingHandle; }

  // The protocol's callbacks are plain functions whose only context is This; the map leads from
  // there back to the driver object.
  static std::map<EFI_DRIVER_BINDING_PROTOCOL *, BusDriver *> &All() {
    static std::map<EFI_DRIVER_BINDING_PROTOCOL *, BusDriver *> Drivers;
    return Drivers;
  }
  // TEST_PROTOCOL only asks whether the protocol is there and leaves no open record, so nothing
  // needs closing. It also succeeds on a controller another driver already manages; Start is where
  // that is refused.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    BusDriver *D = All().at(This);
    return gBS->OpenProtocol(Controller, D->Manages, nullptr, D->Agent(), Controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  // The BY_DRIVER open is what claims the controller. While one agent holds it, a second driver's
  // open fails and Start returns before any child is made.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    BusDriver *D = All().at(This);
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->OpenProtocol(Controller, D->Manages, &Interface, D->Agent(),
                                          Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A null handle asks the firmware to create a new one for the protocol.
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Child, &CHILD_PROTOCOL, EFI_NATIVE_INTERFACE, Dummy),
              EFI_SUCCESS);
    // The record sits on the parent's protocol but names the child as the opening controller.
    // Through it the firmware can find the children of a controller, and it is the kind of open
    // ChildHandleTest looks for.
    EXPECT_EQ(gBS->OpenProtocol(Controller, D->Manages, &Interface, D->Agent(), Child,
                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    // One entry per controller is enough, since each successful Start makes exactly one child.
    D->Children[Controller] = Child;
    return EFI_SUCCESS;
  }
  // Disconnecting a bus driver calls this first with the children to destroy, then with a count of
  // zero to release the controller itself. The two halves below match those calls.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN Count, EFI_HANDLE *Children) {
    BusDriver *D = All().at(This);
    if (Count != 0) {
      // The close names the child as the opening controller, so it comes while that handle still
      // exists. CHILD_PROTOCOL is all that Start put on the child, and uninstalling it lets the
      // handle vanish.
      for (UINTN Index = 0; Index < Count; Index++) {
        (void)gBS->CloseProtocol(Controller, D->Manages, D->Agent(), Children[Index]);
        (void)gBS->UninstallProtocolInterface(Children[Index], &CHILD_PROTOCOL, Dummy);
      }
      D->Children.erase(Controller);
      return EFI_SUCCESS;
    }
    // Consulted only in the final call, so a refusal leaves the BY_DRIVER open in place and the
    // controller still counts as managed.
    if (EFI_ERROR(D->StopResult)) {
      return D->StopResult;
    }
    return gBS->CloseProtocol(Controller, D->Manages, D->Agent(), Controller);
  }

  const EFI_GUID *Manages;
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_COMPONENT_NAME_PROTOCOL Name{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  std::map<EFI_HANDLE, EFI_HANDLE> Children;  // by controller
  // An error here makes the driver refuse to release its controllers; a test may change it between
  // calls.
  EFI_STATUS StopResult = EFI_SUCCESS;
};

class DriverModelTest : public PlatformFixture {
 protected:
  // Each call starts from a null handle and so yields a fresh one, carrying just Guid.
  EFI_HANDLE NewHandle(const EFI_GUID &Guid) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Handle, Guid, Dummy));
    return Handle;
  }
  bool Has(EFI_HANDLE Handle, const EFI_GUID &Guid) { return Fw.Protocol(Handle, Guid) != nullptr; }
  // The agents that hold Guid of Controller open BY_DRIVER.
  std::vector<EFI_HANDLE> Managers(EFI_HANDLE Controller, const EFI_GUID &Guid) {
    std::vector<EFI_HANDLE> Agents;
    for (const auto &Open : Fw.OpenInfo(Controller, Guid)) {
      // Tests the bit instead of comparing, because BY_DRIVER may be combined with EXCLUSIVE. A
      // child's record (0x08) does not contain the bit (0x10) and is skipped, so a managed
      // controller yields one agent although Start made two records.
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Agents.push_back(Open.AgentHandle);
      }
    }
    return Agents;
  }
};

// ---------------------------------------------------------------------------
// DriverBindingInstall
// ---------------------------------------------------------------------------
TEST_F(DriverModelTest, DriverBindingInstallAddsTheNamesThatAreGivenAndSwitchedOn) {
  struct CASE {
    const char *What;
    bool Name, Name2, OnImageHandle;
  } const Cases[] = {
      {"binding alone, on the image handle", false, false, true},
      {"binding and both names, on the image handle", true, true, true},
      {"binding and the old name only", true, false, true},
      {"binding and the new name only, on a new handle", false, true, false},
      {"binding alone, on a new handle", false, false, false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    BusDriver Driver(DEVICE_A);
    EFI_HANDLE Image = NewHandle(IMAGE_MARK);
    // A null request makes the install create a handle of its own for the binding.
    EFI_HANDLE Requested = Case.OnImageHandle ? Image : nullptr;
    ASSERT_STATUS(EFI_SUCCESS, DriverBindingInstall(Image, gST, &Driver.Binding, Requested,
                                                    Case.Name ? &Driver.Name : nullptr,
                                                    Case.Name2 ? &Driver.Name2 : nullptr));
    EFI_HANDLE Handle = Driver.Binding.DriverBindingHandle;
    // The image is recorded even when the binding sits on another handle.
    EXPECT_EQ(Driver.Binding.ImageHandle, Image);
    if (Case.OnImageHandle) {
      EXPECT_EQ(Handle, Image);
    } else {
      EXPECT_NE(Handle, nullptr);
      EXPECT_NE(Handle, Image);
    }
    EXPECT_EQ(Fw.Protocol(Handle, EFI_DRIVER_BINDING_PROTOCOL_GUID), &Driver.Binding);
    // With NAME_PROTOCOL_OFF set to 1, the "old name only" case expects just the binding: true &&
    // !1 is false.
    EXPECT_EQ(Has(Handle, EFI_COMPONENT_NAME_PROTOCOL_GUID), Case.Name && !NameProtocolOff);
    EXPECT_EQ(Has(Handle, EFI_COMPONENT_NAME2_PROTOCOL_GUID), Case.Name2 && !Name2ProtocolOff);

    // Driver dies at the end of each round, so its tables are removed here. Protocols that were
    // not installed come back null and are skipped. A handle made for the binding disappears with
    // its last protocol.
    for (const EFI_GUID *Guid :
         {&EFI_COMPONENT_NAME_PROTOCOL_GUID, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
          &EFI_DRIVER_BINDING_PROTOCOL_GUID}) {
      if (void *Interface = Fw.Protocol(Handle, *Guid)) {
        EXPECT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(Handle, *Guid, Interface));
      }
    }
    EXPECT_STATUS(EFI_SUCCESS, Fw.UninstallProtocol(Image, IMAGE_MARK, Dummy));
  }
}

TEST_F(DriverModelTest, DriverBindingInstallIsAllOrNothing) {
  BusDriver First(DEVICE_A);
  BusDriver Second(DEVICE_A);
  EFI_HANDLE Image = NewHandle(IMAGE_MARK);
  ASSERT_STATUS(EFI_SUCCESS,
                DriverBindingInstall(Image, gST, &First.Binding, Image, nullptr, nullptr));
  // A second binding on the same handle is refused, names and all.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, DriverBindingInstall(Image, gST, &Second.Binding, Image,
                                                            &Second.Name, &Second.Name2));
  // First was installed without names, so a name protocol found here could only be left over from
  // the refused install.
  EXPECT_FALSE(Has(Image, EFI_COMPONENT_NAME_PROTOCOL_GUID));
  EXPECT_FALSE(Has(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  EXPECT_EQ(Fw.Protocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), &First.Binding);
  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(Image));
}

// ---------------------------------------------------------------------------
// ChildHandleTest
// ---------------------------------------------------------------------------
TEST_F(DriverModelTest, ChildHandleTestFindsOnlyChildControllerOpens) {
  BusDriver Driver(DEVICE_A);
  EFI_HANDLE Image = NewHandle(IMAGE_MARK);
  ASSERT_STATUS(EFI_SUCCESS,
                DriverBindingInstall(Image, gST, &Driver.Binding, Image, nullptr, nullptr));
  EFI_HANDLE Controller = NewHandle(DEVICE_A);
  // Carries a protocol Driver does not manage, so connecting never opens anything on it or from
  // it.
  EFI_HANDLE Bystander = NewHandle(DEVICE_B);
  // Start has run by the time this returns, which is why the child can be looked up right after.
  ASSERT_STATUS(EFI_SUCCESS, gBS->ConnectController(Controller, nullptr, nullptr, FALSE));
  EFI_HANDLE Child = Driver.Children.at(Controller);

  // DEVICE_A on Controller has two open records: one BY_DRIVER naming Controller and one
  // BY_CHILD_CONTROLLER naming Child. The third case therefore matches a handle but not the
  // attribute, and the last asks about a protocol that is present but has no opens.
  struct CASE {
    const char *What;
    EFI_HANDLE Controller, Child;
    const EFI_GUID *Guid;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"the child the driver made", Controller, Child, &DEVICE_A, EFI_SUCCESS},
      {"a handle that opened nothing", Controller, Bystander, &DEVICE_A, EFI_UNSUPPORTED},
      {"the controller itself (its open is BY_DRIVER)", Controller, Controller, &DEVICE_A,
       EFI_UNSUPPORTED},
      {"a protocol the controller lacks", Controller, Child, &DEVICE_B, EFI_UNSUPPORTED},
      {"the child asked of another controller", Bystander, Child, &DEVICE_B, EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(Case.Expected, ChildHandleTest(Case.Controller, Case.Child, Case.Guid))
        << Case.What;
  }
  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(Image));
}

// ---------------------------------------------------------------------------
// UnloadAllBindings
// ---------------------------------------------------------------------------
TEST_F(DriverModelTest, UnloadAllBindingsTakesEveryBindingOfTheImageAndNoOther) {
  EFI_HANDLE Image = NewHandle(IMAGE_MARK);
  EFI_HANDLE OtherImage = NewHandle(IMAGE_MARK);
  BusDriver OnImage(DEVICE_A);      // on the image handle
  BusDriver OnOwnHandle(DEVICE_B);  // same image, a handle of its own
  BusDriver Other(DEVICE_A);        // another image's driver for the same devices
  // At 0x01 against 0x10, Other is tried after OnImage. Its Supported still succeeds on A1 and A2,
  // but its Start meets the existing BY_DRIVER open.
  Other.Binding.Version = 0x01;     // connects after ours
  ASSERT_STATUS(EFI_SUCCESS, DriverBindingInstall(Image, gST, &OnImage.Binding, Image,
                                                  &OnImage.Name, &OnImage.Name2));
  ASSERT_STATUS(EFI_SUCCESS, DriverBindingInstall(Image, gST, &OnOwnHandle.Binding, nullptr,
                                                  &OnOwnHandle.Name, &OnOwnHandle.Name2));
  ASSERT_STATUS(EFI_SUCCESS, DriverBindingInstall(OtherImage, gST, &Other.Binding, OtherImage,
                                                  &Other.Name, &Other.Name2));
  EFI_HANDLE A1 = NewHandle(DEVICE_A);
  EFI_HANDLE A2 = NewHandle(DEVICE_A);
  EFI_HANDLE B = NewHandle(DEVICE_B);
  Fw.ConnectAll();
  ASSERT_EQ(Managers(A1, DEVICE_A), std::vector<EFI_HANDLE>{Image});
  ASSERT_EQ(Managers(B, DEVICE_B), std::vector<EFI_HANDLE>{OnOwnHandle.Agent()});
  // Copied before the unload, because Stop erases these entries from the drivers' maps.
  std::vector<EFI_HANDLE> Children = {OnImage.Children.at(A1), OnImage.Children.at(A2),
                                      OnOwnHandle.Children.at(B)};
  // Saved now so that the later check does not depend on what unloading leaves in the binding.
  EFI_HANDLE OwnHandle = OnOwnHandle.Agent();

  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(Image));

  for (EFI_HANDLE Controller : {A1, A2}) {
    EXPECT_TRUE(Managers(Controller, DEVICE_A).empty());
  }
  EXPECT_TRUE(Managers(B, DEVICE_B).empty());
  for (EFI_HANDLE Child : Children) {
    EXPECT_FALSE(Fw.IsHandle(Child)) << "the driver's children are stopped";
  }
  // In a build with a name switch off, the matching check holds from the start; only the binding
  // is tested in every build.
  for (const EFI_GUID *Guid : {&EFI_DRIVER_BINDING_PROTOCOL_GUID, &EFI_COMPONENT_NAME_PROTOCOL_GUID,
                               &EFI_COMPONENT_NAME2_PROTOCOL_GUID}) {
    EXPECT_FALSE(Has(Image, *Guid)) << platform::GuidName(*Guid);
  }
  EXPECT_FALSE(Fw.IsHandle(OwnHandle)) << "its emptied binding handle is gone";
  // The other image keeps its binding and can take the devices now.
  EXPECT_EQ(Fw.Protocol(OtherImage, EFI_DRIVER_BINDING_PROTOCOL_GUID), &Other.Binding);
  EXPECT_EQ(Has(OtherImage, EFI_COMPONENT_NAME2_PROTOCOL_GUID), !Name2ProtocolOff);
  // Nothing but the earlier BY_DRIVER open kept Other away, so a second round of connecting gives
  // it the devices.
  Fw.ConnectAll();
  EXPECT_EQ(Managers(A1, DEVICE_A), std::vector<EFI_HANDLE>{OtherImage});
  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(OtherImage));
}

TEST_F(DriverModelTest, UnloadAllBindingsKeepsTheImageWhileAControllerRefusesToStop) {
  EFI_HANDLE Image = NewHandle(IMAGE_MARK);
  BusDriver Driver(DEVICE_A);
  ASSERT_STATUS(EFI_SUCCESS, DriverBindingInstall(Image, gST, &Driver.Binding, Image, &Driver.Name,
                                                  &Driver.Name2));
  EFI_HANDLE Controller = NewHandle(DEVICE_A);
  Fw.ConnectAll();
  // Set only after connecting, so the driver is already managing Controller when it starts to
  // refuse.
  Driver.StopResult = EFI_DEVICE_ERROR;

  EXPECT_STATUS(EFI_DEVICE_ERROR, UnloadAllBindings(Image));
  // Still installed and still managing: the image's code is in use, it must stay loaded.
  EXPECT_EQ(Fw.Protocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), &Driver.Binding);
  EXPECT_EQ(Has(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID), !Name2ProtocolOff);
  // Stop returned before its CloseProtocol call, so the open record has to be intact.
  EXPECT_EQ(Managers(Controller, DEVICE_A), std::vector<EFI_HANDLE>{Image});

  // A refused unload must leave enough in place for a later one to succeed.
  Driver.StopResult = EFI_SUCCESS;
  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(Image));
  EXPECT_TRUE(Managers(Controller, DEVICE_A).empty());
  EXPECT_FALSE(Has(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
}

TEST_F(DriverModelTest, UnloadAllBindingsOfAnImageWithoutBindingsChangesNothing) {
  EFI_HANDLE Image = NewHandle(IMAGE_MARK);
  EFI_HANDLE OtherImage = NewHandle(IMAGE_MARK);
  BusDriver Driver(DEVICE_A);
  ASSERT_STATUS(EFI_SUCCESS, DriverBindingInstall(OtherImage, gST, &Driver.Binding, OtherImage,
                                                  nullptr, nullptr));
  EFI_HANDLE Controller = NewHandle(DEVICE_A);
  Fw.ConnectAll();
  // Having nothing to unload counts as success, not as an error.
  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(Image));
  // Shows that a binding of another image was neither stopped nor disconnected.
  EXPECT_EQ(Managers(Controller, DEVICE_A), std::vector<EFI_HANDLE>{OtherImage});
  EXPECT_STATUS(EFI_SUCCESS, UnloadAllBindings(OtherImage));
}

}  // namespace
