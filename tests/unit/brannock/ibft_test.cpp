// The iSCSI Boot Firmware Table as an operating system reads it: every field is
// read back at its published offset (not through the driver's structures), for
// the table builder on its own and for the publication through the host
// platform's ACPI table service.
#include "drivers/brannock/ibft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../support/platform_fixture.h"
#include "drivers/brannock/driver.h"
#include "drivers/brannock/driver_id.h"
#include "platform/acpi.h"
#include "platform/net/nic.h"
#include "uefi/protocol/acpi_table.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

// ---------------------------------------------------------------------------
// Reading the table
// ---------------------------------------------------------------------------

UINT16 Le16(const UINT8 *Table, size_t Offset) {
  // Built byte by byte, low byte first, so the offset needs no alignment and the host's byte order
  // does not matter.
  return static_cast<UINT16>(Table[Offset] | (Table[Offset + 1] << 8));
}

UINT32 Le32(const UINT8 *Table, size_t Offset) {
  return Le16(Table, Offset) | (static_cast<UINT32>(Le16(Table, Offset + 2)) << 16);
}

std::vector<UINT8> Bytes(const UINT8 *Table, size_t Offset, size_t Length) {
  return std::vector<UINT8>(Table + Offset, Table + Offset + Length);
}

std::vector<UINT8> Mapped(std::array<UINT8, 4> Address) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, Address[0], Address[1], Address[2], Address[3]};
}

// The string whose length and offset are at Field; "(no string)" when both are
// 0, "(not terminated)" when no NUL follows it.
std::string HeapString(const UINT8 *Table, size_t Field) {
  UINT16 Length = Le16(Table, Field);
  UINT16 Offset = Le16(Table, Field + 2);
  // Both must be 0. An empty string that was laid down has length 0 but a real offset, and comes
  // back as "" instead.
  if (Length == 0 && Offset == 0) {
    return "(no string)";
  }
  // Offset + Length is where the NUL belongs; the range is tested first so that a bad offset is
  // not followed out of the 2048-byte table.
  if (Offset + Length >= 2048 || Table[Offset + Length] != 0) {
    return "(not terminated)";
  }
  return std::string(reinterpret_cast<const char *>(Table + Offset), Length);
}

// Adds modulo 256; a table whose checksum byte is right sums to 0.
UINT8 Sum(const UINT8 *Table, size_t Length) {
  UINT8 Total = 0;
  for (size_t Index = 0; Index < Length; Index++) {
    Total = static_cast<UINT8>(Total + Table[Index]);
  }
  return Total;
}

// ---------------------------------------------------------------------------
// What a controller is configured with
// ---------------------------------------------------------------------------

struct PORT {
  bool Dhcp = false;
  std::array<UINT8, 4> Address = {192, 168, 10, 2};
  std::array<UINT8, 4> Mask = {255, 255, 255, 0};
  std::array<UINT8, 4> Gateway = {192, 168, 10, 1};
  std::array<UINT8, 4> PrimaryDns = {0, 0, 0, 0};
  std::array<UINT8, 4> SecondaryDns = {0, 0, 0, 0};
  std::array<UINT8, 4> DhcpServer = {0, 0, 0, 0};
  std::string TargetName = "iqn.2004-05.test:disk1";
  std::array<UINT8, 4> Target = {192, 168, 10, 20};
  UINT16 Port = 3260;
  std::array<UINT8, 8> Lun = {0, 1, 0, 0, 0, 0, 0, 0};
  UINT8 ChapType = 0;
  std::string ChapName, ChapSecret, ReverseChapName, ReverseChapSecret;
  std::array<UINT8, 6> Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
  UINT16 Vlan = 0;
  UINT16 Pci = 0;
  // The session logged in (the firmware boots from it), or its login was
  // tried and failed.
  bool LoggedIn = true;
};

// Copies the texts without a NUL, so the session must be zeroed beforehand for shorter texts to
// end properly.
void FillSession(ISCSI_SESSION_CONTEXT *Session, const PORT &Port) {
  ISCSI_SESSION_SETTINGS &S = Session->SessionSettings;
  S.IscsiEnabled = 1;
  S.DhcpEnabled = Port.Dhcp;
  std::memcpy(S.InitiatorAddress.Addr, Port.Address.data(), 4);
  std::memcpy(S.InitiatorSubnetMask.Addr, Port.Mask.data(), 4);
  std::memcpy(S.InitiatorGateway.Addr, Port.Gateway.data(), 4);
  std::memcpy(Session->PrimaryDnsServer.Addr, Port.PrimaryDns.data(), 4);
  std::memcpy(Session->SecondaryDnsServer.Addr, Port.SecondaryDns.data(), 4);
  std::memcpy(Session->DhcpServerAddress.Addr, Port.DhcpServer.data(), 4);
  // A text as long as the field or longer fills it to the last byte and leaves no NUL, which one
  // test does on purpose.
  std::memcpy(S.TargetName, Port.TargetName.data(),
              std::min(Port.TargetName.size(), sizeof(S.TargetName)));
  std::memcpy(S.TargetIpAddress.Addr, Port.Target.data(), 4);
  S.TargetPort = Port.Port;
  std::memcpy(S.BootLun, Port.Lun.data(), 8);
  ISCSI_CHAP_SETTINGS &C = Session->AuthData.Config;
  C.ChapType = Port.ChapType;
  auto Put = [](CHAR8 *Field, size_t Size, const std::string &Text) {
    std::memcpy(Field, Text.data(), std::min(Text.size(), Size));
  };
  Put(C.ChapName, sizeof(C.ChapName), Port.ChapName);
  Put(C.ChapSecret, sizeof(C.ChapSecret), Port.ChapSecret);
  Put(C.ReverseChapName, sizeof(C.ReverseChapName), Port.ReverseChapName);
  Put(C.ReverseChapSecret, sizeof(C.ReverseChapSecret), Port.ReverseChapSecret);
}

