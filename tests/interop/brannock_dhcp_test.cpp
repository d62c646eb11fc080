// A port whose settings say "Enable DHCP" (and "Get target info via DHCP"):
// the host platform's scripted DHCP server hands out the initiator's address
// and the target's root path, Brannock logs in with them to a real tgtd, and
// what it learnt shows in the pass-thru child's device path and in the table
// for the operating system. The root paths the server may offer, as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "uefi/acpi.h"
#include "uefi/device_path.h"

namespace brannock_test {
namespace {

using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.brannock:dhcp";
constexpr UINT32 kIbftSignature = AcpiSignature('i', 'B', 'F', 'T');

UINT16 Le16(const std::vector<UINT8> &Bytes, size_t At) {
  return UINT16(Bytes.at(At) | Bytes.at(At + 1) << 8);
}

// The IPv4 address in an iBFT address field (IPv4-mapped IPv6).
std::string IbftAddress(const std::vector<UINT8> &Table, size_t At) {
  EFI_IPv4_ADDRESS Address;
  std::memcpy(Address.Addr, &Table.at(At + 12), 4);
  return Ipv4Text(Address);
}

// A DHCP offer of 127.0.0.2/8 with DNS servers, a server identifier and, when
// given, a root path.
platform::Dhcp4ScriptedOffer Offer(std::optional<std::string> RootPath) {
  platform::Dhcp4ScriptedOffer Scripted;
  platform::Dhcp4Reply &Reply = Scripted.Offer;
  Reply.YourAddress = Ipv4("127.0.0.2");
  Reply.Options = {
      platform::Dhcp4Option::Address(54, Ipv4("127.0.0.10")),
      platform::Dhcp4Option::Address(1, Ipv4("255.0.0.0")),
      platform::Dhcp4Option::Address(3, Ipv4("127.0.0.254")),
      platform::Dhcp4Option::Addresses(6, {Ipv4("127.0.0.53"), Ipv4("127.0.0.54")}),
  };
  if (RootPath) {
    Reply.Options.push_back(platform::Dhcp4Option::Text(17, *RootPath));
  }
  return Scripted;
}

class BrannockDhcpTest : public BrannockTest {
 protected:
  BrannockDhcpTest() : BrannockTest(RealTime()) {}

  void SetUp() override {
    try {
      interop::RequireTgt();
      Target = std::make_unique<TgtTarget>();
      Target->CreateTarget(1, kTargetName);
      Target->AddLun(1, 1, 4 << 20, interop::LunFill::Pattern);
      Target->BindInitiatorAddress(1, "127.0.0.2");
    } catch (const interop::PeerError &Error) {
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    platform::Dhcp4ServiceOptions Options;
    Options.SnpMode = [this] { return Port->Mode(); };
    // Offers that are passed over end the exchange after one short try.
    Options.DefaultDiscoverTimeouts = {1};
    Options.DefaultRequestTimeouts = {1};
    DhcpServices.push_back(std::make_unique<platform::Dhcp4Service>(Fw, Port->Handle(), Options));
    Dhcp = DhcpServices.back().get();
  }

  void TearDown() override {
    BrannockTest::TearDown();
    if (Target != nullptr) {
      EXPECT_TRUE(Target->WaitForConnectionCount(1, 0));
    }
  }

  // DHCP settings; the static fields hold what must not be used when DHCP
  // gives them.
  void StoreDhcpSettings(bool TargetFromDhcp) {
    ISCSI_SESSION_SETTINGS Settings = StaticSettings(kFirstMac, "10.9.9.9", Target->PortalAddress(),
                                                     Target->Port(), kTargetName, 1);
    Settings.DhcpEnabled = 1;
    Settings.InitiatorSubnetMask = Ipv4("255.255.0.0");
    if (TargetFromDhcp) {
      Settings.TargetFromDhcp = 1;
      Settings.TargetIpAddress = Ipv4("10.8.8.8");
      Settings.TargetPort = 1;
      std::memset(Settings.TargetName, 0, sizeof(Settings.TargetName));
      std::memset(Settings.BootLun, 0, sizeof(Settings.BootLun));
    }
    StorePort(*Port, Settings);
  }

  std::string RootPath(const std::string &Protocol, const std::string &Lun,
                       const std::string &Name = kTargetName) {
    return "iscsi:" + Target->PortalAddress() + ":" + Protocol + ":" +
           std::to_string(Target->Port()) + ":" + Lun + ":" + Name;
  }

  std::unique_ptr<TgtTarget> Target;
  platform::Nic *Port = nullptr;
  platform::Dhcp4Service *Dhcp = nullptr;
};

TEST_F(BrannockDhcpTest, TheLoginUsesTheLeaseAndTheRootPath) {
  StoreDhcpSettings(true);
  Dhcp->SetOffers({Offer(RootPath("", "1"))});
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port)) << Target->Log();

