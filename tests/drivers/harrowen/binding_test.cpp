// The driver binding as the firmware drives it: which controllers it takes, what its
// start leaves stored, VLAN interfaces, a DHCP child taken away mid-exchange, unloading
// while started, and stored records that are outside input.
#include <cstring>

#include "drivers/harrowen/form.h"
#include "platform/net/vlan_config.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"
#include "tests/drivers/interface_holder.h"
#include "uefi/protocol/managed_network.h"

namespace harrowen_test {
namespace {

// The fixture's start loads the driver but connects nothing, so a test decides itself when the
// driver meets a controller. A fatal failure in SetUp skips the test body, which may therefore
// take Binding() to be there.
class BindingTest : public HarrowenTest {
 protected:
  void SetUp() override { ASSERT_STATUS(EFI_SUCCESS, LoadDriver()); }
};

// Asks Supported about two handles of one card: the port, which carries the managed network
// service, and the card's PCI handle, which does not. Connecting must then put the configuration
// protocol on the port alone.
TEST_F(BindingTest, OnlyControllersWithAManagedNetworkAreTaken) {
  platform::Nic &Port = AddNic();
  EXPECT_STATUS(EFI_SUCCESS, Binding()->Supported(Binding(), Port.Handle(), nullptr));
  EXPECT_STATUS(EFI_UNSUPPORTED, Binding()->Supported(Binding(), Port.PciHandle(), nullptr));
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  EXPECT_NE(Ip4Config(Port.Handle()), nullptr);
  EXPECT_EQ(Ip4Config(Port.PciHandle()), nullptr);
  // Start is called directly on a port that already runs. It has to refuse, and the child count of
  // 1 that follows shows that the refused call left no second managed network child behind.
  EXPECT_STATUS(EFI_ALREADY_STARTED, Binding()->Start(Binding(), Port.Handle(), nullptr));
  EXPECT_EQ(Port.MnpChildCount(), 1u);

  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port.Handle()));
  EXPECT_EQ(Ip4Config(Port.Handle()), nullptr);
  // A stop gives back the one child that the start made. Together with the empty leak report this
  // shows that a start and a stop cancel out.
  EXPECT_EQ(Port.MnpChildCount(), 0u);
  EXPECT_EQ(Leaks(), "");
}

// A firmware that cannot give the interface its protocol: the boot service is wrapped
// for the one GUID while the test runs.
EFI_INSTALL_PROTOCOL_INTERFACE RealInstall = nullptr;
// Refuses one GUID and hands every other installation to RealInstall. RealInstall must therefore
// be filled from the table before this function is put there, or the first other protocol would be
// installed through a null pointer.
EFI_STATUS EFIAPI InstallRefusingIp4Config(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE Type, VOID *Interface) {
  if (platform::SameGuid(*Protocol, EFI_IP4_CONFIG_PROTOCOL_GUID)) {
    return EFI_ACCESS_DENIED;
  }
  return RealInstall(Handle, Protocol, Type, Interface);
}