// Secrets never reach the test's output: a mismatch says only which one.
void ExpectSecret(const std::string &Actual, const std::string &Expected, const char *What) {
  // EXPECT_EQ would print both strings on a mismatch; comparing first leaves it only a bool to
  // print.
  EXPECT_TRUE(Actual == Expected) << What << " is not <secret> (" << Actual.size()
                                  << " bytes, expected " << Expected.size() << ")";
}

// Where the structures of a table with Count controllers are, computed from
// the published layout.
size_t ControlLength(size_t Count) {
  // Ten fixed bytes and two 2-byte offsets per controller, with room for at least two controllers:
  // 18 for one or two, 22 for three.
  return Count <= 2 ? 18 : 4 * Count + 10;
}
size_t InitiatorAt(size_t Count) {
  // The control structure starts at 48 and its length is rounded up to 8. One controller gives 48
  // + 24 = 72, four give 48 + 32 = 80.
  return 48 + (ControlLength(Count) + 7) / 8 * 8;
}
size_t NicAt(size_t Count, size_t K) {
  // The initiator's 74 bytes take 80 when rounded up. Each controller then takes 160: 104 for a
  // NIC structure of 102 bytes and 56 for a target of 54.
  return InitiatorAt(Count) + 80 + 160 * K;
}
size_t TargetAt(size_t Count, size_t K) {
  // 184 is the initiator's 80 plus the 104 of the NIC structure that precedes the target.
  return InitiatorAt(Count) + 184 + 160 * K;
}

// Checks every field of a table that describes Ports (with Initiator as the
// initiator name and OemId/OemTableId from the root table), and that its
// strings are laid down from the end in the published order.
void CheckTable(const UINT8 *T, const std::string &Initiator, const std::vector<PORT> &Ports,
                const char *OemId = "HOSTPF", const char *OemTableId = "HOSTPLAT") {
  size_t N = Ports.size();
  // Header.
  EXPECT_EQ(std::memcmp(T, "iBFT", 4), 0);
  EXPECT_EQ(Le32(T, 4), 2048u);
  EXPECT_EQ(T[8], 1);
  EXPECT_EQ(Sum(T, 2048), 0) << "checksum";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(T + 10), 6), OemId);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(T + 16), 8), OemTableId);
  EXPECT_EQ(Bytes(T, 24, 24), std::vector<UINT8>(24, 0)) << "OEM revision, creator, reserved";

  // Control.
  EXPECT_EQ(T[48], 1);
  EXPECT_EQ(T[49], 1);
  EXPECT_EQ(Le16(T, 50), ControlLength(N));
  EXPECT_EQ(T[52], 0);
  EXPECT_EQ(T[53], 0);
  EXPECT_EQ(Le16(T, 54), 0);
  EXPECT_EQ(Le16(T, 56), InitiatorAt(N));
  for (size_t K = 0; K < N; K++) {
    EXPECT_EQ(Le16(T, 58 + 4 * K), NicAt(N, K)) << "NIC " << K;
    EXPECT_EQ(Le16(T, 60 + 4 * K), TargetAt(N, K)) << "target " << K;
  }
  for (size_t Unused = 58 + 4 * N; Unused < 48 + ControlLength(N); Unused++) {
    EXPECT_EQ(T[Unused], 0) << "control byte " << Unused;
  }

  // Initiator.
  size_t I = InitiatorAt(N);
  EXPECT_EQ(T[I], 2);
  EXPECT_EQ(T[I + 1], 1);
  EXPECT_EQ(Le16(T, I + 2), 74);
  EXPECT_EQ(T[I + 4], 0);
  bool AnyLoggedIn = false;
  for (const PORT &P : Ports) {
    AnyLoggedIn = AnyLoggedIn || P.LoggedIn;
  }
  EXPECT_EQ(T[I + 5], AnyLoggedIn ? 3 : 1) << "valid, boot selected when a session is";
  EXPECT_EQ(Bytes(T, I + 6, 64), std::vector<UINT8>(64, 0)) << "iSNS, SLP, RADIUS";
  EXPECT_EQ(Le16(T, I + 72), 2048 - Initiator.size() - 1) << "the first string";
  EXPECT_EQ(Le16(T, I + 70), Initiator.size());
  EXPECT_EQ(HeapString(T, I + 70), Initiator);

  size_t Heap = 2048 - Initiator.size() - 1;
  auto NextString = [&](size_t Field, const std::string &Text) {
    Heap -= Text.size() + 1;
    EXPECT_EQ(Le16(T, Field + 2), Heap) << "string at field " << Field << " out of order";
  };
  for (size_t K = 0; K < N; K++) {
    SCOPED_TRACE("controller " + std::to_string(K));
    const PORT &P = Ports[K];
    size_t Nic = NicAt(N, K);
    EXPECT_EQ(T[Nic], 3);
    EXPECT_EQ(T[Nic + 1], 1);
    EXPECT_EQ(Le16(T, Nic + 2), 102);
    EXPECT_EQ(T[Nic + 4], K);
    // Valid, boot selected when logged in, global unless link-local.
    bool LinkLocal = P.Address[0] == 169 && P.Address[1] == 254;
    EXPECT_EQ(T[Nic + 5], (P.LoggedIn ? 3 : 1) | (LinkLocal ? 0 : 4));
    EXPECT_EQ(Bytes(T, Nic + 6, 16), Mapped(P.Address));
    UINT32 Mask = (P.Mask[0] << 24) | (P.Mask[1] << 16) | (P.Mask[2] << 8) | P.Mask[3];
    EXPECT_EQ(T[Nic + 22], Mask == 0 ? 0 : 32 - __builtin_ctz(Mask)) << "prefix";
    EXPECT_EQ(T[Nic + 23], P.Dhcp ? 3 : 1) << "origin";
    EXPECT_EQ(Bytes(T, Nic + 24, 16), Mapped(P.Gateway));
    EXPECT_EQ(Bytes(T, Nic + 40, 16), Mapped(P.PrimaryDns));
    EXPECT_EQ(Bytes(T, Nic + 56, 16), Mapped(P.SecondaryDns));
    EXPECT_EQ(Bytes(T, Nic + 72, 16), Mapped(P.DhcpServer));
    EXPECT_EQ(Le16(T, Nic + 88), P.Vlan);
    EXPECT_EQ(Bytes(T, Nic + 90, 6), std::vector<UINT8>(P.Mac.begin(), P.Mac.end()));
    EXPECT_EQ(Le16(T, Nic + 96), P.Pci);
    EXPECT_EQ(Le32(T, Nic + 98), 0u) << "host name";

    size_t Target = TargetAt(N, K);
    EXPECT_EQ(T[Target], 4);
    EXPECT_EQ(T[Target + 1], 1);
    EXPECT_EQ(Le16(T, Target + 2), 54);
    EXPECT_EQ(T[Target + 4], K);
    EXPECT_EQ(T[Target + 5], P.LoggedIn ? 3 : 1);
    EXPECT_EQ(Bytes(T, Target + 6, 16), Mapped(P.Target));
    EXPECT_EQ(Le16(T, Target + 22), P.Port);
    EXPECT_EQ(Bytes(T, Target + 24, 8), std::vector<UINT8>(P.Lun.begin(), P.Lun.end()));
    UINT8 Chap = P.ChapType == 1 || P.ChapType == 2 ? P.ChapType : 0;
    EXPECT_EQ(T[Target + 32], Chap) << "CHAP type";
    EXPECT_EQ(T[Target + 33], K) << "NIC association";
    EXPECT_EQ(HeapString(T, Target + 34), P.TargetName);
    NextString(Target + 34, P.TargetName);
    if (Chap >= 1) {
      EXPECT_EQ(HeapString(T, Target + 38), P.ChapName);
      NextString(Target + 38, P.ChapName);
      ExpectSecret(HeapString(T, Target + 42), P.ChapSecret, "CHAP secret");
      NextString(Target + 42, P.ChapSecret);
    } else {
      EXPECT_EQ(Bytes(T, Target + 38, 8), std::vector<UINT8>(8, 0)) << "CHAP strings";
    }
    if (Chap == 2) {
      EXPECT_EQ(HeapString(T, Target + 46), P.ReverseChapName);
      NextString(Target + 46, P.ReverseChapName);
      ExpectSecret(HeapString(T, Target + 50), P.ReverseChapSecret, "reverse CHAP secret");
      NextString(Target + 50, P.ReverseChapSecret);
    } else {
      EXPECT_EQ(Bytes(T, Target + 46, 8), std::vector<UINT8>(8, 0)) << "reverse CHAP strings";
    }
  }
  // Nothing but zeros between the last structure and the lowest string.
  size_t End = N == 0 ? I + 74 : TargetAt(N, N - 1) + 54;
  ASSERT_LE(End, Heap) << "structures and strings overlap";
  EXPECT_EQ(Bytes(T, End, Heap - End), std::vector<UINT8>(Heap - End, 0));
}

