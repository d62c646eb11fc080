// Network helpers: address classes, the clock seed, lists, service-binding children and
// what a controller handle tells, against the platform's network controllers.
#include "support/network.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "tests/unit/support/platform_fixture.h"

// Runs the network helpers against simulated network cards and checks both their answers and the
// state they leave behind. The address, mask and list tests are plain calls; the others build a
// platform::Nic on the fixture's firmware and pass its handles to the helpers. Service children
// and protocol opens are undone by the test that made them. The media tests go furthest: they
// record the calls made on the adapter and compare its state and receive filters before and after
// the question.
const IMAGE_FRAME gImageFrame = {};

namespace {

// Marks handles that should exist but offer no network protocol and no device path, for the cases
// where a helper must find nothing.
constexpr EFI_GUID IMAGE_MARK = {
    0x7C11E0A4, 0x2B3D, 0x4E55, {0x9C, 0x71, 0x0D, 0x8A, 0x62, 0x33, 0x10, 0x01}};
// Serves as the interface pointer installed with the mark; the tests here never read or write its
// bytes.
UINT8 Dummy[4];

// Puts the first number in the top byte, so Ip(192, 168, 1, 1) is 0xC0A80101. The casts come
// before the shifts because a UINT8 would be promoted to a signed int, which 192 << 24 does not
// fit.
UINT32 Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return (UINT32)A << 24 | (UINT32)B << 16 | (UINT32)C << 8 | D;
}

class NetworkTest : public PlatformFixture {
 protected:
  // The null handle asks the firmware for a new one, so every call yields a handle of its own.
  EFI_HANDLE NewHandle() {
    EFI_HANDLE Handle = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Handle, IMAGE_MARK, Dummy));
    return Handle;
  }
  // Returns either the text or the name of the error status, so that a test can expect both kinds
  // of outcome as a plain string. A failed call must also have left the output pointer null.
  std::string MacString(EFI_HANDLE Controller) {
    CHAR16 *Text = nullptr;
    EFI_STATUS Status = MakeMacString(Controller, gImageHandle, &Text);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Text, nullptr);
      return platform::ToString(Status);
    }
    std::string Result = platform::Utf8(Text);
    // The text is the caller's to free, and it has already been copied into Result.
    gBS->FreePool(Text);
    return Result;
  }
};

// ---------------------------------------------------------------------------
// Addresses, seed, lists
// ---------------------------------------------------------------------------
TEST(NetAddress, ClassesByTheTopBits) {
  struct CASE {
    UINT32 Address;
    UINTN Class;
  } const Cases[] = {
      {Ip(0, 0, 0, 0), 1},         {Ip(127, 255, 255, 255), 1}, {Ip(128, 0, 0, 0), 2},
      {Ip(191, 1, 2, 3), 2},       {Ip(192, 168, 1, 1), 3},     {Ip(223, 255, 0, 1), 3},
      {Ip(224, 0, 0, 1), 4},       {Ip(239, 1, 1, 1), 4},       {Ip(240, 0, 0, 1), 5},
      {Ip(255, 255, 255, 255), 5},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(NetAddressClass(Case.Address), Case.Class) << std::hex << Case.Address;
  }
}

TEST(NetAddress, UnicastNeedsAHostPartThatIsNeitherZerosNorOnes) {
  struct CASE {
    UINT32 Address, Mask;
    bool Unicast;
  } const Cases[] = {
      {Ip(192, 168, 1, 0), 0, false},    // host part 0 under the class mask
      {Ip(192, 168, 1, 255), 0, false},  // broadcast
      {Ip(192, 168, 1, 7), 0, true},
      {Ip(224, 0, 0, 1), 0, false},  // multicast
      {Ip(240, 0, 0, 1), 0, false},
      {Ip(0, 0, 0, 0), 0, false},
      {Ip(10, 0, 0, 1), Ip(255, 255, 255, 0), true},
      {Ip(10, 0, 0, 0), 0, false},                       // class A mask
      {Ip(10, 0, 1, 0), 0, true},                        // class A host part 0.1.0
      {Ip(172, 16, 255, 255), 0, false},                 // class B broadcast
      {Ip(10, 0, 0, 255), Ip(255, 255, 255, 0), false},  // broadcast under the given mask
      {Ip(10, 0, 0, 255), Ip(255, 255, 0, 0), true},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(NetIsUnicastAddress(Case.Address, Case.Mask) != 0, Case.Unicast)
        << std::hex << Case.Address << " mask " << Case.Mask;
  }
  // The table has 33 entries, one per prefix length. Length 0 is computed apart because shifting a
  // 32-bit value by 32 is undefined; length 24 gives 0xFFFFFFFF << 8, which is 0xFFFFFF00.
  for (UINTN Length = 0; Length <= 32; Length++) {
    EXPECT_EQ(NetIp4Masks[Length], Length == 0 ? 0u : 0xFFFFFFFFu << (32 - Length)) << Length;
  }
}