// The interface's own protocol is made to fail, so that whatever Start set up besides it has to be
// undone. The checks look for the form's handle, its packages, the managed network child and opens
// made on a child's behalf.
TEST_F(BindingTest, AStartThatFailsLeavesNoFormBehind) {
  platform::Nic &Port = AddNic();
  RealInstall = Bs()->InstallProtocolInterface;
  Bs()->InstallProtocolInterface = InstallRefusingIp4Config;
  // The status is kept and judged after the real service is back in the table. A fatal check
  // between the two would return with the hook still installed, and teardown would run through it.
  EFI_STATUS Status = Binding()->Start(Binding(), Port.Handle(), nullptr);
  Bs()->InstallProtocolInterface = RealInstall;
  EXPECT_STATUS(EFI_ACCESS_DENIED, Status);
  EXPECT_TRUE(Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  for (const platform::HiiPackageList &List : Hii.PackageLists()) {
    EXPECT_FALSE(platform::SameGuid(List.Guid, IP4_CONFIG_FORMSET_GUID)) << "the form stayed";
  }
  EXPECT_EQ(Port.MnpChildCount(), 0u);
  for (const auto &Open :
       Fw.OpenInfo(Port.Handle(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID)) {
    // Other opens of the service binding may be listed here, so the test looks at the by-child bit
    // alone. An open left with that bit set would still tie a form handle to the port.
    EXPECT_EQ(Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, 0u) << "the form's handle";
  }
  EXPECT_EQ(Leaks(), "");

  // Once the firmware lets it, the same interface starts with its form.
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  // A second start that works shows that the failed one left nothing in its way, and the count of
  // 1 that no stale form sits beside the new one.
  EXPECT_EQ(Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).size(), 1u);
}

// Another driver holds the protocol on the form's handle, so the form cannot be removed and the
// disconnect fails. The interface must then be usable in full, not half stopped, and a later
// disconnect must be able to finish the work.
TEST_F(BindingTest, AFormThatCannotBeTakenDownKeepsTheInterfaceWholeUntilItCan) {
  platform::Nic &Port = AddNic();
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  std::vector<EFI_HANDLE> Forms = Fw.HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
  ASSERT_EQ(Forms.size(), 1u);
  driver_test::InterfaceHolder Holder(Fw, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
  // The holder is connected to the form's handle alone. The check that follows makes sure that it
  // did open it; without that the disconnect below could succeed and the test would prove nothing.
  ASSERT_STATUS(EFI_SUCCESS, Bs()->ConnectController(Forms[0], nullptr, nullptr, FALSE));
  ASSERT_EQ(Holder.Driver.Opened.count(Forms[0]), 1u);

  EXPECT_TRUE(EFI_ERROR(Disconnect(Port.Handle())));
  // Everything stays as it was: the form reaches a whole instance, the interface still
  // configures.
  auto *Access = Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(Forms[0]);
  ASSERT_NE(Access, nullptr);
  // The record is written after the failed stop. What the form returns and what the consumer gets
  // must therefore be read through the surviving instance now, and cannot be left over from
  // before.
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
  const CHAR16 *Progress = nullptr;
  CHAR16 *Results = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Access->ExtractConfig(Access, nullptr, &Progress, &Results));
  EXPECT_NE(platform::Utf8(Results).find("&VALUE="), std::string::npos);
  // The caller owns the returned string and frees it, or it would turn up in the leak report at
  // the end.
  Bs()->FreePool(Results);
  bool Listed = false;
  for (const platform::HiiPackageList &List : Hii.PackageLists()) {
    Listed = Listed || platform::SameGuid(List.Guid, IP4_CONFIG_FORMSET_GUID);
  }
  EXPECT_TRUE(Listed) << "the form's packages went without the form";
  ASSERT_NE(Ip4Config(Port.Handle()), nullptr);
  platform::Ip4ConfigConsumer &Stack = Consumer(Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  // No time is advanced between Begin and this check: a static record configures the interface
  // within the call itself.
  EXPECT_EQ(Stack.Current()->Describe(), "10.0.0.5/255.0.0.0 via 10.0.0.1");
  ASSERT_STATUS(EFI_SUCCESS, Stack.End());

  // With the holder letting go, the same disconnect has to succeed. The form's handle is then no
  // handle any more, since a handle ends with its last protocol.
  Holder.Holding = false;
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port.Handle()));
  EXPECT_EQ(Ip4Config(Port.Handle()), nullptr);
  EXPECT_FALSE(Fw.IsHandle(Forms[0]));
  EXPECT_EQ(Port.MnpChildCount(), 0u);
  EXPECT_EQ(Leaks(), "");
}