// ---------------------------------------------------------------------------
// The builder on its own
// ---------------------------------------------------------------------------

class IbftBuildTest : public ::testing::Test {
 protected:
  IbftBuildTest() {
    std::memcpy(Root.OemId, "OEMID1", 6);
    // OemTableId is a number in the header, so the eight characters are copied in as bytes.
    std::memcpy(&Root.OemTableId, "TABLEID1", 8);
    // Not zero, so that copying the revision or creator into the table would show.
    Root.OemRevision = 0x12345678;
    Root.CreatorId = 0x9ABCDEF0;
  }

  // Builds a table for Ports into a buffer of 4096 bytes and checks that
  // nothing past the table proper was written.
  UINTN Build(const std::vector<PORT> &Ports, const std::string &Initiator) {
    Sessions.clear();
    std::vector<IBFT_CONTROLLER> Controllers;
    for (const PORT &Port : Ports) {
      Sessions.push_back(std::make_unique<ISCSI_SESSION_CONTEXT>());
      FillSession(Sessions.back().get(), Port);
      IBFT_CONTROLLER Controller{
          Sessions.back().get(), {}, Port.Vlan, Port.Pci, Port.LoggedIn ? TRUE : FALSE};
      std::memcpy(Controller.Mac, Port.Mac.data(), 6);
      Controllers.push_back(Controller);
    }
    std::memset(InitiatorName, 0, sizeof(InitiatorName));
    std::memcpy(InitiatorName, Initiator.data(), std::min(Initiator.size(), sizeof(InitiatorName)));
    Buffer.assign(4096, 0);
    UINTN Described =
        BootFirmwareTableBuild(Buffer.data(), &Root, InitiatorName, Initiator.size() + 1,
                               Controllers.data(), Controllers.size());
    EXPECT_EQ(Bytes(Buffer.data(), 2048, 2048), std::vector<UINT8>(2048, 0))
        << "written past the table";
    return Described;
  }

  EFI_ACPI_DESCRIPTION_HEADER Root{};
  CHAR8 InitiatorName[ISCSI_NAME_SIZE];
  std::vector<std::unique_ptr<ISCSI_SESSION_CONTEXT>> Sessions;
  std::vector<UINT8> Buffer;
};