TEST_F(NetworkTest, ClockSeedMixesTheFieldsOfTheTime) {
  EFI_TIME Time{};
  Time.Year = 2024;
  Time.Month = 5;
  Time.Day = 6;
  Time.Hour = 7;
  Time.Minute = 8;
  Time.Second = 9;
  Time.Nanosecond = 123456789;
  // Fixes the clock, so the seed can be compared with a constant. The hour goes in inverted, as
  // 0xF8 in the top byte for 7, and the month has no part in the expected value.
  Fw.SetTime(Time);
  // 0x075BCD15 ^ (2024 << 7) ^ (~7 << 24 | 6 << 16 | 8 << 8 | 9), worked out by hand.
  EXPECT_EQ(NetClockSeed(), 0xFF5E311Cu);
}

TEST(NetList, TakeFirstUnlinksInOrder) {
  LIST_LINK Head, A, B;
  ListInit(&Head);
  // An empty list gives null and not the head itself, which a circular list would otherwise return
  // as its next link.
  EXPECT_EQ(ListTakeFirst(&Head), nullptr);
  ListAppend(&Head, &A);
  ListAppend(&Head, &B);
  EXPECT_EQ(ListTakeFirst(&Head), &A);
  // With A gone, the head and B must point at each other again in both directions.
  EXPECT_EQ(Head.Next, &B);
  EXPECT_EQ(B.Prev, &Head);
  EXPECT_EQ(ListTakeFirst(&Head), &B);
  EXPECT_TRUE(ListIsEmpty(&Head));
}

// ---------------------------------------------------------------------------
// Service-binding children
// ---------------------------------------------------------------------------
TEST_F(NetworkTest, ServiceChildrenComeAndGoThroughTheBinding) {
  platform::Nic Nic(Fw);
  EFI_HANDLE Image = NewHandle();
  // A null handle asks the service binding to create a new handle for the child.
  EFI_HANDLE Child = nullptr;
  ASSERT_STATUS(
      EFI_SUCCESS,
      NetServiceChildCreate(Nic.Handle(), Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &Child));
  ASSERT_NE(Nic.Tcp4()->Child(Child), nullptr);
  NetServiceChildDestroy(Nic.Handle(), Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, Child);
  EXPECT_TRUE(Nic.Tcp4()->Children().empty());
  // The protocol was the only thing on the child's handle, so the handle disappears along with it.
  EXPECT_FALSE(Fw.IsHandle(Child));

  // A controller without the service.
  EFI_HANDLE Other = NewHandle();
  // Child still holds the handle that was just destroyed; clearing it makes the null check after
  // the refused call meaningful.
  Child = nullptr;
  EXPECT_STATUS(
      EFI_UNSUPPORTED,
      NetServiceChildCreate(Other, Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &Child));
  EXPECT_EQ(Child, nullptr);
  // Destroying returns no status, so on a controller without the service it just has to come back.
  // The card's handle serves here as some valid handle that is no child.
  NetServiceChildDestroy(Other, Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, Nic.Handle());
}

// ---------------------------------------------------------------------------
// Controller queries
// ---------------------------------------------------------------------------
TEST_F(NetworkTest, TheSnpIsFoundOnTheHandleOrAlongItsPath) {
  platform::Nic Nic(Fw);
  EFI_HANDLE Vlan = Nic.AddVlan(100);
  EFI_HANDLE Plain = NewHandle();
  // The search covers the handle itself and what lies above it on its device path. The VLAN child
  // therefore finds the card, while the PCI function, which is above the card, does not look down
  // to it.
  struct CASE {
    const char *What;
    EFI_HANDLE Handle;
    EFI_HANDLE Expected;
  } const Cases[] = {
      {"the controller", Nic.Handle(), Nic.Handle()},
      {"a VLAN child", Vlan, Nic.Handle()},
      {"the PCI function above it", Nic.PciHandle(), nullptr},
      {"a handle without a device path", Plain, nullptr},
  };
  for (const CASE &Case : Cases) {
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
    EXPECT_EQ(NetFindSnpHandle(Case.Handle, &Snp), Case.Expected) << Case.What;
    // When nothing is found, the interface pointer must be null as well as the handle.
    EXPECT_EQ(Snp, Case.Expected != nullptr ? Nic.Snp() : nullptr) << Case.What;
  }
  // The interface output is optional; a caller that wants just the handle may pass null.
  EXPECT_EQ(NetFindSnpHandle(Vlan, nullptr), Nic.Handle());
}