// The first two records share the DHCP origin and differ in the flag given as third argument: with
// false the record is gone after the start, with true it stays. The static record stays as well.
TEST_F(BindingTest, AStartOfTheDriverForgetsWhatOnlyDhcpStored) {
  struct CASE {
    const char *Name;
    std::vector<UINT8> Record;
    bool Survives;
  } Cases[] = {
      {"DHCP result",
       RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, false, "192.168.1.20", "255.255.255.0",
                   {{"192.168.1.0", "255.255.255.0", "0.0.0.0"}}),
       false},
      {"form chose DHCP", RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true), true},
      {"form saved an address", StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"), true},
  };
  platform::Nic &Port = AddNic();
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The record has to be there before Connect, because the start is what drops it. The
    // disconnect that ends the round lets the next one start the driver afresh.
    StoreRecordVariable(kFirstMac, Case.Record);
    ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
    // No consumer has begun here, so no exchange was asked for that could write a new record and
    // hide that the old one was dropped.
    EXPECT_EQ(RecordVariable(kFirstMac).has_value(), Case.Survives);
    ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port.Handle()));
  }
}

// Port and VLAN share one hardware address, so the VLAN id in the variable's name is what keeps
// their records apart. Both interfaces are configured at the same time and must not pick up each
// other's address.
TEST_F(BindingTest, AVlanInterfaceHasItsOwnRecordNamedWithItsVlan) {
  platform::Nic &Port = AddNic();
  EFI_HANDLE Vlan = Port.AddVlan(100);
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "172.16.0.9", "255.255.0.0", "0.0.0.0"),
                      100);
  // The id is written as four hexadecimal digits after a backslash: 100 is 0x64, hence 0064.
  EXPECT_EQ(RecordName(kFirstMac, 100), u"0011223344AA\\0064");
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  ASSERT_STATUS(EFI_SUCCESS, Connect(Vlan));
  platform::Ip4ConfigConsumer &Plain = Consumer(Port.Handle());
  platform::Ip4ConfigConsumer &Tagged = Consumer(Vlan);
  ASSERT_STATUS(EFI_SUCCESS, Plain.Begin());
  ASSERT_STATUS(EFI_SUCCESS, Tagged.Begin());
  EXPECT_EQ(Plain.Current()->Describe(), "10.0.0.5/255.0.0.0 via 10.0.0.1");
  EXPECT_EQ(Tagged.Current()->Describe(), "172.16.0.9/255.255.0.0");
}

// The first VLAN takes the port's untagged services, and the interface on the port with
// them; the VLAN's interface runs from its own record; the last VLAN gone, the port's
// interface comes back with the port's record.
TEST_F(BindingTest, APortThatGetsAVlanIsStoppedUntilItsLastVlanGoes) {
  platform::Nic &Port = AddNic();
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "172.16.0.9", "255.255.0.0", "0.0.0.0"),
                      100);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  ASSERT_NE(Fw.Protocol(Port.Handle(), EFI_IP4_CONFIG_PROTOCOL_GUID), nullptr);

  EFI_VLAN_CONFIG_PROTOCOL *Vlan = Port.Vlans()->Protocol();
  // The test does not disconnect the port itself. Adding the VLAN must be enough to take the
  // configuration protocol and the managed network child off it.
  ASSERT_STATUS(EFI_SUCCESS, Vlan->Set(Vlan, 100, 0));
  EXPECT_EQ(Fw.Protocol(Port.Handle(), EFI_IP4_CONFIG_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Port.MnpChildCount(), 0u);
  // The VLAN's handle is looked up after Set, which is what brings it into being.
  EFI_HANDLE Child = Port.Vlans()->Handle(100);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Child));
  ASSERT_STATUS(EFI_SUCCESS, Consumer(Child).Begin());
  EXPECT_EQ(Consumer(Child).Current()->Describe(), "172.16.0.9/255.255.0.0");
  Consumer(Child).End();

  ASSERT_STATUS(EFI_SUCCESS, Vlan->Remove(Vlan, 100));
  // Removing the last VLAN does not restart the port's interface by itself: the count is still 0,
  // and the Connect that follows brings it back.
  EXPECT_EQ(Port.MnpChildCount(), 0u);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  ASSERT_STATUS(EFI_SUCCESS, Consumer(Port.Handle()).Begin());
  EXPECT_EQ(Consumer(Port.Handle()).Current()->Describe(), "10.0.0.5/255.0.0.0 via 10.0.0.1");
}

