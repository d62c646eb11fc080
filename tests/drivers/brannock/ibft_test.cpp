// The boot firmware table as the image keeps it while ports and their VLANs
// come and go, with no target that lets them in: a port whose enabled settings
// led to a login is described (valid, not boot selected, as its login failed)
// and one left disabled is not, in port order whatever order they started in;
// a Stop publishes a table of the others, and the Stop of the last one
// described takes it away.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "brannock_fixture.h"
#include "platform/net/tcp4.h"

namespace brannock_test {
namespace {

constexpr UINT32 kIbft = AcpiSignature('i', 'B', 'F', 'T');

UINT16 Le16(const std::vector<UINT8> &T, size_t At) {
  return static_cast<UINT16>(T[At] | (T[At + 1] << 8));
}

std::string HeapString(const std::vector<UINT8> &T, size_t Field) {
  UINT16 Length = Le16(T, Field), Offset = Le16(T, Field + 2);
  if (Offset + Length >= T.size()) {
    return "(outside the table)";
  }
  return std::string(reinterpret_cast<const char *>(T.data() + Offset), Length);
}

// One NIC and target pair as the table lists it.
struct ENTRY {
  MAC Mac;
  UINT16 Vlan;
  const char *TargetName;
};

class IbftDriverTest : public BrannockTest {
 protected:
  std::optional<std::vector<UINT8>> Table() {
    int Count = 0;
    std::optional<std::vector<UINT8>> Found;
    for (const platform::AcpiTable &Entry : Acpi.Installed()) {
      if (Entry.Bytes.size() >= 4 && std::memcmp(Entry.Bytes.data(), &kIbft, 4) == 0) {
        Count++;
        Found = Entry.Bytes;
        EXPECT_TRUE(Entry.SubmittedChecksumValid);
      }
    }
    EXPECT_LE(Count, 1) << "one table at a time";
    return Found;
  }

  // Settings that name a target no one listens for: the login is tried and
  // refused. Enabled 0 leaves the port unconfigured.
  ISCSI_SESSION_SETTINGS Settings(const MAC &Mac, UINT8 Enabled, const std::string &TargetName) {
    ISCSI_SESSION_SETTINGS S = StaticSettings(Mac, "127.0.0.2", "127.0.0.1", 1, TargetName, 1);
    S.IscsiEnabled = Enabled;
    return S;
  }

  // Starts the driver on a handle and checks it stays started without a
  // login.
  void StartOn(EFI_HANDLE Handle) {
    (void)Bs()->ConnectController(Handle, nullptr, nullptr, FALSE);
    EXPECT_NE(Fw.Protocol(Handle, ISCSI_DRIVER_ID_GUID), nullptr);
  }

  // A port whose stored settings are switched off, started.
  platform::Nic &StartUnconfiguredPort(const MAC &Mac, const std::string &TargetName) {
    platform::Nic &Nic = AddNic(Mac);
    StorePort(Nic, Settings(Mac, 0, TargetName));
    StartOn(Nic.Handle());
    EXPECT_EQ(PassThru(Nic), nullptr) << "not logged in";
    return Nic;
  }