// K goes into the addresses, port, LUN, MAC and PCI device, so mixed-up controllers show. K = 2
// gives port 3262 and PCI location 0x0111.
PORT Numbered(int K) {
  PORT P;
  P.Address = {10, 0, static_cast<UINT8>(K), 2};
  P.Mask = {255, 255, 0, 0};
  P.Gateway = {10, 0, static_cast<UINT8>(K), 1};
  P.TargetName = "iqn.2004-05.test:disk" + std::to_string(K);
  P.Target = {10, 0, static_cast<UINT8>(K), 20};
  P.Port = static_cast<UINT16>(3260 + K);
  P.Lun = {0, static_cast<UINT8>(K), 0, 0, 0, 0, 0, 0};
  P.Mac = {0x02, 0, 0, 0, 0, static_cast<UINT8>(K)};
  P.Pci = static_cast<UINT16>((1 << 8) | (K << 3) | 1);
  return P;
}

TEST_F(IbftBuildTest, OneControllerEveryField) {
  PORT P;
  P.Dhcp = true;
  // A prefix of 22, which does not end on a byte boundary.
  P.Mask = {255, 255, 252, 0};
  P.PrimaryDns = {192, 168, 10, 53};
  P.SecondaryDns = {192, 168, 10, 54};
  P.DhcpServer = {192, 168, 10, 67};
  // Eight different bytes, so a LUN that was swapped or shortened on its way would be noticed.
  P.Lun = {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99};
  P.Vlan = 100;
  P.Pci = (3 << 8) | (4 << 3) | 1;
  ASSERT_EQ(Build({P}, "iqn.2004-05.test:initiator"), 1u);
  CheckTable(Buffer.data(), "iqn.2004-05.test:initiator", {P}, "OEMID1", "TABLEID1");
  // The layout with one controller, as a reader of the table finds it.
  EXPECT_EQ(Le16(Buffer.data(), 50), 18);
  // Plain numbers, to hold the helpers' formulas to the layout as well: 48 + 24 = 72, 72 + 80 =
  // 152 and 152 + 104 = 256.
  EXPECT_EQ(Le16(Buffer.data(), 56), 72);
  EXPECT_EQ(Le16(Buffer.data(), 58), 152);
  EXPECT_EQ(Le16(Buffer.data(), 60), 256);
}

TEST_F(IbftBuildTest, ThreeAndFourControllersMoveTheInitiatorOnlyPastTheControlLength) {
  struct CASE {
    size_t Count;
    UINT16 ControlLength;
    UINT16 Initiator;
  } const Cases[] = {{2, 18, 72}, {3, 22, 72}, {4, 26, 80}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Count) + " controllers");
    std::vector<PORT> Ports;
    for (size_t K = 0; K < Case.Count; K++) {
      Ports.push_back(Numbered(static_cast<int>(K)));
      Ports.back().Vlan = static_cast<UINT16>(K * 100);
    }
    ASSERT_EQ(Build(Ports, "iqn.2004-05.test:initiator"), Case.Count);
    CheckTable(Buffer.data(), "iqn.2004-05.test:initiator", Ports, "OEMID1", "TABLEID1");
    EXPECT_EQ(Le16(Buffer.data(), 50), Case.ControlLength);
    EXPECT_EQ(Le16(Buffer.data(), 56), Case.Initiator);
  }
}

TEST_F(IbftBuildTest, EachChapTypeCarriesItsOwnStrings) {
  struct CASE {
    const char *What;
    UINT8 ChapType;
  } const Cases[] = {
      {"no CHAP", 0}, {"one-way", 1}, {"mutual", 2}, {"a stored type the table has none for", 7}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // All four strings are set for every type, so a string that appears where its type has none
    // was not filtered out.
    PORT P;
    P.ChapType = Case.ChapType;
    P.ChapName = "initiator-user";
    P.ChapSecret = "0123456789abcdef";  // 16: the longest
    P.ReverseChapName = "target-user";
    P.ReverseChapSecret = "fedcba9876543";
    // A second controller shows that the strings of one stay out of the next.
    PORT Second = Numbered(1);
    Second.ChapType = 2;
    Second.ChapName = "second-user";
    Second.ChapSecret = "second-secret";
    Second.ReverseChapName = "second-target";
    Second.ReverseChapSecret = "second-reverse";
    ASSERT_EQ(Build({P, Second}, "iqn.2004-05.test:initiator"), 2u);
    CheckTable(Buffer.data(), "iqn.2004-05.test:initiator", {P, Second}, "OEMID1", "TABLEID1");
  }
}

// Texts are cut to what their field holds besides a NUL; a secret is taken
// whole, as the login takes it, so that the OS logs in with the secret the
// firmware used.
TEST_F(IbftBuildTest, FieldsWithoutTheirNulGiveNoMoreThanTheFieldHolds) {
  PORT P;
  P.TargetName = std::string(224, 't');
  P.ChapType = 2;
  P.ChapName = std::string(127, 'n');
  P.ChapSecret = std::string(17, 's');
  P.ReverseChapName = std::string(127, 'r');
  P.ReverseChapSecret = std::string(17, 'v');
  ASSERT_EQ(Build({P}, std::string(224, 'i')), 1u);
  PORT Expected = P;
  Expected.TargetName.resize(223);
  Expected.ChapName.resize(126);
  Expected.ReverseChapName.resize(126);
  CheckTable(Buffer.data(), std::string(223, 'i'), {Expected}, "OEMID1", "TABLEID1");
}