TEST_F(BindingTest, ADhcpChildTakenAwayMidExchangeEndsTheConfigurationAsADeviceError) {
  platform::Nic &Port = AddNic();
  platform::Dhcp4Service &Dhcp = AddDhcp(Port);
  // Dropped discovers keep the exchange open, so the child is still in use when it is taken away a
  // second later.
  Dhcp.DropDiscovers(10);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  Fw.Clock().Advance(kSecond);
  EFI_HANDLE Child = DriverChild(Port.Handle(), EFI_DHCP4_PROTOCOL_GUID);
  ASSERT_NE(Child, nullptr);
  // Disconnecting the child makes the firmware stop the driver that manages it. This is how the
  // driver learns of the loss, and it must report to the consumer within this call, as the count
  // is checked with no time in between.
  ASSERT_STATUS(EFI_SUCCESS, Bs()->DisconnectController(Child, nullptr, nullptr));
  ASSERT_EQ(Stack.DoneCount(), 1u);
  EXPECT_STATUS(EFI_DEVICE_ERROR, Stack.Current()->Status);
  EXPECT_TRUE(Dhcp.Children().empty());
  Fw.Clock().Advance(100 * kSecond);
  EXPECT_EQ(Stack.DoneCount(), 1u) << "the consumer is told once";

  // The consumer starts again and the next exchange runs.
  Dhcp.DropDiscovers(0);
  // The failed configuration still counts as begun, so End succeeds and has to come before the
  // next Begin.
  ASSERT_STATUS(EFI_SUCCESS, Stack.End());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
}

// The DHCP service goes away in the middle of an exchange: the firmware stops the
// driver on its child first, and the consumer is told.
TEST_F(BindingTest, ADhcpServiceThatGoesAwayMidExchangeEndsTheConfigurationAsADeviceError) {
  platform::Nic &Port = AddNic();
  platform::Dhcp4Service &Dhcp = AddDhcp(Port);
  Dhcp.DropDiscovers(10);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  Fw.Clock().Advance(kSecond);
  // Destroys the service while its child is in use. Dhcp refers to what goes here and must not be
  // used below; the remaining checks go through Stack and the firmware.
  DhcpServices.clear();
  ASSERT_EQ(Stack.DoneCount(), 1u);
  EXPECT_STATUS(EFI_DEVICE_ERROR, Stack.Current()->Status);
  Fw.Clock().Advance(100 * kSecond);
  EXPECT_EQ(Stack.DoneCount(), 1u) << "the consumer is told once";
  EXPECT_EQ(FaultText(), "");
}