TEST_F(NetworkTest, VlanIdComesFromTheDevicePath) {
  platform::Nic Nic(Fw);
  // 0 means no VLAN, and a handle without a device path gives the same answer further down.
  EXPECT_EQ(NetVlanIdOf(Nic.Handle()), 0);
  EXPECT_EQ(NetVlanIdOf(Nic.AddVlan(100)), 100);
  // 4094 is the highest VLAN id that can be assigned, so it shows that the upper bits of the id
  // survive.
  EXPECT_EQ(NetVlanIdOf(Nic.AddVlan(4094)), 4094);
  EXPECT_EQ(NetVlanIdOf(NewHandle()), 0);
}

TEST_F(NetworkTest, MacAddressFromTheSnpOrThroughAManagedNetworkChild) {
  platform::NicOptions WithSnp;
  WithSnp.Mac = {0x00, 0x0A, 0x0B, 0xC0, 0x01, 0xFF};
  platform::NicOptions Managed;
  Managed.Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // Without an SNP on the handle, the address has to be read through a managed network child that
  // the helper creates for the purpose.
  Managed.InstallSnp = false;
  // Gives the second card a PCI place of its own beside the first one.
  Managed.PciDevice = 3;
  platform::Nic First(Fw, WithSnp);
  platform::Nic Second(Fw, Managed);

  // Both routes must yield the same kind of answer: six bytes that equal the card's current
  // address, and no managed network child left over.
  for (platform::Nic *Nic : {&First, &Second}) {
    EFI_MAC_ADDRESS Mac{};
    UINTN Size = 0;
    ASSERT_STATUS(EFI_SUCCESS, NetMacAddressOf(Nic->Handle(), &Mac, &Size));
    EXPECT_EQ(Size, 6u);
    EXPECT_EQ(std::memcmp(Mac.Addr, Nic->Mode().CurrentAddress.Addr, 6), 0);
    EXPECT_EQ(Nic->MnpChildCount(), 0u) << "the managed network child is destroyed again";
  }
  EFI_MAC_ADDRESS Mac{};
  UINTN Size = 0;
  // This handle offers neither an SNP nor a managed network service, so both routes fail.
  EXPECT_STATUS(EFI_UNSUPPORTED, NetMacAddressOf(NewHandle(), &Mac, &Size));
}

TEST_F(NetworkTest, MacStringsNameThePortAndItsVlan) {
  platform::NicOptions Options;
  Options.Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
  platform::Nic Nic(Fw, Options);
  platform::NicOptions ManagedOptions;
  ManagedOptions.Mac = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x0F};
  ManagedOptions.InstallSnp = false;
  ManagedOptions.PciDevice = 4;
  platform::Nic Managed(Fw, ManagedOptions);

  EXPECT_EQ(MacString(Nic.Handle()), "0011223344AA");
  // The VLAN id follows a backslash as four uppercase hexadecimal digits, padded with zeros: 100
  // is 0x64 and is written 0064.
  EXPECT_EQ(MacString(Nic.AddVlan(100)), "0011223344AA\\0064");
  EXPECT_EQ(MacString(Nic.AddVlan(0xABC)), "0011223344AA\\0ABC");
  EXPECT_EQ(MacString(Managed.Handle()), "0A000000000F");
  EXPECT_EQ(MacString(NewHandle()), "EFI_UNSUPPORTED");

  // Fails the first allocation after this point, which has to be one made by MakeMacString;
  // MacString then also checks that no text came back.
  Fw.Memory().FailAllocation(1);
  EXPECT_EQ(MacString(Nic.Handle()), "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(Fw.Memory().FailureInjected());
}