TEST_F(IbftBuildTest, InitiatorNameAsItWasRead) {
  // The size read counts the NUL and may say less than the buffer holds; a
  // name never read (size 0) is empty.
  struct CASE {
    const char *What;
    UINTN Size;
    std::string Expected;
  } const Cases[] = {
      {"as read", 10, "iqn.x.y:z"}, {"shorter than the text", 5, "iqn."}, {"never read", 0, ""}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    ISCSI_SESSION_CONTEXT Session{};
    FillSession(&Session, PORT{});
    IBFT_CONTROLLER Controller{&Session, {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA}, 0, 0, TRUE};
    CHAR8 Name[ISCSI_NAME_SIZE] = "iqn.x.y:z";
    std::vector<UINT8> Table(4096, 0);
    ASSERT_EQ(BootFirmwareTableBuild(Table.data(), &Root, Name, Case.Size, &Controller, 1), 1u);
    CheckTable(Table.data(), Case.Expected, {PORT{}}, "OEMID1", "TABLEID1");
  }
}

// The layout stays that of one or two controllers: a control length of 18 with both slots zero,
// and the initiator at 72.
TEST_F(IbftBuildTest, NoControllersStillDescribeTheInitiator) {
  ASSERT_EQ(Build({}, "iqn.2004-05.test:initiator"), 0u);
  CheckTable(Buffer.data(), "iqn.2004-05.test:initiator", {}, "OEMID1", "TABLEID1");
}

// The structures grow up, the strings down; controllers that would make them
// meet are left out, and those described are whole.
TEST_F(IbftBuildTest, OnlyTheControllersThatFitAreDescribed) {
  // Its strings take 224 + 127 + 17 + 127 + 17 = 512 bytes with their NULs. The 224 bytes of the
  // initiator name leave the heap at 1824, and two such controllers bring it down to 800.
  PORT Longest;
  Longest.TargetName = std::string(223, 't');
  Longest.ChapType = 2;
  Longest.ChapName = std::string(126, 'n');
  Longest.ChapSecret = std::string(16, 's');
  Longest.ReverseChapName = std::string(126, 'r');
  Longest.ReverseChapSecret = std::string(16, 'v');
  // Even an empty target name costs the heap one byte for its NUL.
  PORT Empty;
  Empty.TargetName = "";

  // Three controllers end their structures at 630; with two of the longest
  // before it, a third whose target name is 169 bytes takes the heap down to
  // exactly there, and one of 170 bytes would pass it.
  PORT Exact;
  // 800 - 170 = 630, with the NUL counted, which meets the end of the third target: 72 + 184 + 320
  // + 54 = 630.
  Exact.TargetName = std::string(169, 'e');
  PORT OneTooLong;
  OneTooLong.TargetName = std::string(170, 'e');

  struct CASE {
    const char *What;
    std::vector<PORT> Ports;
    std::string Initiator;
    size_t Described;
  } const Cases[] = {
      {"three with the longest strings", {Longest, Longest, Longest}, std::string(223, 'i'), 2},
      {"twelve with no strings", std::vector<PORT>(12, Empty), "", 11},
      {"eleven with no strings", std::vector<PORT>(11, Empty), "", 11},
      {"a third that ends exactly at the strings",
       {Longest, Longest, Exact},
       std::string(223, 'i'),
       3},
      {"a third one byte too long", {Longest, Longest, OneTooLong}, std::string(223, 'i'), 2},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    UINTN Described = Build(Case.Ports, Case.Initiator);
    EXPECT_EQ(Described, Case.Described);
    // Checked against the controllers described, not those passed in, so the control structure
    // must be sized for that number too. Eleven out of twelve puts the initiator at 104, where
    // twelve would have put it at 112.
    CheckTable(Buffer.data(), Case.Initiator,
               std::vector<PORT>(Case.Ports.begin(), Case.Ports.begin() + Described), "OEMID1",
               "TABLEID1");
  }
}

// ---------------------------------------------------------------------------
// Publication through the platform
// ---------------------------------------------------------------------------

// The platform's ACPI table service seen through a stand-in installed ahead of
// it, which counts the calls and can fail them.
struct ACPI_STAND_IN {
  EFI_ACPI_TABLE_PROTOCOL Protocol;  // first: This is the stand-in
  // Must be set before the first call is passed on, as both functions use it without a test.
  EFI_ACPI_TABLE_PROTOCOL *Real = nullptr;
  int Installs = 0, Uninstalls = 0;
  EFI_STATUS FailInstall = EFI_SUCCESS;
  EFI_STATUS FailUninstall = EFI_SUCCESS;

  static EFI_STATUS EFIAPI Install(EFI_ACPI_TABLE_PROTOCOL *This, const VOID *Buffer, UINTN Size,
                                   UINTN *Key) {
    // Valid because Protocol is the first member, so both have the same address.
    auto *S = reinterpret_cast<ACPI_STAND_IN *>(This);
    // Counted before the failure is looked at, so Installs includes calls that were refused.
    S->Installs++;
    if (EFI_ERROR(S->FailInstall)) {
      return S->FailInstall;
    }
    return S->Real->InstallAcpiTable(S->Real, Buffer, Size, Key);
  }
  static EFI_STATUS EFIAPI Uninstall(EFI_ACPI_TABLE_PROTOCOL *This, UINTN Key) {
    auto *S = reinterpret_cast<ACPI_STAND_IN *>(This);
    S->Uninstalls++;
    if (EFI_ERROR(S->FailUninstall)) {
      return S->FailUninstall;
    }
    return S->Real->UninstallAcpiTable(S->Real, Key);
  }
};

// A started controller as the lifecycle leaves it: its context, with the
// identifier installed on the controller.
struct STARTED {
  // Allocated on its own, so the list link and the installed identifier keep their addresses for
  // as long as the firmware and the driver's list refer to them.
  std::unique_ptr<ISCSI_CONTROLLER_CONTEXT> Context = std::make_unique<ISCSI_CONTROLLER_CONTEXT>();
  // Null once stopped, which keeps TearDown from stopping it again.
  EFI_HANDLE Controller = nullptr;
};