TEST_F(BindingTest, UnloadingWhileStartedTakesEverythingAway) {
  // Two cards put the driver into two states at once: the first waits in a DHCP exchange that gets
  // no answer, the second is configured from its static record. Unloading has to clear up both.
  platform::Nic &First = AddNic(kFirstMac);
  platform::Nic &Second = AddNic(kSecondMac);
  platform::Dhcp4Service &Dhcp = AddDhcp(First);
  Dhcp.DropDiscovers(10);
  StoreRecordVariable(kSecondMac, StaticRecord(kSecondMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
  Fw.ConnectAll();
  ASSERT_STATUS(EFI_SUCCESS, Consumer(First.Handle()).Begin());  // an exchange under way
  ASSERT_STATUS(EFI_SUCCESS, Consumer(Second.Handle()).Begin());
  Fw.Clock().Advance(kSecond);
  ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
  EXPECT_EQ(Ip4Config(First.Handle()), nullptr);
  EXPECT_EQ(Ip4Config(Second.Handle()), nullptr);
  EXPECT_EQ(First.MnpChildCount() + Second.MnpChildCount(), 0u);
  EXPECT_TRUE(Dhcp.Children().empty());
  EXPECT_EQ(Leaks(), "");
  // A timer event left behind would now call into an image that is unloaded, so the clock is run
  // on after the last check.
  Fw.Clock().Advance(10 * kSecond);  // no timer of the driver is left to run
}

// ---------------------------------------------------------------------------
// Stored records are outside input
// ---------------------------------------------------------------------------

// The card goes away under a started interface whose link watch runs: the
// firmware stops the driver on it first, and nothing ticks into what went.
TEST_F(BindingTest, ACardThatGoesAwayUnderAWatchedInterfaceStopsItCleanly) {
  platform::Nic &Port = AddNic();
  AddDhcp(Port);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port.Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  // Users go before what they use: the consumer, then the DHCP service, then the card. Port and
  // Stack refer to objects destroyed here and are not touched again.
  Consumers.clear();
  DhcpServices.clear();
  Nics.clear();
  Fw.Clock().Advance(3 * kSecond);
  EXPECT_EQ(Fw.HandlesWith(EFI_IP4_CONFIG_PROTOCOL_GUID).size(), 0u);
  EXPECT_EQ(Leaks(), "");
  EXPECT_EQ(FaultText(), "");
}

// Runs one interface through a table of records. A valid static record must be used without any
// DHCP traffic, while a valid DHCP record or an invalid one must lead to an exchange.
TEST_F(BindingTest, AStoredRecordIsUsedOnlyWhenItIsValid) {
  auto Static = [](const std::string &Station, const std::string &Mask,
                   const std::string &Gateway) {
    return StaticRecord(kFirstMac, Station, Mask, Gateway);
  };
  // Claimed goes into the header and Present sets how many routes are really in the bytes, so the
  // two can disagree: WithRoutes(1000, 2) announces far more than it carries.
  auto WithRoutes = [](UINT32 Claimed, size_t Present) {
    std::vector<UINT8> Bytes =
        RecordBytes(kFirstMac, RECORD_ORIGIN_STATIC, true, "10.0.0.5", "255.0.0.0",
                    std::vector<Route>(Present, {"10.0.0.0", "255.0.0.0", "0.0.0.0"}));
    reinterpret_cast<NIC_IP4_RECORD *>(Bytes.data())->IpConfig.RouteTableSize = Claimed;
    return Bytes;
  };
  // The broken records up to Short start from the same valid static record and change one field or
  // one byte. A refusal can then be put down to that change.
  std::vector<UINT8> Origin2 = Static("10.0.0.5", "255.0.0.0", "10.0.0.1");
  reinterpret_cast<NIC_IP4_RECORD *>(Origin2.data())->Origin = 2;
  std::vector<UINT8> WideAddress = Static("10.0.0.5", "255.0.0.0", "10.0.0.1");
  reinterpret_cast<NIC_IP4_RECORD *>(WideAddress.data())->Identity.AddressSize = 33;
  std::vector<UINT8> Trailing = Static("10.0.0.5", "255.0.0.0", "10.0.0.1");
  Trailing.push_back(0);
  std::vector<UINT8> Short = Static("10.0.0.5", "255.0.0.0", "10.0.0.1");
  Short.pop_back();
  std::vector<UINT8> Stub(10, 0);
  struct CASE {
    const char *Name;
    std::vector<UINT8> Bytes;
    bool Valid;
  } Cases[] = {
      {"static with gateway", Static("192.168.1.10", "255.255.255.0", "192.168.1.1"), true},
      {"gateway 0.0.0.0", Static("192.168.1.10", "255.255.255.0", "0.0.0.0"), true},
      {"sixteen routes", WithRoutes(16, 16), true},
      {"DHCP, no routes", RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true), true},
      {"origin 2", Origin2, false},
      {"mask not contiguous", Static("192.168.1.10", "255.255.0.255", "0.0.0.0"), false},
      {"mask 0", Static("192.168.1.10", "0.0.0.0", "0.0.0.0"), false},
      {"host part zero", Static("192.168.1.0", "255.255.255.0", "0.0.0.0"), false},
      {"host part all ones", Static("192.168.1.255", "255.255.255.0", "0.0.0.0"), false},
      {"class D station", Static("224.0.0.1", "255.255.255.0", "0.0.0.0"), false},
      {"gateway outside the subnet", Static("192.168.1.10", "255.255.255.0", "10.0.0.1"), false},
      {"gateway is the broadcast", Static("192.168.1.10", "255.255.255.0", "192.168.1.255"), false},
      {"address size 33", WideAddress, false},
      {"one byte more than its routes", Trailing, false},
      {"one byte short of its routes", Short, false},
      {"claims more routes than it has", WithRoutes(1000, 2), false},
      {"seventeen routes", WithRoutes(17, 17), false},
      {"shorter than the fixed part", Stub, false},
      {"empty", {}, false},
  };
  platform::Nic &Port = AddNic();
  platform::Dhcp4Service &Dhcp = AddDhcp(Port);
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port.Handle());
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    StoreRecordVariable(kFirstMac, Case.Bytes);
    // Emptied in each round, so that Sent() below speaks of this record's Begin and not of an
    // earlier one.
    Dhcp.ClearLogs();
    (void)Stack.End();
    ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
    ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
    ASSERT_STATUS(EFI_SUCCESS, Stack.Current()->Status);
    const auto *Record = reinterpret_cast<const NIC_IP4_RECORD *>(Case.Bytes.data());
    // Valid has to be tested before Record is read. The stub and the empty case hold too few bytes
    // for the structure, and the short circuit keeps their fields from being touched; the
    // comparison of Keep below relies on the same order.
    bool Static = Case.Valid && Record->Origin == RECORD_ORIGIN_STATIC;
    // A static record is used as it is; anything else asks DHCP, and an invalid
    // record is gone (replaced by the DHCP result).
    EXPECT_EQ(Dhcp.Sent().empty(), Static);
    if (Static) {
      EXPECT_EQ(Ipv4Text(Stack.Current()->StationAddress),
                Ipv4Text(Record->IpConfig.StationAddress));
      EXPECT_EQ(Stack.Current()->Routes.size(), Record->IpConfig.RouteTableSize);
      // Using a static record must not rewrite it: the variable is compared byte for byte.
      EXPECT_EQ(RecordVariable(kFirstMac), Case.Bytes);
    } else {
      EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
      auto Stored = RecordVariable(kFirstMac);
      ASSERT_TRUE(Stored);
      // A valid DHCP record hands its Keep on to the result stored over it. After an invalid
      // record the result is stored with Keep at 0, whatever the bad bytes held.
      EXPECT_EQ(reinterpret_cast<const NIC_IP4_RECORD *>(Stored->data())->Keep != 0,
                Case.Valid && Record->Keep);
    }
  }
}

}  // namespace
}  // namespace harrowen_test