TEST_F(NetworkTest, ControllerOfChildIsWhereTheDriverOpenedIt) {
  platform::Nic Nic(Fw);
  EFI_HANDLE Image = NewHandle();
  EFI_HANDLE Child = nullptr;
  ASSERT_STATUS(
      EFI_SUCCESS,
      NetServiceChildCreate(Nic.Handle(), Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &Child));
  // The child exists but no driver has opened its protocol yet, so nothing links it to a
  // controller.
  EXPECT_EQ(NetControllerOfChild(Child, &EFI_TCP4_PROTOCOL_GUID), nullptr) << "not opened yet";
  VOID *Tcp4 = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, gBS->OpenProtocol(Child, &EFI_TCP4_PROTOCOL_GUID, &Tcp4, Image,
                                               Nic.Handle(), EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  EXPECT_EQ(NetControllerOfChild(Child, &EFI_TCP4_PROTOCOL_GUID), nullptr)
      << "a GET_PROTOCOL open makes no controller";
  // A BY_DRIVER open records the card as the controller handle, and that record is what the helper
  // looks for.
  ASSERT_STATUS(EFI_SUCCESS, gBS->OpenProtocol(Child, &EFI_TCP4_PROTOCOL_GUID, &Tcp4, Image,
                                               Nic.Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER));
  EXPECT_EQ(NetControllerOfChild(Child, &EFI_TCP4_PROTOCOL_GUID), Nic.Handle());
  // The answer belongs to the protocol asked about; the TCP4 open says nothing about another GUID.
  EXPECT_EQ(NetControllerOfChild(Child, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);

  // The driver's open is closed first, because it would stand in the way of removing the protocol
  // when the child is destroyed.
  ASSERT_STATUS(EFI_SUCCESS,
                gBS->CloseProtocol(Child, &EFI_TCP4_PROTOCOL_GUID, Image, Nic.Handle()));
  NetServiceChildDestroy(Nic.Handle(), Image, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, Child);
}

// ---------------------------------------------------------------------------
// Media
// ---------------------------------------------------------------------------
const char *StateName(UINT32 State) {
  switch (State) {
    case EfiSimpleNetworkStopped:
      return "stopped";
    case EfiSimpleNetworkStarted:
      return "started";
    case EfiSimpleNetworkInitialized:
      return "initialized";
    default:
      return "invalid";
  }
}

TEST_F(NetworkTest, MediaIsFoundAndTheAdapterLeftAsItWas) {
  EFI_MAC_ADDRESS Group1{}, Group2{};
  Group1.Addr[0] = 0x01;
  Group1.Addr[5] = 0x01;
  Group2.Addr[0] = 0x01;
  Group2.Addr[5] = 0x02;
  // Three adapter states, two link states and two kinds of GetStatus make twelve cases, each with
  // a card of its own.
  for (UINT32 State :
       {EfiSimpleNetworkStopped, EfiSimpleNetworkStarted, EfiSimpleNetworkInitialized}) {
    for (bool Link : {true, false}) {
      for (bool Refreshes : {true, false}) {
        std::string What = std::string(StateName(State)) + (Link ? ", link up" : ", link down") +
                           (Refreshes ? "" : ", only Initialize looks at the link");
        platform::NicOptions Options;
        Options.SnpState = State;
        Options.GetStatusRefreshesMedia = Refreshes;
        // The adapter last saw no link; the cable is what the case says now.
        Options.MediaPresent = false;
        platform::Nic Nic(Fw, Options);
        // The cable changes after the card was built, so its recorded media state is out of date
        // when the link is up, and the helper has to make the adapter look again.
        Nic.SetMediaPresent(Link);
        EFI_SIMPLE_NETWORK_MODE &Mode = Nic.Mode();
        UINT32 Setting = 0;
        // Filters can be set only on an initialized adapter. Two groups are used so that the whole
        // list has to come back, not just its first entry.
        if (State == EfiSimpleNetworkInitialized) {
          EFI_MAC_ADDRESS Groups[] = {Group1, Group2};
          ASSERT_STATUS(EFI_SUCCESS,
                        Nic.Snp()->ReceiveFilters(Nic.Snp(),
                                                  EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                                      EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS,
                                                  0, FALSE, 2, Groups));
          Setting = Mode.ReceiveFilterSetting;
        }
        // The filter call made by the test itself must not show up among the calls compared below.
        Nic.ClearSnpCalls();

        // Starts as TRUE, so the cases without a link pass only if the helper really writes its
        // answer.
        BOOLEAN Present = TRUE;
        EXPECT_STATUS(EFI_SUCCESS, NetMediaPresent(Nic.Handle(), &Present)) << What;
        EXPECT_EQ(Present != 0, Link) << What;
        EXPECT_EQ(Mode.State, State) << What;
        if (State == EfiSimpleNetworkInitialized) {
          EXPECT_EQ(Mode.ReceiveFilterSetting, Setting) << What;
          // Stops here on a wrong count, since the next line reads the second filter.
          ASSERT_EQ(Mode.MCastFilterCount, 2u) << What;
          EXPECT_EQ(std::memcmp(&Mode.MCastFilter[1], &Group2, sizeof(Group2)), 0) << What;
          // GetStatus alone settles the matter when it reports a link. If it reports none, the
          // adapter may simply not have looked, so it is taken down and brought up again before
          // "no link" is believed.
          bool Reinitialized = !(Link && Refreshes);
          const std::vector<std::string> Looked = {"GetStatus"};
          // The order matters: the adapter passes through shutdown and stop before it can start
          // again, and filters can be restored only after Initialize.
          const std::vector<std::string> BroughtUpAgain = {
              "GetStatus", "Shutdown", "Stop", "Start", "Initialize", "ReceiveFilters"};
          EXPECT_EQ(Nic.SnpCalls(), Reinitialized ? BroughtUpAgain : Looked) << What;
        }
      }
    }
  }
}

TEST_F(NetworkTest, FiltersWithoutMulticastGroupsAreRestoredWithAReset) {
  platform::NicOptions Options;
  // No link forces the restart, which is the path on which the filters have to be set anew.
  Options.MediaPresent = false;
  platform::Nic Nic(Fw, Options);
  // Broadcast reception without a multicast list: there are no groups to hand back, so the count
  // must be 0 again after the restart.
  ASSERT_STATUS(EFI_SUCCESS,
                Nic.Snp()->ReceiveFilters(Nic.Snp(), EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, TRUE,
                                          0, nullptr));
  UINT32 Setting = Nic.Mode().ReceiveFilterSetting;
  BOOLEAN Present = TRUE;
  EXPECT_STATUS(EFI_SUCCESS, NetMediaPresent(Nic.Handle(), &Present));
  EXPECT_FALSE(Present);
  EXPECT_EQ(Nic.Mode().ReceiveFilterSetting, Setting);
  EXPECT_EQ(Nic.Mode().MCastFilterCount, 0u);
}

TEST_F(NetworkTest, MediaQuestionsThatCannotBeAnswered) {
  platform::NicOptions Options;
  // With a link, a running adapter would be answered by GetStatus and would not reach the failing
  // Start.
  Options.MediaPresent = false;
  struct CASE {
    const char *What;
    UINT32 State;
    bool Detects;
    const char *Failing;  // the SNP member made to fail, or null
    EFI_STATUS Expected;
  } const Cases[] = {
      {"an adapter that cannot detect media", EfiSimpleNetworkInitialized, false, nullptr,
       EFI_UNSUPPORTED},
      {"GetStatus fails on a running adapter", EfiSimpleNetworkInitialized, true, "GetStatus",
       EFI_DEVICE_ERROR},
      {"restarting a running adapter fails", EfiSimpleNetworkInitialized, true, "Start",
       EFI_DEVICE_ERROR},
      {"a stopped adapter does not start", EfiSimpleNetworkStopped, true, "Start",
       EFI_DEVICE_ERROR},
      {"a stopped adapter does not initialize", EfiSimpleNetworkStopped, true, "Initialize",
       EFI_DEVICE_ERROR},
      {"a started adapter does not initialize", EfiSimpleNetworkStarted, true, "Initialize",
       EFI_DEVICE_ERROR},
      {"an adapter in no known state", EfiSimpleNetworkMaxState, true, nullptr, EFI_DEVICE_ERROR},
  };
  for (const CASE &Case : Cases) {
    Options.SnpState = Case.State;
    Options.MediaPresentSupported = Case.Detects;
    platform::Nic Nic(Fw, Options);
    if (Case.Failing != nullptr) {
      // Makes the named call fail from here on the card built for this case.
      Nic.FailSnpCall(Case.Failing, EFI_DEVICE_ERROR);
    }
    BOOLEAN Present = TRUE;
    EXPECT_STATUS(Case.Expected, NetMediaPresent(Nic.Handle(), &Present)) << Case.What;
    // On failure the output keeps the value the caller put there, so a caller that starts with
    // TRUE goes on assuming a link.
    EXPECT_TRUE(Present) << Case.What << ": the caller's answer stays 'present'";
    // An adapter that was not running must end in its old state. In the case where a stopped one
    // starts but does not initialize, this means stopping it again. For a running adapter whose
    // restart failed, the state is left unchecked.
    if (Case.State != EfiSimpleNetworkInitialized) {
      EXPECT_EQ(Nic.Mode().State, Case.State) << Case.What;
    }
  }
  BOOLEAN Present = TRUE;
  EFI_HANDLE Plain = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Plain, IMAGE_MARK, Dummy));
  // A handle without an SNP is a wrong argument, unlike an adapter that exists but cannot detect
  // media.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, NetMediaPresent(Plain, &Present));
}

}  // namespace
