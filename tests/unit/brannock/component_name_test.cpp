// The driver's and its controllers' names as a consumer reads them through the
// component name protocols. The image ships with the name protocols switched
// off; this test switches them on to reach the names at all.
#include "drivers/brannock/component_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/driver_id.h"
#include "platform/firmware.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "uefi/device_path.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/protocol/tcp4.h"

// The support library's image frame refers to the image's own; a test
// executable has none.
const IMAGE_FRAME gImageFrame = {};
// Zero for off means on: both name protocols get installed, and the fixture relies on that when it
// looks them up on the driver's handle.
constinit const UINT8 NameProtocolOff = 0;
constinit const UINT8 Name2ProtocolOff = 0;

namespace {

// What the lifecycle would find behind each pass-thru child: the controller of
// its context, or the failure of the search.
struct PASS_THRU_OWNER {
  // With an error here the controller is not handed out, so such an entry can leave it null.
  EFI_STATUS Status;
  EFI_HANDLE Controller;
};
// Kept outside the fixture because the function below is a free function and has no fixture to
// ask. AddPort fills it, a test may overwrite an entry, and the fixture's destructor empties it so
// that no handle is left for the next test.
std::map<EFI_HANDLE, PASS_THRU_OWNER> PassThruOwners;

}  // namespace

// Stands outside the unnamed namespace so that it has external linkage and the driver's code can
// be linked against it; that is why the namespace is closed before it and opened again after it.
EFI_STATUS PassThruChildController(EFI_HANDLE ChildHandle, EFI_HANDLE *Controller) {
  auto Owner = PassThruOwners.find(ChildHandle);
  if (Owner == PassThruOwners.end()) {
    return EFI_UNSUPPORTED;  // no pass-thru instance to open
  }
  // The output is written on success only, so a caller's variable keeps its value when the search
  // fails.
  if (!EFI_ERROR(Owner->second.Status)) {
    *Controller = Owner->second.Controller;
  }
  return Owner->second.Status;
}

namespace {

// Serves as both Supported and Start, which share one signature. The tests only need the binding
// to exist, so it declines every controller.
EFI_STATUS EFIAPI NotOurs(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
// Given to the port without an address in place of a simple network instance. Its EFI_DEVICE_ERROR
// is the status that the controller name question is expected to return for that port.
EFI_STATUS EFIAPI BrokenCreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) {
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI BrokenDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) {
  return EFI_DEVICE_ERROR;
}

// Describes a port for AddPort. A Vlan of 0 means no VLAN node in the device path, and an empty
// Mac decides which network protocol the NIC gets.
struct PORT {
  std::vector<UINT8> Mac;  // empty: the port cannot tell its address
  UINT16 Vlan;
  bool Started;  // carries the driver's mark
};

// A started port as the driver leaves it: the NIC with its simple network
// instance, device path and the driver's mark; the TCP4 child the driver
// opened on it; and the pass-thru child that opened that TCP4 instance.
struct PORT_HANDLES {
  // The firmware is given pointers to these members, so the object must stay where it is for as
  // long as the protocols are installed. The fixture therefore holds each one through a
  // unique_ptr, and growing the vector moves only the pointers.
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_SERVICE_BINDING_PROTOCOL BrokenMnp{BrokenCreateChild, BrokenDestroyChild};
  std::vector<UINT8> Path;
  // Only the address of this byte matters, as the interface pointer of the mark; the same goes for
  // PassThru.
  UINT8 Identifier = 0;
  EFI_TCP4_PROTOCOL Tcp{};
  UINT8 PassThru = 0;
  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE TcpChild = nullptr;
  EFI_HANDLE PassThruChild = nullptr;
};

// Used only in this test. A handle exists only with a protocol on it, so this one is installed to
// create the pass-thru children and the stranger.
const EFI_GUID StandInPassThruGuid = {
    0x2F1C7A0E, 0x5B3D, 0x4E61, {0x9A, 0x0C, 0x7D, 0x3E, 0x21, 0x55, 0x84, 0x10}};

// The letters in this address show that the name is written with upper-case digits.
const PORT PortA = {{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, 0, true};
const PORT PortBOnVlan100 = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 100, true};
const PORT PortNotStarted = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, 0, false};
const PORT PortWithoutAddress = {{}, 0, true};

