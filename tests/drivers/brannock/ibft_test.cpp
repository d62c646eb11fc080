// The boot firmware table as the image keeps it while ports come and go, with no
// target to log in to: ports that could not log in stay started, so a Stop of
// one publishes a table of the others, and the Stop of the last takes it away.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "brannock_fixture.h"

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

  // A port whose stored settings are switched off: Start keeps it started
  // without logging in.
  platform::Nic &StartUnconfiguredPort(const MAC &Mac, const std::string &TargetName) {
    platform::Nic &Nic = AddNic(Mac);
    ISCSI_SESSION_SETTINGS Settings =
        StaticSettings(Mac, "127.0.0.2", "127.0.0.1", 3260, TargetName, 1);
    Settings.IscsiEnabled = 0;
    StorePort(Nic, Settings);
    (void)Connect(Nic);
    EXPECT_TRUE(Started(Nic));
    EXPECT_EQ(PassThru(Nic), nullptr) << "not logged in";
    return Nic;
  }
};

TEST_F(IbftDriverTest, TheLastStopTakesTheTableAwayAndEachStopRebuildsIt) {
  StoreInitiatorName();
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &First = StartUnconfiguredPort(kFirstMac, "iqn.2024-01.test.brannock:first");
  platform::Nic &Second = StartUnconfiguredPort(kSecondMac, "iqn.2024-01.test.brannock:second");
  constexpr MAC Third = {0x00, 0x11, 0x22, 0x33, 0x44, 0xCC};
  platform::Nic &Last = StartUnconfiguredPort(Third, "iqn.2024-01.test.brannock:third");
  EXPECT_FALSE(Table().has_value()) << "only a login or a Stop publishes";

  // The Stop of the first: the other two, in the order they were started,
  // with their own addresses, PCI functions and target names.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(First));
  std::optional<std::vector<UINT8>> T = Table();
  ASSERT_TRUE(T.has_value());
  ASSERT_EQ(T->size(), 2048u);
  EXPECT_EQ(Le16(*T, 50), 18) << "control length for two";
  UINT16 Initiator = Le16(*T, 56);
  EXPECT_EQ(HeapString(*T, Initiator + 70), kInitiatorName) << "the first port's name";
  struct EXPECTED {
    MAC Mac;
    UINT16 Pci;
    const char *TargetName;
  } const Expected[] = {{kSecondMac, 3 << 3, "iqn.2024-01.test.brannock:second"},
                        {Third, 4 << 3, "iqn.2024-01.test.brannock:third"}};
  for (size_t K = 0; K < 2; K++) {
    SCOPED_TRACE("controller " + std::to_string(K));
    UINT16 Nic = Le16(*T, 58 + 4 * K), Target = Le16(*T, 60 + 4 * K);
    ASSERT_NE(Nic, 0);
    ASSERT_NE(Target, 0);
    EXPECT_EQ(std::vector<UINT8>(T->begin() + Nic + 90, T->begin() + Nic + 96),
              std::vector<UINT8>(Expected[K].Mac.begin(), Expected[K].Mac.end()));
    EXPECT_EQ(Le16(*T, Nic + 96), Expected[K].Pci);
    EXPECT_EQ(HeapString(*T, Target + 34), Expected[K].TargetName);
    EXPECT_EQ((*T)[Target + 33], K) << "NIC association";
  }

  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Second));
  T = Table();
  ASSERT_TRUE(T.has_value());
  EXPECT_EQ(Le16(*T, 60), Le16(*T, 56) + 184) << "one pair";
  EXPECT_EQ(Le16(*T, 62), 0) << "no second pair";
  EXPECT_EQ(HeapString(*T, Le16(*T, 60) + 34), "iqn.2024-01.test.brannock:third");

  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Last));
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