class IbftPublishTest : public PlatformFixture {
 protected:
  IbftPublishTest() {
    StandIn.Protocol = {ACPI_STAND_IN::Install, ACPI_STAND_IN::Uninstall};
    EXPECT_EQ(Fw.InstallProtocol(&StandInHandle, EFI_ACPI_TABLE_PROTOCOL_GUID, &StandIn.Protocol),
              EFI_SUCCESS);
    Acpi = std::make_unique<platform::AcpiTables>(Fw);
    StandIn.Real = Fw.Protocol<EFI_ACPI_TABLE_PROTOCOL>(Acpi->Handle());
  }

  void TearDown() override {
    // The driver remembers its table across publications: leave none behind
    // for the next test's firmware.
    StandIn.FailUninstall = EFI_SUCCESS;
    for (STARTED &S : Started) {
      if (S.Controller != nullptr) {
        Stop(S);
      }
    }
    BootFirmwareTablePublish();
    EXPECT_FALSE(Acpi->Find(IBFT_SIGNATURE)) << "a table is left installed";
    Acpi.reset();
    Nics.clear();
    (void)Fw.UninstallProtocol(StandInHandle, EFI_ACPI_TABLE_PROTOCOL_GUID, &StandIn.Protocol);
    PlatformFixture::TearDown();
  }

  // Takes the location apart again: 0x0321 becomes bus 3, device 4, function 1.
  platform::Nic &AddNic(const PORT &P) {
    platform::NicOptions Options;
    Options.Mac = P.Mac;
    Options.PciBus = P.Pci >> 8;
    Options.PciDevice = (P.Pci >> 3) & 0x1F;
    Options.PciFunction = P.Pci & 7;
    Nics.push_back(std::make_unique<platform::Nic>(Fw, Options));
    return *Nics.back();
  }

  // Attempted: Start found enabled settings and tried the login (which
  // succeeded as P.LoggedIn says).
  STARTED &Start(EFI_HANDLE Controller, const PORT &P, const std::string &Initiator,
                 bool Attempted = true) {
    Started.emplace_back();
    STARTED &S = Started.back();
    S.Context->Signature = ISCSI_CONTROLLER_SIGNATURE;
    S.Context->Controller = Controller;
    S.Context->LoginAttempted = Attempted ? TRUE : FALSE;
    S.Context->Session.State = P.LoggedIn ? ISCSI_SESSION_LOGGED_IN : ISCSI_SESSION_NEVER_LOGGED_IN;
    FillSession(&S.Context->Session, P);
    std::memcpy(S.Context->Session.InitiatorName, Initiator.data(), Initiator.size());
    S.Context->InitiatorNameLength = Initiator.size() + 1;
    S.Controller = Controller;
    EXPECT_EQ(Fw.InstallProtocol(&S.Controller, ISCSI_DRIVER_ID_GUID, &S.Context->Identifier),
              EFI_SUCCESS);
    ListAppend(&gIscsiControllers, &S.Context->Link);
    return S;
  }

  void Stop(STARTED &S) {
    EXPECT_EQ(Fw.UninstallProtocol(S.Controller, ISCSI_DRIVER_ID_GUID, &S.Context->Identifier),
              EFI_SUCCESS);
    // The context must leave the list as well, or the driver would keep a link to a controller
    // that no longer carries its identifier.
    ListUnlink(&S.Context->Link);
    S.Controller = nullptr;
  }

  // Returns an empty vector when no table is there, and fails the running test when there is more
  // than one.
  std::vector<UINT8> Installed() {
    std::vector<UINT8> Table;
    int Count = 0;
    for (const platform::AcpiTable &Entry : Acpi->Installed()) {
      if (Entry.Bytes.size() >= 4 && std::memcmp(Entry.Bytes.data(), "iBFT", 4) == 0) {
        Count++;
        Table = Entry.Bytes;
        EXPECT_TRUE(Entry.SubmittedChecksumValid) << "the driver's own checksum";
      }
    }
    EXPECT_LE(Count, 1) << "more than one table installed";
    return Table;
  }

  ACPI_STAND_IN StandIn{};
  EFI_HANDLE StandInHandle = nullptr;
  std::unique_ptr<platform::AcpiTables> Acpi;
  std::vector<std::unique_ptr<platform::Nic>> Nics;
  std::deque<STARTED> Started;
};

// Entries come by PCI location, MAC address and VLAN, whatever order the
// controllers were started in: a VLAN that starts before its port comes
// after it.
TEST_F(IbftPublishTest, ControllersInPortOrderWithTheirVlansAfterThem) {
  PORT First = Numbered(0);
  First.Pci = (3 << 8) | (4 << 3) | 1;
  First.Vlan = 0;
  PORT Second = Numbered(1);
  Second.Pci = (0 << 8) | (7 << 3) | 0;
  Second.Vlan = 0;
  platform::Nic &A = AddNic(First);
  platform::Nic &B = AddNic(Second);
  // VLANs of the first port: their own controllers, the port's address and
  // PCI function.
  PORT OnVlan = Numbered(2);
  OnVlan.Mac = First.Mac;
  OnVlan.Pci = First.Pci;
  OnVlan.Vlan = 100;
  PORT OnVlan5 = OnVlan;
  OnVlan5.Vlan = 5;
  OnVlan5.TargetName = "iqn.2004-05.test:vlan5";

  Start(A.AddVlan(100), OnVlan, "iqn.2004-05.test:vlan");
  BootFirmwareTablePublish();
  std::vector<UINT8> Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  CheckTable(Table.data(), "iqn.2004-05.test:vlan", {OnVlan});

  Start(A.Handle(), First, "iqn.2004-05.test:first");
  Start(A.AddVlan(5), OnVlan5, "iqn.2004-05.test:vlan5");
  Start(B.Handle(), Second, "iqn.2004-05.test:second");
  BootFirmwareTablePublish();
  Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  // The initiator name is the first entry's.
  CheckTable(Table.data(), "iqn.2004-05.test:second", {Second, First, OnVlan5, OnVlan});
  EXPECT_EQ(StandIn.Uninstalls, 1) << "the first table was replaced";
}