const std::u16string NameA = u"iSCSI IPv4 (MacString=00-11-22-AA-BB-CC)";
// The VLAN follows the address as a backslash and four hexadecimal digits: 100 is 0x64, hence
// 0064. The doubled backslash in the literal is a single one in the name.
const std::u16string NameB = u"iSCSI IPv4 (MacString=02-00-00-00-00-01\\0064)";

class ComponentNameTest : public ::testing::Test {
 protected:
  ComponentNameTest() {
    // The globals come first because the installation below and AddPort work through the boot
    // services.
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    gST = Fw.SystemTable();
    EXPECT_EQ(DriverBindingInstall(Fw.FirmwareImage(), gST, &Binding, nullptr, &gIscsiComponentName,
                                   &gIscsiComponentName2),
              EFI_SUCCESS);
    // The handle is read back from the binding after the installation, which was given none.
    // AddPort opens TCP4 in this handle's name, so it cannot run earlier.
    DriverHandle = Binding.DriverBindingHandle;
    Name = Fw.Protocol<EFI_COMPONENT_NAME_PROTOCOL>(DriverHandle);
    Name2 = Fw.Protocol<EFI_COMPONENT_NAME2_PROTOCOL>(DriverHandle);
    EXPECT_NE(Name, nullptr);
    EXPECT_NE(Name2, nullptr);
    A = AddPort(PortA);
    B = AddPort(PortBOnVlan100);
    NotStarted = AddPort(PortNotStarted);
    NoAddress = AddPort(PortWithoutAddress);
    EXPECT_EQ(Fw.InstallProtocol(&Stranger, StandInPassThruGuid, &StrangerInterface), EFI_SUCCESS);
    // Taken last, when the ports and protocols are in place, so the destructor counts only what
    // the questions allocated.
    Baseline = Fw.Memory().LiveAllocations().size();
  }
  ~ComponentNameTest() override {
    // Has to come before the count: names handed out stay allocated between questions, and without
    // the release they would look like leaks.
    ControllerNameTableRelease();
    EXPECT_EQ(Fw.Memory().LiveAllocations().size(), Baseline) << Fw.Memory().LeakReport();
    PassThruOwners.clear();
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  // Builds three handles, the NIC, the TCP4 child and the pass-thru child, and links them by
  // opening TCP4 twice. Those open records are what tie a TCP4 child to its NIC and to its own
  // child.
  PORT_HANDLES *AddPort(const PORT &Port) {
    auto P = std::make_unique<PORT_HANDLES>();
    MAC_ADDR_DEVICE_PATH Mac{};
    // The length in a device path node is two bytes, low byte first; the node is short enough for
    // the high byte to be 0.
    Mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(Mac), 0}};
    if (!Port.Mac.empty()) {
      std::memcpy(Mac.MacAddress.Addr, Port.Mac.data(), Port.Mac.size());
    }
    P->Path.insert(P->Path.end(), (UINT8 *)&Mac, (UINT8 *)&Mac + sizeof(Mac));
    // The VLAN node has to follow the MAC node and come before the end node, which closes the
    // path.
    if (Port.Vlan != 0) {
      VLAN_DEVICE_PATH Vlan{};
      Vlan.Header = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(Vlan), 0}};
      Vlan.VlanId = Port.Vlan;
      P->Path.insert(P->Path.end(), (UINT8 *)&Vlan, (UINT8 *)&Vlan + sizeof(Vlan));
    }
    const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    P->Path.insert(P->Path.end(), End, End + 4);
    // The handle is still null here, so this call creates it, and the later ones add to it. The
    // path must be complete by now: adding to the vector afterwards could move the bytes the
    // firmware points to.
    EXPECT_EQ(Fw.InstallProtocol(&P->Nic, EFI_DEVICE_PATH_PROTOCOL_GUID, P->Path.data()),
              EFI_SUCCESS);
    // Without an address there is no simple network instance, only a service binding that fails,
    // so asking for the address ends in an error and not in an address of zeros.
    if (Port.Mac.empty()) {
      EXPECT_EQ(Fw.InstallProtocol(&P->Nic, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                   &P->BrokenMnp),
                EFI_SUCCESS);
    } else {
      P->Mode.HwAddressSize = (UINT32)Port.Mac.size();
      std::memcpy(P->Mode.CurrentAddress.Addr, Port.Mac.data(), Port.Mac.size());
      P->Snp.Mode = &P->Mode;
      EXPECT_EQ(Fw.InstallProtocol(&P->Nic, &P->Snp), EFI_SUCCESS);
    }
    // A port without the mark has all the other handles and records, so the mark alone makes the
    // difference in the case of the controller not started.
    if (Port.Started) {
      EXPECT_EQ(Fw.InstallProtocol(&P->Nic, ISCSI_DRIVER_ID_GUID, &P->Identifier), EFI_SUCCESS);
    }

    EXPECT_EQ(Fw.InstallProtocol(&P->TcpChild, &P->Tcp), EFI_SUCCESS);
    VOID *Interface = nullptr;
    // The driver opens TCP4 on behalf of the NIC, as it does when it runs on the port; the NIC is
    // recorded as the controller.
    EXPECT_EQ(gBS->OpenProtocol(P->TcpChild, &EFI_TCP4_PROTOCOL_GUID, &Interface, DriverHandle,
                                P->Nic, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    EXPECT_EQ(Fw.InstallProtocol(&P->PassThruChild, StandInPassThruGuid, &P->PassThru),
              EFI_SUCCESS);
    // The same instance is opened once more with the pass-thru child as the controller, which
    // records it as a child of this TCP4 handle.
    EXPECT_EQ(gBS->OpenProtocol(P->TcpChild, &EFI_TCP4_PROTOCOL_GUID, &Interface, DriverHandle,
                                P->PassThruChild, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    // By default the search finds the port's own NIC. A test that wants another outcome replaces
    // the entry.
    PassThruOwners[P->PassThruChild] = {EFI_SUCCESS, P->Nic};
    // P is empty after the move, so the pointer to return has to come from the vector.
    Ports.push_back(std::move(P));
    return Ports.back().get();
  }

  // Declared first, so it is ready when the other members are set up and is destroyed after Ports,
  // whose interfaces it points to.
  platform::Firmware Fw;
  // The two null handles at the end are left for the installation; the constructor reads the
  // driver's handle from here afterwards.
  EFI_DRIVER_BINDING_PROTOCOL Binding{NotOurs, NotOurs, NoStop, 0x0A, nullptr, nullptr};
  EFI_HANDLE DriverHandle = nullptr;
  EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = nullptr;
  std::vector<std::unique_ptr<PORT_HANDLES>> Ports;
  PORT_HANDLES *A = nullptr, *B = nullptr, *NotStarted = nullptr, *NoAddress = nullptr;
  UINT8 StrangerInterface = 0;
  EFI_HANDLE Stranger = nullptr;  // a handle no one opened anything for
  size_t Baseline = 0;
};

// One protocol uses the three-letter ISO 639-2 codes, the other the RFC 4646 tags, and neither
// accepts the other's code in the tests below.
TEST_F(ComponentNameTest, NamesAreOfferedUnderTheirLanguages) {
  EXPECT_STREQ(Name->SupportedLanguages, "eng");
  EXPECT_STREQ(Name2->SupportedLanguages, "en");
}

TEST_F(ComponentNameTest, DriverNameByLanguage) {
  struct CASE {
    bool Iso;
    const char *Language;
    // The language must match exactly, so en-US is not taken for en. An empty language is merely
    // one that is not supported, while a null pointer is an invalid parameter.
    EFI_STATUS Status;
  } Cases[] = {
      {true, "eng", EFI_SUCCESS},
      {false, "en", EFI_SUCCESS},
      {true, "en", EFI_UNSUPPORTED},
      {false, "eng", EFI_UNSUPPORTED},
      {false, "en-US", EFI_UNSUPPORTED},
      {true, "fra", EFI_UNSUPPORTED},
      {false, "fr", EFI_UNSUPPORTED},
      {true, "", EFI_UNSUPPORTED},
      {true, nullptr, EFI_INVALID_PARAMETER},
      {false, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    EFI_COMPONENT_NAME2_PROTOCOL *Protocol = Case.Iso ? Name : Name2;
    // A null language is replaced by a word, because adding a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(Protocol->SupportedLanguages) + " asked for " +
                 (Case.Language ? Case.Language : "(null)"));
    CHAR16 *DriverName = nullptr;
    EXPECT_EQ(Protocol->GetDriverName(Protocol, Case.Language, &DriverName), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_NE(DriverName, nullptr);
      EXPECT_EQ(std::u16string(DriverName), u"iSCSI Driver");
    }
  }
  EXPECT_EQ(Name2->GetDriverName(Name2, "en", nullptr), EFI_INVALID_PARAMETER);
}

// The handles a case names.
enum class WHO {
  None,
  NicA,
  TcpA,
  TcpB,
  TcpNotStarted,
  TcpNoAddress,
  PassThruA,
  PassThruB,
  Stranger
};

// Names its handles by WHO and not by value, because the table is built before any fixture has
// created a handle.
struct CONTROLLER_CASE {
  const char *Label;
  WHO Controller;
  WHO Child;
  bool Iso;
  const char *Language;
  EFI_STATUS Status;
  std::u16string Expected;
};

// The controller must be the TCP4 child of a started port, so the NIC itself does not count. A
// child must lead back to the same NIC: PassThruB belongs to B's NIC while TcpA sits on A's, which
// makes the pair unsupported. The stranger has no owner at all.
const CONTROLLER_CASE ControllerCases[] = {
    {"controller with its child, eng", WHO::TcpA, WHO::PassThruA, true, "eng", EFI_SUCCESS, NameA},
    {"controller with its child, en", WHO::TcpA, WHO::PassThruA, false, "en", EFI_SUCCESS, NameA},
    {"port on a VLAN", WHO::TcpB, WHO::PassThruB, false, "en", EFI_SUCCESS, NameB},
    {"controller alone", WHO::TcpA, WHO::None, true, "eng", EFI_SUCCESS, NameA},
    {"controller alone on a VLAN", WHO::TcpB, WHO::None, false, "en", EFI_SUCCESS, NameB},
    {"null controller", WHO::None, WHO::None, true, "eng", EFI_UNSUPPORTED, u""},
    {"NIC instead of the TCP4 child", WHO::NicA, WHO::None, true, "eng", EFI_UNSUPPORTED, u""},
    {"handle without TCP4", WHO::Stranger, WHO::None, true, "eng", EFI_UNSUPPORTED, u""},
    {"controller not started", WHO::TcpNotStarted, WHO::None, true, "eng", EFI_UNSUPPORTED, u""},
    {"child of another controller", WHO::TcpA, WHO::PassThruB, true, "eng", EFI_UNSUPPORTED, u""},
    {"child that is no child", WHO::TcpA, WHO::Stranger, true, "eng", EFI_UNSUPPORTED, u""},
    {"port that cannot tell its address", WHO::TcpNoAddress, WHO::None, true, "eng",
     EFI_DEVICE_ERROR, u""},
    {"en under the ISO 639-2 protocol", WHO::TcpA, WHO::PassThruA, true, "en", EFI_UNSUPPORTED,
     u""},
    {"eng under the RFC 4646 protocol", WHO::TcpA, WHO::PassThruA, false, "eng", EFI_UNSUPPORTED,
     u""},
    {"en-US", WHO::TcpA, WHO::None, false, "en-US", EFI_UNSUPPORTED, u""},
    {"fra", WHO::TcpA, WHO::None, true, "fra", EFI_UNSUPPORTED, u""},
    {"null language", WHO::TcpA, WHO::PassThruA, true, nullptr, EFI_INVALID_PARAMETER, u""},
};

TEST_F(ComponentNameTest, ControllerNameByHandlesAndLanguage) {
  // Turns the names in the table into the handles of this fixture; None becomes a null handle,
  // which for the child means asking about the controller alone.
  auto Handle = [&](WHO Who) -> EFI_HANDLE {
    switch (Who) {
      case WHO::None:
        return nullptr;
      case WHO::NicA:
        return A->Nic;
      case WHO::TcpA:
        return A->TcpChild;
      case WHO::TcpB:
        return B->TcpChild;
      case WHO::TcpNotStarted:
        return NotStarted->TcpChild;
      case WHO::TcpNoAddress:
        return NoAddress->TcpChild;
      case WHO::PassThruA:
        return A->PassThruChild;
      case WHO::PassThruB:
        return B->PassThruChild;
      case WHO::Stranger:
        return Stranger;
    }
    return nullptr;
  };
  for (const CONTROLLER_CASE &Case : ControllerCases) {
    SCOPED_TRACE(Case.Label);
    EFI_COMPONENT_NAME2_PROTOCOL *Protocol = Case.Iso ? Name : Name2;
    CHAR16 *ControllerName = nullptr;
    EXPECT_EQ(Protocol->GetControllerName(Protocol, Handle(Case.Controller), Handle(Case.Child),
                                          Case.Language, &ControllerName),
              Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_NE(ControllerName, nullptr);
      EXPECT_EQ(std::u16string(ControllerName), Case.Expected);
    }
  }
}

TEST_F(ComponentNameTest, ContextSearchFailureIsReturned) {
  // Replaces the entry AddPort made. EFI_NOT_FOUND must come back unchanged and not be turned into
  // EFI_UNSUPPORTED, and the output stays null.
  PassThruOwners[A->PassThruChild] = {EFI_NOT_FOUND, nullptr};
  CHAR16 *ControllerName = nullptr;
  EXPECT_EQ(Name2->GetControllerName(Name2, A->TcpChild, A->PassThruChild, "en", &ControllerName),
            EFI_NOT_FOUND);
  EXPECT_EQ(ControllerName, nullptr);
}

// The name kept from an earlier question is another controller's; it must not
// answer for this one.
TEST_F(ComponentNameTest, ControllerAloneIsNamedForItselfNotForTheLastOneAsked) {
  CHAR16 *ControllerName = nullptr;
  ASSERT_EQ(Name->GetControllerName(Name, A->TcpChild, A->PassThruChild, "eng", &ControllerName),
            EFI_SUCCESS);
  // Asked without a child, so the name can come only from B's own handle. ControllerName still
  // points to A's name at this point, and only a fresh answer turns it into NameB.
  ASSERT_EQ(Name->GetControllerName(Name, B->TcpChild, nullptr, "eng", &ControllerName),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(ControllerName), NameB);
}

TEST_F(ComponentNameTest, NameHandedOutStaysWhileItsControllerIsAskedAgain) {
  CHAR16 *First = nullptr;
  CHAR16 *Again = nullptr;
  CHAR16 *English = nullptr;
  ASSERT_EQ(Name->GetControllerName(Name, A->TcpChild, nullptr, "eng", &First), EFI_SUCCESS);
  ASSERT_EQ(Name->GetControllerName(Name, A->TcpChild, A->PassThruChild, "eng", &Again),
            EFI_SUCCESS);
  ASSERT_EQ(Name2->GetControllerName(Name2, A->TcpChild, nullptr, "en", &English), EFI_SUCCESS);
  // The same pointer proves that the second question reused the name instead of replacing it.
  // First is read only after all three questions, when a freed or overwritten name would show.
  EXPECT_EQ(Again, First);
  EXPECT_EQ(std::u16string(First), NameA);
  EXPECT_EQ(std::u16string(English), NameA);
}

// Every allocation of a question for B failed in turn: a failing question
// leaves A's name, handed out before, readable (the sanitizer build sees any
// use after free) and nothing allocated.
TEST_F(ComponentNameTest, FailedAllocationsKeepTheNameInPlace) {
  CHAR16 *NameOfA = nullptr;
  ASSERT_EQ(Name->GetControllerName(Name, A->TcpChild, A->PassThruChild, "eng", &NameOfA),
            EFI_SUCCESS);
  // Includes A's name, which must survive, so each failed question has to come back to exactly
  // this number.
  size_t Live = Fw.Memory().LiveAllocations().size();
  bool Succeeded = false;
  // Round N makes the Nth allocation of the question fail. Once N is larger than the number it
  // makes, no failure is injected and the question succeeds; that ends the loop, and 64 is only a
  // limit for a question that never gets there.
  for (UINT64 N = 1; !Succeeded && N < 64; N++) {
    SCOPED_TRACE(N);
    Fw.Memory().FailAllocation(N);
    CHAR16 *ControllerName = nullptr;
    EFI_STATUS Status =
        Name->GetControllerName(Name, B->TcpChild, B->PassThruChild, "eng", &ControllerName);
    // Read before the failure is cancelled, because it decides whether this round tested a failure
    // or ran through undisturbed.
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    if (!Injected) {
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(std::u16string(ControllerName), NameB);
      Succeeded = true;
      break;
    }
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_EQ(std::u16string(NameOfA), NameA);
    EXPECT_EQ(Fw.Memory().LiveAllocations().size(), Live) << Fw.Memory().LeakReport();
  }
  // Fails if the limit was reached first, since some allocation might then never have been tried.
  EXPECT_TRUE(Succeeded);
}

}  // namespace