  std::vector<interop::TgtConnection> Connections = Target->Connections(1);
  ASSERT_EQ(Connections.size(), 1u);
  EXPECT_EQ(Connections[0].Address, "127.0.0.2");
  EXPECT_EQ(Connections[0].Initiator, kInitiatorName);
  // The lease is given back before the login: the addresses are the driver's copy.
  EXPECT_EQ(Dhcp->Holder(), nullptr);
  EXPECT_TRUE(Dhcp->Children().empty());

  // The LUN of the root path is the disk.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = PassThru(*Port);
  ASSERT_NE(P, nullptr);
  ISCSI_SESSION_SETTINGS Lun1 = StaticSettings(kFirstMac, "0.0.0.0", "0.0.0.0", 0, "", 1);
  ScsiDisk Disk(P, LunOf(Lun1));
  ASSERT_TRUE(Disk.ClearUnitAttention());
  ScsiResult Read = Disk.Read10(9, 2);
  ASSERT_STATUS(EFI_SUCCESS, Read.Status);
  EXPECT_TRUE(Read.Data == Target->ReadBacking(1, 1, 9 * 512, 1024));

  // The device path says the address came from DHCP and carries its mask and router.
  const UINT8 *Node =
      static_cast<const UINT8 *>(Fw.Protocol(PassThruHandle(*Port), EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(Node, nullptr);
  while (!(Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_IPv4_DP)) {
    ASSERT_NE(Node[0], END_DEVICE_PATH_TYPE) << "no IPv4 node";
    Node += Node[2] | Node[3] << 8;
  }
  IPv4_DEVICE_PATH Ip;
  std::memcpy(&Ip, Node, sizeof(Ip));
  EXPECT_EQ(Ipv4Text(Ip.LocalIpAddress), "127.0.0.2");
  EXPECT_EQ(Ip.StaticIpAddress, 0);
  EXPECT_EQ(Ipv4Text(Ip.GatewayIpAddress), "127.0.0.254");
  EXPECT_EQ(Ipv4Text(Ip.SubnetMask), "255.0.0.0");

  // The operating system learns the same: origin DHCP, the servers, the target.
  std::optional<platform::AcpiTable> Table = Acpi.Find(kIbftSignature);
  ASSERT_TRUE(Table.has_value());
  const std::vector<UINT8> &T = Table->Bytes;
  size_t Nic = Le16(T, 58);
  size_t Tgt = Le16(T, 60);
  EXPECT_EQ(IbftAddress(T, Nic + 6), "127.0.0.2");
  EXPECT_EQ(T.at(Nic + 22), 8) << "prefix of 255.0.0.0";
  EXPECT_EQ(T.at(Nic + 23), 3) << "origin DHCP";
  EXPECT_EQ(IbftAddress(T, Nic + 24), "127.0.0.254");
  EXPECT_EQ(IbftAddress(T, Nic + 40), "127.0.0.53");
  EXPECT_EQ(IbftAddress(T, Nic + 56), "127.0.0.54");
  EXPECT_EQ(IbftAddress(T, Nic + 72), "127.0.0.10");
  EXPECT_EQ(IbftAddress(T, Tgt + 6), Target->PortalAddress());
  EXPECT_EQ(Le16(T, Tgt + 22), Target->Port());
  EXPECT_EQ(T.at(Tgt + 25), 1) << "LUN 1";
  std::string Name(reinterpret_cast<const char *>(&T.at(Le16(T, Tgt + 36))), Le16(T, Tgt + 34));
  EXPECT_EQ(Name, kTargetName);
}

TEST_F(BrannockDhcpTest, AddressesFromDhcpWithTheTargetFromTheSettings) {
  StoreDhcpSettings(false);
  // No root path is needed, and one that is there is not used.
  Dhcp->SetOffers({Offer(std::string("iscsi:10.1.1.1::::iqn.2024-01.test:elsewhere"))});
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port)) << Target->Log();
  std::vector<interop::TgtConnection> Connections = Target->Connections(1);
  ASSERT_EQ(Connections.size(), 1u);
  EXPECT_EQ(Connections[0].Address, "127.0.0.2");
  const platform::Dhcp4SentPacket *Discover = nullptr;
  for (const platform::Dhcp4SentPacket &Sent : Dhcp->Sent()) {
    if (Sent.MessageType == 1) {
      Discover = &Sent;
    }
  }
  ASSERT_NE(Discover, nullptr);
  const platform::Dhcp4Option *Asked = Discover->Find(55);
  ASSERT_NE(Asked, nullptr);
  EXPECT_EQ(Asked->Data, (std::vector<UINT8>{1, 3, 6})) << "no root path is asked for";
}

TEST_F(BrannockDhcpTest, RootPathsTheServerMayOffer) {
  struct CASE {
    const char *Name;
    std::vector<std::optional<std::string>> RootPaths;  // one offer each; nullopt: no option 17
    EFI_STATUS Expected;
  };
  const CASE Cases[] = {
      {"no protocol, LUN 1", {RootPath("", "1")}, EFI_SUCCESS},
      {"protocol 6, LUN in four groups", {RootPath("6", "0001-0000-0000-0000")}, EFI_SUCCESS},
      {"an upper-case name is lowered",
       {RootPath("", "1", "IQN.2024-01.TEST.BRANNOCK:DHCP")},
       EFI_SUCCESS},
      {"the first offer has no root path", {std::nullopt, RootPath("", "1")}, EFI_SUCCESS},
      {"the first offer is not iSCSI",
       {std::string("nfs:10.0.0.1:/export"), RootPath("", "1")},
       EFI_SUCCESS},
      {"the first offer names a host",
       {"iscsi:target.example::3260:1:iqn.x.y", RootPath("", "1")},
       EFI_SUCCESS},
      // Every offer passed over: no lease.
      {"no offer has a root path", {std::nullopt}, EFI_TIMEOUT},
      {"protocol 17", {RootPath("17", "1")}, EFI_TIMEOUT},
      {"no target name", {"iscsi:127.0.0.1::3260:1:"}, EFI_TIMEOUT},
      // Taken, but the target does not know the name or the LUN.
      {"another target name",
       {RootPath("", "1", "iqn.2024-01.test.brannock:other")},
       EFI_PROTOCOL_ERROR},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    StoreDhcpSettings(true);
    std::vector<platform::Dhcp4ScriptedOffer> Offers;
    for (const auto &Path : Case.RootPaths) {
      Offers.push_back(Offer(Path));
    }
    Dhcp->SetOffers(Offers);
    EFI_STATUS Status = Binding()->Start(Binding(), Port->Handle(), nullptr);
    EXPECT_STATUS(Case.Expected, Status) << Target->Log();
    EXPECT_EQ(Target->Connections(1).size(), Case.Expected == EFI_SUCCESS ? 1u : 0u);
    EXPECT_EQ(PassThru(*Port) != nullptr, Case.Expected == EFI_SUCCESS);
    EXPECT_TRUE(Dhcp->Children().empty());
    ASSERT_TRUE(Started(*Port));
    ASSERT_STATUS(EFI_SUCCESS, Disconnect(*Port));
    ASSERT_TRUE(Target->WaitForConnectionCount(1, 0));
    EXPECT_EQ(Leaks(), "");
  }
}

}  // namespace
}  // namespace brannock_test