// Only controllers whose login was tried are described: one left
// unconfigured or disabled is no boot device (it was the bogus first entry a
// VLAN added in setup brought). A login that failed is described as valid,
// but not boot selected; with no session logged in, neither is the
// initiator.
TEST_F(IbftPublishTest, OnlyAttemptedLoginsAreDescribedWithWhatBecameOfThem) {
  PORT Port = Numbered(0);
  PORT Failed = Numbered(1);
  Failed.LoggedIn = false;
  PORT Unconfigured = Numbered(2);
  Unconfigured.Mac = Port.Mac;
  Unconfigured.Pci = Port.Pci;
  Unconfigured.Vlan = 100;
  platform::Nic &Nic = AddNic(Port);
  Start(Nic.AddVlan(100), Unconfigured, "iqn.2004-05.test:unused", /*Attempted=*/false);
  BootFirmwareTablePublish();
  EXPECT_TRUE(Installed().empty()) << "nothing to boot from: no table";

  Start(AddNic(Failed).Handle(), Failed, "iqn.2004-05.test:failed");
  BootFirmwareTablePublish();
  std::vector<UINT8> Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  CheckTable(Table.data(), "iqn.2004-05.test:failed", {Failed});

  Start(Nic.Handle(), Port, "iqn.2004-05.test:port");
  BootFirmwareTablePublish();
  Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  CheckTable(Table.data(), "iqn.2004-05.test:port", {Port, Failed});

  // A link-local address is no global one.
  Stop(Started.back());
  Started.pop_back();
  PORT LinkLocal = Numbered(0);
  LinkLocal.Address = {169, 254, 7, 9};
  Start(Nic.Handle(), LinkLocal, "iqn.2004-05.test:port");
  BootFirmwareTablePublish();
  Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  CheckTable(Table.data(), "iqn.2004-05.test:port", {LinkLocal, Failed});
}

TEST_F(IbftPublishTest, StoppingControllersRebuildsWithoutThemAndTheLastRemovesTheTable) {
  PORT First = Numbered(0);
  PORT Second = Numbered(1);
  Start(AddNic(First).Handle(), First, "iqn.2004-05.test:first");
  Start(AddNic(Second).Handle(), Second, "iqn.2004-05.test:second");
  BootFirmwareTablePublish();
  ASSERT_EQ(Installed().size(), 2048u);

  Stop(Started.front());
  BootFirmwareTablePublish();
  std::vector<UINT8> Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  CheckTable(Table.data(), "iqn.2004-05.test:second", {Second});

  Stop(Started.back());
  BootFirmwareTablePublish();
  EXPECT_TRUE(Installed().empty());
  // One table for both controllers and one for the second alone. Both were removed, the last with
  // nothing put in its place.
  EXPECT_EQ(StandIn.Installs, 2);
  EXPECT_EQ(StandIn.Uninstalls, 2);
}

TEST_F(IbftPublishTest, ATableThatCannotBeRemovedStays) {
  PORT First = Numbered(0);
  PORT Second = Numbered(1);
  Start(AddNic(First).Handle(), First, "iqn.2004-05.test:first");
  BootFirmwareTablePublish();
  std::vector<UINT8> Before = Installed();
  ASSERT_EQ(Before.size(), 2048u);

  StandIn.FailUninstall = EFI_DEVICE_ERROR;
  Start(AddNic(Second).Handle(), Second, "iqn.2004-05.test:second");
  BootFirmwareTablePublish();
  // Compared byte for byte: the old table still describes the first controller alone, although a
  // second one has started.
  EXPECT_EQ(Installed(), Before);
  EXPECT_EQ(StandIn.Installs, 1) << "no second table beside the first";

  // Once it can be removed, the next publication replaces it.
  StandIn.FailUninstall = EFI_SUCCESS;
  BootFirmwareTablePublish();
  std::vector<UINT8> After = Installed();
  ASSERT_EQ(After.size(), 2048u);
  CheckTable(After.data(), "iqn.2004-05.test:first", {First, Second});
}

TEST_F(IbftPublishTest, ATableTheServiceRefusesIsNotRemembered) {
  PORT First = Numbered(0);
  Start(AddNic(First).Handle(), First, "iqn.2004-05.test:first");
  StandIn.FailInstall = EFI_OUT_OF_RESOURCES;
  BootFirmwareTablePublish();
  EXPECT_TRUE(Installed().empty());
  // The driver has to free the buffer on this path too, not only after a successful installation.
  EXPECT_EQ(NewAllocations(), "") << "the refused table's buffer";

  StandIn.FailInstall = EFI_SUCCESS;
  BootFirmwareTablePublish();
  // A key kept from the refused attempt would make this publication try to remove a table first.
  EXPECT_EQ(StandIn.Uninstalls, 0) << "nothing was installed to remove";
  EXPECT_EQ(Installed().size(), 2048u);
}

