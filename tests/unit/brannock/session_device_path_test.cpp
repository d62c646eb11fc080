// The device path a logged-in port's pass-thru child carries: a copy of its
// connection's, in which only the first IPv4 node changes - no local port, the
// address origin, gateway and mask of the settings - and nothing is written past
// a node of the older, shorter form. Paths are laid out here byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/driver.h"
#include "tests/unit/support/platform_fixture.h"
#include "uefi/device_path.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

using BYTES = std::vector<UINT8>;

BYTES Node(UINT8 Type, UINT8 SubType, const BYTES &Body) {
  BYTES Out = {Type, SubType, UINT8(Body.size() + 4), 0};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

const BYTES End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// An IPv4 node of the connection: 127.0.0.2:50123 to 127.0.0.1:3260, TCP, by
// DHCP (0) or static (1); the long form with gateway 9.9.9.9 and mask 8.8.8.8.
BYTES Ipv4Node(bool Long, UINT8 Static = 0) {
  BYTES Body = {127, 0, 0, 2, 127, 0, 0, 1, 0xCB, 0xC3, 0xBC, 0x0C, 6, 0, Static};
  if (Long) {
    Body.insert(Body.end(), {9, 9, 9, 9, 8, 8, 8, 8});
  }
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Body);
}

const BYTES MacNode = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, BYTES(33, 0x11));
const BYTES VlanNode = Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {0x64, 0x00});

BYTES Join(const std::vector<BYTES> &Parts) {
  BYTES Out;
  for (const BYTES &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// The long IPv4 node as the child's copy must carry it.
BYTES PortNode(bool Long, UINT8 Static, bool WithGatewayAndMask) {
  BYTES Out = Ipv4Node(Long, Static);
  Out[4 + 8] = Out[4 + 9] = 0;  // local port
  if (WithGatewayAndMask) {
    const BYTES Tail = {10, 0, 0, 254, 255, 255, 0, 0};
    std::copy(Tail.begin(), Tail.end(), Out.begin() + 19);
  }
  return Out;
}

class SessionDevicePathTest : public PlatformFixture {
 protected:
  SessionDevicePathTest() {
    std::memset(Context.get(), 0, sizeof(ISCSI_CONTROLLER_CONTEXT));
    SessionInit(&Context->Session, FALSE);
    Context->Session.State = ISCSI_SESSION_LOGGED_IN;
    Context->Session.SessionSettings.InitiatorGateway = {{10, 0, 0, 254}};
    Context->Session.SessionSettings.InitiatorSubnetMask = {{255, 255, 0, 0}};
    SessionAddConnection(&Context->Session, &Connection);
  }
  ~SessionDevicePathTest() override {
    if (Child != nullptr) {
      Fw.UninstallProtocol(Child, EFI_DEVICE_PATH_PROTOCOL_GUID, Installed.data());
    }
  }

  // The connection's TCP4 child with Path as its device path.
  void GiveChildPath(const BYTES &Path) {
    if (Child != nullptr) {
      ASSERT_STATUS(EFI_SUCCESS,
                    Fw.UninstallProtocol(Child, EFI_DEVICE_PATH_PROTOCOL_GUID, Installed.data()));
      Child = nullptr;
    }
    Installed = Path;
    ASSERT_STATUS(EFI_SUCCESS,
                  Fw.InstallProtocol(&Child, EFI_DEVICE_PATH_PROTOCOL_GUID, Installed.data()));
    Connection.TcpChannel.ChildHandle = Child;
  }

  // The copy built, as bytes (empty when none was), and frees it.
  BYTES Build(EFI_STATUS *Status) {
    EFI_DEVICE_PATH_PROTOCOL *Path = SessionDevicePathBuild(Context.get(), Status);
    if (Path == nullptr) {
      return {};
    }
    EXPECT_NE(static_cast<void *>(Path), static_cast<void *>(Installed.data()));
    BYTES Out(reinterpret_cast<UINT8 *>(Path), reinterpret_cast<UINT8 *>(Path) + Installed.size());
    gBS->FreePool(Path);
    return Out;
  }

  std::unique_ptr<ISCSI_CONTROLLER_CONTEXT> Context = std::make_unique<ISCSI_CONTROLLER_CONTEXT>();
  ISCSI_CONNECTION_CONTEXT Connection = {};
  EFI_HANDLE Child = nullptr;
  BYTES Installed;
};

TEST_F(SessionDevicePathTest, OnlyTheFirstIpv4NodeBecomesThePorts) {
  struct CASE {
    const char *Name;
    UINT8 Dhcp;
    BYTES Path;
    BYTES Expected;
  };
  const CASE Cases[] = {
      {"static settings: the first of two IPv4 nodes", 0,
       Join({MacNode, Ipv4Node(true), Ipv4Node(true), End}),
       Join({MacNode, PortNode(true, 1, true), Ipv4Node(true), End})},
      {"addresses from DHCP", 1, Join({MacNode, Ipv4Node(true, 1), End}),
       Join({MacNode, PortNode(true, 0, true), End})},
      {"the short form keeps the node after it", 0, Join({MacNode, Ipv4Node(false), VlanNode, End}),
       Join({MacNode, PortNode(false, 1, false), VlanNode, End})},
      {"no IPv4 node", 0, Join({MacNode, VlanNode, End}), Join({MacNode, VlanNode, End})},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Context->Session.SessionSettings.DhcpEnabled = Case.Dhcp;
    GiveChildPath(Case.Path);
    EFI_STATUS Status = EFI_ABORTED;
    EXPECT_EQ(Build(&Status), Case.Expected);
    EXPECT_STATUS(EFI_SUCCESS, Status);
    EXPECT_EQ(Installed, Case.Path) << "the connection's own path changed";
  }
}

TEST_F(SessionDevicePathTest, NoPathWithoutALoggedInConnectionWithAWellFormedOne) {
  EFI_STATUS Status = EFI_SUCCESS;
  // The child has no path at all.
  static UINT8 Mark;
  const EFI_GUID MarkGuid = {
      0x7D3A9C21, 0x5E48, 0x4B0F, {0x91, 0x6C, 0x2A, 0xE4, 0x33, 0x80, 0x5F, 0x17}};
  EFI_HANDLE Bare = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Bare, MarkGuid, &Mark));
  Connection.TcpChannel.ChildHandle = Bare;
  EXPECT_TRUE(Build(&Status).empty());
  EXPECT_STATUS(EFI_DEVICE_ERROR, Status);
  Fw.UninstallProtocol(Bare, MarkGuid, &Mark);

  // A node that claims more than a node can be.
  GiveChildPath(Join({BYTES{MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 2, 0}, End}));
  EXPECT_TRUE(Build(&Status).empty());
  EXPECT_STATUS(EFI_DEVICE_ERROR, Status);

  GiveChildPath(Join({MacNode, Ipv4Node(true), End}));
  Fw.Memory().FailAllocation(1);
  EXPECT_TRUE(Build(&Status).empty());
  Fw.Memory().CancelFailure();
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);

  Context->Session.State = ISCSI_SESSION_TORN_DOWN;
  EXPECT_TRUE(Build(&Status).empty());
  EXPECT_STATUS(EFI_DEVICE_ERROR, Status);
  Context->Session.State = ISCSI_SESSION_LOGGED_IN;
  SessionRemoveConnection(&Context->Session, &Connection);
  EXPECT_TRUE(Build(&Status).empty());
  EXPECT_STATUS(EFI_DEVICE_ERROR, Status);
}

}  // namespace
