// "iSCSIDeviceList" against the host platform: ports present now are listed in
// handle order, and both variables of a listed port that is gone are deleted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "platform/firmware.h"
#include "support/image_frame.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"

// The support library's image frame refers to the image's own; a test
// executable has none.
const IMAGE_FRAME gImageFrame = {};

namespace {

struct PORT {
  std::vector<UINT8> Mac;
  UINT16 Vlan;
};

// A network port as the platform's stack presents it: a simple network
// instance, the managed network service binding, and a device path ending in
// its MAC (and VLAN) node.
struct PORT_HANDLE {
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_SERVICE_BINDING_PROTOCOL Mnp{};
  std::vector<UINT8> Path;
  EFI_HANDLE Handle = nullptr;
};

std::u16string NameOf(const std::vector<UINT8> &Mac, UINT16 Vlan) {
  std::vector<CHAR16> Text(MacTextLength(Mac.size()));
  MacToText(Mac.data(), Mac.size(), Vlan, Text.data());
  return std::u16string(Text.data());
}

ISCSI_DEVICE_LIST_ENTRY Record(const PORT &Port) {
  ISCSI_DEVICE_LIST_ENTRY Entry{};
  std::memcpy(Entry.MacAddress, Port.Mac.data(), Port.Mac.size());
  Entry.MacLength = (UINT8)Port.Mac.size();
  Entry.VlanId = Port.Vlan;
  return Entry;
}

std::vector<UINT8> ListBytes(const std::vector<PORT> &Ports, UINT8 Count) {
  std::vector<UINT8> Bytes{Count};
  for (const PORT &Port : Ports) {
    ISCSI_DEVICE_LIST_ENTRY Entry = Record(Port);
    const UINT8 *Raw = (const UINT8 *)&Entry;
    Bytes.insert(Bytes.end(), Raw, Raw + sizeof(Entry));
  }
  return Bytes;
}

std::vector<UINT8> ListBytes(const std::vector<PORT> &Ports) {
  return ListBytes(Ports, (UINT8)Ports.size());
}

const PORT PortA = {{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, 0};
const PORT PortAOnVlan5 = {{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, 5};
const PORT PortC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0};
const PORT GoneD = {{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 0};
const PORT GoneAOnVlan7 = {{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, 7};

class PortListTest : public ::testing::Test {
 protected:
  PortListTest() {
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    gST = Fw.SystemTable();
  }
  ~PortListTest() override {
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  void AddPort(const PORT &Port) {
    auto P = std::make_unique<PORT_HANDLE>();
    P->Mode.HwAddressSize = (UINT32)Port.Mac.size();
    std::memcpy(P->Mode.CurrentAddress.Addr, Port.Mac.data(), Port.Mac.size());
    P->Snp.Mode = &P->Mode;
    MAC_ADDR_DEVICE_PATH Mac{};
    Mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(Mac), 0}};
    std::memcpy(Mac.MacAddress.Addr, Port.Mac.data(), Port.Mac.size());
    P->Path.insert(P->Path.end(), (UINT8 *)&Mac, (UINT8 *)&Mac + sizeof(Mac));
    if (Port.Vlan != 0) {
      VLAN_DEVICE_PATH Vlan{};
      Vlan.Header = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(Vlan), 0}};
      Vlan.VlanId = Port.Vlan;
      P->Path.insert(P->Path.end(), (UINT8 *)&Vlan, (UINT8 *)&Vlan + sizeof(Vlan));
    }
    const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    P->Path.insert(P->Path.end(), End, End + 4);
    ASSERT_EQ(Fw.InstallProtocol(&P->Handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &P->Snp),
              EFI_SUCCESS);
    ASSERT_EQ(
        Fw.InstallProtocol(&P->Handle, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &P->Mnp),
        EFI_SUCCESS);
    ASSERT_EQ(Fw.InstallProtocol(&P->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, P->Path.data()),
              EFI_SUCCESS);
    Ports.push_back(std::move(P));
  }

  // Both variables of a port, as the driver and the form store them.
  void StoreSettings(const PORT &Port) {
    ISCSI_SESSION_SETTINGS Settings{};
    Settings.IscsiEnabled = 1;
    ISCSI_CHAP_SETTINGS Chap{};
    Fw.Variables().Set(NameOf(Port.Mac, Port.Vlan), ISCSI_SESSION_SETTINGS_GUID,
                       ISCSI_VARIABLE_ATTRIBUTES, &Settings, sizeof(Settings));
    Fw.Variables().Set(NameOf(Port.Mac, Port.Vlan), ISCSI_CHAP_STORE_GUID,
                       ISCSI_VARIABLE_ATTRIBUTES, &Chap, sizeof(Chap));
  }

  bool HasSettings(const PORT &Port) {
    bool Session =
        Fw.Variables().Get(NameOf(Port.Mac, Port.Vlan), ISCSI_SESSION_SETTINGS_GUID).has_value();
    bool Chap = Fw.Variables().Get(NameOf(Port.Mac, Port.Vlan), ISCSI_CHAP_STORE_GUID).has_value();
    EXPECT_EQ(Session, Chap) << "the two variables of a port go together";
    return Session && Chap;
  }

  void StoreList(const std::vector<UINT8> &Bytes) {
    Fw.Variables().Set(ISCSI_DEVICE_LIST_NAME, ISCSI_SETUP_GUID, ISCSI_VARIABLE_ATTRIBUTES, Bytes);
  }

  std::vector<UINT8> StoredList() {
    auto List = Fw.Variables().Get(ISCSI_DEVICE_LIST_NAME, ISCSI_SETUP_GUID);
    if (!List) {
      return {};
    }
    EXPECT_EQ(List->Attributes, ISCSI_VARIABLE_ATTRIBUTES);
    return List->Data;
  }

  // Runs the refresh and checks that it left nothing allocated.
  void Refresh() {
    size_t Live = Fw.Memory().LiveAllocations().size();
    PortListRefresh();
    EXPECT_EQ(Fw.Memory().LiveAllocations().size(), Live) << Fw.Memory().LeakReport();
  }

  platform::Firmware Fw;
  std::vector<std::unique_ptr<PORT_HANDLE>> Ports;
};

TEST_F(PortListTest, FirstRefreshListsThePortsInHandleOrder) {
  AddPort(PortA);
  AddPort(PortAOnVlan5);
  AddPort(PortC);
  Refresh();
  EXPECT_EQ(StoredList(), ListBytes({PortA, PortAOnVlan5, PortC}));
}

TEST_F(PortListTest, PortsThatAreGoneLoseBothVariables) {
  AddPort(PortA);
  AddPort(PortAOnVlan5);
  AddPort(PortC);
  for (const PORT &Port : {PortA, PortAOnVlan5, PortC, GoneD, GoneAOnVlan7}) {
    StoreSettings(Port);
  }
  StoreList(ListBytes({PortC, GoneD, PortA, GoneAOnVlan7, PortAOnVlan5}));
  Refresh();
  EXPECT_TRUE(HasSettings(PortA));
  EXPECT_TRUE(HasSettings(PortAOnVlan5));
  EXPECT_TRUE(HasSettings(PortC));
  EXPECT_FALSE(HasSettings(GoneD));
  EXPECT_FALSE(HasSettings(GoneAOnVlan7)) << "a VLAN of a present MAC is a port of its own";
  EXPECT_EQ(StoredList(), ListBytes({PortA, PortAOnVlan5, PortC}));

  // The next boot finds nothing more to do.
  Refresh();
  EXPECT_TRUE(HasSettings(PortA));
  EXPECT_EQ(StoredList(), ListBytes({PortA, PortAOnVlan5, PortC}));
}

TEST_F(PortListTest, PortWithoutStoredSettingsIsListedToo) {
  AddPort(PortA);
  AddPort(PortC);
  StoreSettings(PortA);
  StoreList(ListBytes({PortA}));
  Refresh();
  EXPECT_TRUE(HasSettings(PortA));
  EXPECT_EQ(StoredList(), ListBytes({PortA, PortC}));
}

// A stored list is read no further than it goes, whatever its count claims.
TEST_F(PortListTest, ListShorterThanItsCountIsReadAsFarAsItGoes) {
  AddPort(PortC);
  StoreSettings(GoneD);
  StoreSettings(PortA);
  std::vector<UINT8> Bytes = ListBytes({GoneD, PortA}, 9);
  Bytes.resize(Bytes.size() - 10);  // the second record cut short
  StoreList(Bytes);
  Refresh();
  EXPECT_FALSE(HasSettings(GoneD));
  EXPECT_TRUE(HasSettings(PortA)) << "a record cut short is no record";
  EXPECT_EQ(StoredList(), ListBytes({PortC}));

  StoreList({});
  Refresh();
  EXPECT_EQ(StoredList(), ListBytes({PortC}));
}

// Without any port the refresh has nothing to compare with and leaves all as
// it is.
TEST_F(PortListTest, NoPortsChangesNothing) {
  StoreSettings(PortA);
  StoreList(ListBytes({PortA}));
  Refresh();
  EXPECT_TRUE(HasSettings(PortA));
  EXPECT_EQ(StoredList(), ListBytes({PortA}));
}

}  // namespace