namespace harrowen_test {
namespace {

// As on a firmware with no managed network service and no HII (U-Boot): the entry
// succeeds, connecting every controller starts nothing, and nothing stays allocated.
TEST(BareFirmwareTest, TheDriverBindsToNothingAndHoldsNoMemory) {
  // Builds a firmware of its own without the fixture, so that no card, service or HII database is
  // there unless the test adds it.
  platform::Firmware Fw;
  EFI_HANDLE Image = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.LoadHostImage(std::string(FIRMWARE_IMAGE_DIR) + "/libharrowen.so", &Image));
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Image));
  EXPECT_NE(Fw.Protocol<EFI_DRIVER_BINDING_PROTOCOL>(Image), nullptr);
  Fw.ConnectAll();
  // The second pass offers the driver the same handles again; refusing them repeatedly must not
  // pile up memory either.
  Fw.ConnectAll();
  EXPECT_TRUE(Fw.HandlesWith(EFI_IP4_CONFIG_PROTOCOL_GUID).empty());
  // Taken before unloading, this covers what the entry and the refused controllers left allocated.
  // The report after the unload covers the unloading itself.
  EXPECT_EQ(Fw.Memory().LeakReport(Image), "");
  ASSERT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  EXPECT_EQ(Fw.Memory().LeakReport(Image), "");
  EXPECT_TRUE(Fw.Faults().empty());
}

}  // namespace
}  // namespace harrowen_test