  // The table lists exactly Entries, in order, none of them boot selected.
  void ExpectEntries(const std::vector<ENTRY> &Entries) {
    std::optional<std::vector<UINT8>> T = Table();
    ASSERT_TRUE(T.has_value());
    ASSERT_EQ(T->size(), 2048u);
    size_t N = Entries.size();
    EXPECT_EQ(Le16(*T, 50), N <= 2 ? 18 : 4 * N + 10) << "control length";
    UINT16 Initiator = Le16(*T, 56);
    EXPECT_EQ(HeapString(*T, Initiator + 70), kInitiatorName);
    EXPECT_EQ((*T)[Initiator + 5], 1) << "valid; no session to boot from";
    for (size_t K = 0; K < N; K++) {
      SCOPED_TRACE("entry " + std::to_string(K));
      UINT16 Nic = Le16(*T, 58 + 4 * K), Target = Le16(*T, 60 + 4 * K);
      ASSERT_NE(Nic, 0);
      ASSERT_NE(Target, 0);
      EXPECT_EQ((*T)[Nic + 5], 1 | 4) << "valid, global, not boot selected";
      EXPECT_EQ((*T)[Target + 5], 1) << "valid, not boot selected";
      EXPECT_EQ(std::vector<UINT8>(T->begin() + Nic + 90, T->begin() + Nic + 96),
                std::vector<UINT8>(Entries[K].Mac.begin(), Entries[K].Mac.end()));
      EXPECT_EQ(Le16(*T, Nic + 88), Entries[K].Vlan);
      EXPECT_EQ(HeapString(*T, Target + 34), Entries[K].TargetName);
      EXPECT_EQ((*T)[Target + 33], K) << "NIC association";
    }
    EXPECT_EQ(Le16(*T, 58 + 4 * N), 0) << "no pair beyond the last";
  }
};

// A VLAN added to a port, left disabled as a new VLAN is, and started before
// the port itself: it never becomes an entry of its own (it was the bogus
// first entry, with address 0.0.0.0 and no target name, of a VLAN added in
// setup), and the port's enabled VLAN comes after the port.
TEST_F(IbftDriverTest, OnlyTriedLoginsAreListedAndAPortBeforeItsVlans) {
  StoreInitiatorName();
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic(kFirstMac);
  platform::Nic &Other = AddNic(kSecondMac);
  EFI_HANDLE Disabled = Port.AddVlan(100);
  EFI_HANDLE Enabled = Port.AddVlan(200);
  platform::Tcp4Service DisabledTcp(Fw, Disabled);
  platform::Tcp4Service EnabledTcp(Fw, Enabled);
  StorePort(Port, Settings(kFirstMac, 1, "iqn.2024-01.test.brannock:port"));
  StorePort(Port, Settings(kFirstMac, 0, "iqn.2024-01.test.brannock:vlan100"), ChapSettings(), 100);
  StorePort(Port, Settings(kFirstMac, 1, "iqn.2024-01.test.brannock:vlan200"), ChapSettings(), 200);
  StorePort(Other, Settings(kSecondMac, 1, "iqn.2024-01.test.brannock:other"));

  StartOn(Disabled);
  StartOn(Enabled);
  StartOn(Other.Handle());
  StartOn(Port.Handle());
  EXPECT_FALSE(Table().has_value()) << "only a login or a Stop publishes";

  // The Stop of the other port: the port, then its enabled VLAN.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Other));
  ExpectEntries({{kFirstMac, 0, "iqn.2024-01.test.brannock:port"},
                 {kFirstMac, 200, "iqn.2024-01.test.brannock:vlan200"}});

  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  ExpectEntries({{kFirstMac, 200, "iqn.2024-01.test.brannock:vlan200"}});

  // The disabled VLAN, still started, is nothing to boot from: no table.
  ASSERT_EQ(EnabledTcp.Children().size(), 1u);
  ASSERT_STATUS(EFI_SUCCESS,
                Bs()->DisconnectController(EnabledTcp.Children()[0]->Handle(), nullptr, nullptr));
  EXPECT_NE(Fw.Protocol(Disabled, ISCSI_DRIVER_ID_GUID), nullptr);
  EXPECT_FALSE(Table().has_value());
  ASSERT_EQ(DisabledTcp.Children().size(), 1u);
  ASSERT_STATUS(EFI_SUCCESS,
                Bs()->DisconnectController(DisabledTcp.Children()[0]->Handle(), nullptr, nullptr));
  EXPECT_FALSE(Table().has_value());
  EXPECT_EQ(Leaks(), "");
}

// Firmware without ACPI (U-Boot on AArch64): nowhere to publish, said once on the
// debug output, and the ports start and stop as ever.
TEST_F(IbftDriverTest, WithoutTheAcpiTableProtocolTheTableIsSkippedAndSaidOnce) {
  void *Protocol = Fw.Protocol(Acpi.Handle(), EFI_ACPI_TABLE_PROTOCOL_GUID);
  ASSERT_NE(Protocol, nullptr);
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.UninstallProtocol(Acpi.Handle(), EFI_ACPI_TABLE_PROTOCOL_GUID, Protocol));
  StoreInitiatorName();
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &First = StartUnconfiguredPort(kFirstMac, "iqn.2024-01.test.brannock:first");
  platform::Nic &Second = StartUnconfiguredPort(kSecondMac, "iqn.2024-01.test.brannock:second");
  EXPECT_STATUS(EFI_SUCCESS, Disconnect(First));
  EXPECT_STATUS(EFI_SUCCESS, Disconnect(Second));
  const std::string &Debug = Fw.Console().Err().Text();
  const std::string Line = "no ACPI table protocol, so no iSCSI Boot Firmware Table";
  size_t At = Debug.find(Line);
  EXPECT_NE(At, std::string::npos) << Debug;
  EXPECT_EQ(Debug.find(Line, At + 1), std::string::npos) << "said more than once:\n" << Debug;
  EXPECT_TRUE(Acpi.Installed().empty());
}

}  // namespace
}  // namespace brannock_test