TEST_F(IbftPublishTest, WithoutTheAcpiServiceOrAnRsdpNothingHappens) {
  PORT First = Numbered(0);
  Start(AddNic(First).Handle(), First, "iqn.2004-05.test:first");

  // Kept so that the same pointer can be offered under the ACPI 1.0 GUID and put back at the end.
  void *Rsdp = Fw.ConfigurationTable(EFI_ACPI_20_TABLE_GUID);
  // Installing a null pointer removes the configuration table entry.
  ASSERT_EQ(Fw.BootServices()->InstallConfigurationTable(
                const_cast<EFI_GUID *>(&EFI_ACPI_20_TABLE_GUID), nullptr),
            EFI_SUCCESS);
  BootFirmwareTablePublish();
  EXPECT_EQ(StandIn.Installs, 0) << "no RSDP";

  // An ACPI 1.0 RSDP serves as well.
  ASSERT_EQ(Fw.BootServices()->InstallConfigurationTable(
                const_cast<EFI_GUID *>(&EFI_ACPI_10_TABLE_GUID), Rsdp),
            EFI_SUCCESS);
  BootFirmwareTablePublish();
  EXPECT_EQ(StandIn.Installs, 1) << "the ACPI 1.0 RSDP";
  ASSERT_EQ(Installed().size(), 2048u);
  ASSERT_EQ(Fw.BootServices()->InstallConfigurationTable(
                const_cast<EFI_GUID *>(&EFI_ACPI_10_TABLE_GUID), nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Fw.BootServices()->InstallConfigurationTable(
                const_cast<EFI_GUID *>(&EFI_ACPI_20_TABLE_GUID), Rsdp),
            EFI_SUCCESS);

  // Without the service there is nothing to publish through.
  ASSERT_EQ(Fw.UninstallProtocol(StandInHandle, EFI_ACPI_TABLE_PROTOCOL_GUID, &StandIn.Protocol),
            EFI_SUCCESS);
  // Both interfaces have to go, or the driver would still find the other one.
  ASSERT_EQ(Fw.UninstallProtocol(Acpi->Handle(), EFI_ACPI_TABLE_PROTOCOL_GUID, StandIn.Real),
            EFI_SUCCESS);
  // The table published above is still installed. With no controller left the driver would want to
  // remove it, but has no service to do so.
  Stop(Started.front());
  BootFirmwareTablePublish();
  EXPECT_EQ(NewAllocations(), "");
  StandInHandle = nullptr;  // it went with its last protocol
  // Put back so that TearDown's publication can reach the service and remove the table.
  ASSERT_EQ(Fw.InstallProtocol(&StandInHandle, EFI_ACPI_TABLE_PROTOCOL_GUID, &StandIn.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(StandIn.Uninstalls, 0);
}

TEST_F(IbftPublishTest, EveryAllocationThatFailsLeavesNoTableAndNothingAllocated) {
  PORT First = Numbered(0);
  Start(AddNic(First).Handle(), First, "iqn.2004-05.test:first");
  UINT64 Before = Fw.Memory().AllocationCount();
  BootFirmwareTablePublish();
  // One undisturbed publication gives the number of allocations, and the loop then makes each of
  // them fail in turn.
  UINT64 Allocations = Fw.Memory().AllocationCount() - Before;
  ASSERT_GT(Allocations, 0u);
  for (UINT64 Failing = 1; Failing <= Allocations; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " fails");
    Fw.Memory().FailAllocation(Failing);
    BootFirmwareTablePublish();
    // Proves that the chosen allocation was reached; otherwise the round would have tested
    // nothing.
    EXPECT_TRUE(Fw.Memory().FailureInjected());
    // Cancelled before the checks, so that it cannot hit an allocation outside the publication.
    Fw.Memory().CancelFailure();
    EXPECT_EQ(NewAllocations(), "");
    // The table that was there is gone or replaced, never doubled.
    std::vector<UINT8> Table = Installed();
    if (!Table.empty()) {
      CheckTable(Table.data(), "iqn.2004-05.test:first", {First});
    }
  }
}

// Another image's interface under the driver's GUID is not one of the
// driver's controllers: it is passed over.
TEST_F(IbftPublishTest, AControllerWhoseIdentifierIsNotOursIsPassedOver) {
  PORT First = Numbered(0);
  PORT Third = Numbered(2);
  Start(AddNic(First).Handle(), First, "iqn.2004-05.test:first");
  platform::Nic &Foreign = AddNic(Numbered(1));
  UINTN Stranger = 0;
  EFI_HANDLE ForeignHandle = Foreign.Handle();
  ASSERT_EQ(Fw.InstallProtocol(&ForeignHandle, ISCSI_DRIVER_ID_GUID, &Stranger), EFI_SUCCESS);
  Start(AddNic(Third).Handle(), Third, "iqn.2004-05.test:third");
  BootFirmwareTablePublish();
  std::vector<UINT8> Table = Installed();
  ASSERT_EQ(Table.size(), 2048u);
  CheckTable(Table.data(), "iqn.2004-05.test:first", {First, Third});
  EXPECT_EQ(Fw.UninstallProtocol(ForeignHandle, ISCSI_DRIVER_ID_GUID, &Stranger), EFI_SUCCESS);
}

TEST_F(IbftPublishTest, PciLocationOfControllersWithAndWithoutAPciFunction) {
  PORT P = Numbered(0);
  // Device 31 and function 7 are the largest values their bits hold, giving 0xABFF; a field
  // shifted or masked wrongly would change it.
  P.Pci = (0xAB << 8) | (0x1F << 3) | 7;
  platform::Nic &Nic = AddNic(P);
  EFI_HANDLE Plain = nullptr;
  UINT8 Marker = 0;
  const EFI_GUID Unrelated = {0x1D2C3B4A, 0x5E6F, 0x4A1B, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Installing any protocol on a null handle creates the handle, here one without a device path.
  ASSERT_EQ(Fw.InstallProtocol(&Plain, Unrelated, &Marker), EFI_SUCCESS);
  EXPECT_EQ(NicPciLocation(Nic.Handle()), P.Pci);
  EXPECT_EQ(NicPciLocation(Nic.AddVlan(5)), P.Pci) << "a VLAN finds its port's function";
  EXPECT_EQ(NicPciLocation(Nic.PciHandle()), P.Pci);
  EXPECT_EQ(NicPciLocation(Plain), 0) << "no device path";
  EXPECT_EQ(Fw.UninstallProtocol(Plain, Unrelated, &Marker), EFI_SUCCESS);
}

}  // namespace
