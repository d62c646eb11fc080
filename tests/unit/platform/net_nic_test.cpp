// The platform's network controller: its handles and device paths, the simple network
// state machine and receive filters, the link as the adapter learns it, and managed
// network children, and the frames that cross the wire the test holds.
#include "platform/net/nic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/names.h"
#include "tests/unit/platform/platform_test.h"

namespace {

using platform::Nic;
using platform::NicOptions;

class NicTest : public PlatformTest {
 protected:
  // Walks the path node by node and returns a flat copy, so tests can compare byte offsets. The
  // handle must carry a device path, since the pointer is read without a null check.
  std::vector<UINT8> PathOf(EFI_HANDLE Handle) {
    auto *Path =
        static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    std::vector<UINT8> Bytes;
    const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
    for (;;) {
      // Bytes 2 and 3 of a node header hold its whole length, header included, low byte first: the
      // 37-byte MAC node stores 0x25, 0x00.
      UINTN Length = Node[2] | (Node[3] << 8);
      Bytes.insert(Bytes.end(), Node, Node + Length);
      // Checked after the copy, so the four bytes of the end node are part of the result and count
      // in the sizes the tests expect. Only the type is compared, so the walk stops at the first
      // end node of any subtype.
      if (Node[0] == END_DEVICE_PATH_TYPE) {
        return Bytes;
      }
      Node += Length;
    }
  }
};

TEST_F(NicTest, TheControllerSitsBelowItsPciFunction) {
  NicOptions Options;
  Options.Mac = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
  Options.PciBus = 3;
  Options.PciDevice = 7;
  Options.PciFunction = 1;
  Nic Card(Fw, Options);

  std::vector<UINT8> Pci = PathOf(Card.PciHandle());
  std::vector<UINT8> Controller = PathOf(Card.Handle());
  // ACPI root, PCI node (function, device), end.
  ASSERT_EQ(Pci.size(), 12u + 6u + 4u);
  // The ACPI node fills bytes 0 to 11, so the PCI node starts at 12. Its four-byte header puts the
  // function at 16 and the device at 17.
  EXPECT_EQ(Pci[12], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Pci[16], 1);  // function
  EXPECT_EQ(Pci[17], 7);  // device
  ASSERT_EQ(Controller.size(), 12u + 6u + 37u + 4u);
  // 18 is 12 + 6, the ACPI and PCI nodes without the end node, which in the controller's path
  // gives way to the MAC node.
  EXPECT_EQ(std::memcmp(Controller.data(), Pci.data(), 18), 0) << "the PCI path comes first";
  EXPECT_EQ(Controller[18], MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Controller[19], MSG_MAC_ADDR_DP);
  // The MAC node starts at 18 and its address field at 18 + 4 = 22. The field is 32 bytes wide, of
  // which Ethernet uses the first six.
  EXPECT_EQ(std::memcmp(&Controller[22], Options.Mac.data(), 6), 0);
  // 22 + 32 = 54 is the last byte of the 37-byte MAC node that began at 18.
  EXPECT_EQ(Controller[22 + 32], 1) << "IfType";

  // The PCI function is found from the controller's path, as the iBFT does it.
  EFI_DEVICE_PATH_PROTOCOL *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      Fw.Protocol(Card.Handle(), EFI_DEVICE_PATH_PROTOCOL_GUID));
  EFI_HANDLE Found = nullptr;
  // LocateDevicePath moves Path on to the part of the path it did not match, so Path no longer
  // points at the controller's path after this call.
  ASSERT_STATUS(EFI_SUCCESS, Bs->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &Path, &Found));
  EXPECT_EQ(Found, Card.PciHandle());
  auto *PciIo = Fw.Protocol<EFI_PCI_IO_PROTOCOL>(Card.PciHandle());
  // Starting from 9, which none of the expected values equals, shows that GetLocation wrote all
  // four, the zero segment included.
  UINTN Segment = 9, Bus = 9, Device = 9, Function = 9;
  ASSERT_STATUS(EFI_SUCCESS, PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function));
  EXPECT_EQ(Segment, 0u);
  EXPECT_EQ(Bus, 3u);
  EXPECT_EQ(Device, 7u);
  EXPECT_EQ(Function, 1u);

  EFI_SIMPLE_NETWORK_MODE &Mode = Card.Mode();
  EXPECT_EQ(Fw.Protocol<EFI_SIMPLE_NETWORK_PROTOCOL>(Card.Handle()), Card.Snp());
  // The protocol and Card.Mode() share one structure, so the other tests may read the card's mode
  // directly instead of going through the protocol.
  EXPECT_EQ(Card.Snp()->Mode, &Mode);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_EQ(std::memcmp(Mode.CurrentAddress.Addr, Options.Mac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(Mode.PermanentAddress.Addr, Options.Mac.data(), 6), 0);
  EXPECT_EQ(Mode.BroadcastAddress.Addr[5], 0xFF);
  EXPECT_NE(Fw.Protocol(Card.Handle(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID), nullptr);
}

TEST_F(NicTest, SimpleNetworkStateMachine) {
  // The rows run in order on one card, each starting from the state the row before it left. Moving
  // or inserting a row changes what the later ones should expect. After is given for refused calls
  // too, as they must leave the state alone.
  struct STEP {
    const char *Call;
    EFI_STATUS Expected;
    UINT32 After;
  } const Steps[] = {
      {"Stop", EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"Initialize", EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"Shutdown", EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"GetStatus", EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"Start", EFI_SUCCESS, EfiSimpleNetworkStarted},
      {"Start", EFI_ALREADY_STARTED, EfiSimpleNetworkStarted},
      {"Shutdown", EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"GetStatus", EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"Initialize", EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"Stop", EFI_DEVICE_ERROR, EfiSimpleNetworkInitialized},
      {"GetStatus", EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"Initialize", EFI_DEVICE_ERROR, EfiSimpleNetworkInitialized},
      {"Shutdown", EFI_SUCCESS, EfiSimpleNetworkStarted},
      {"Stop", EFI_SUCCESS, EfiSimpleNetworkStopped},
  };
  NicOptions Options;
  // Default options give a card that is already initialized, which is why other tests can call
  // Shutdown first. The table has to begin one stage earlier.
  Options.SnpState = EfiSimpleNetworkStopped;
  Nic Card(Fw, Options);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Card.Snp();
  for (const STEP &Step : Steps) {
    std::string Call = Step.Call;
    // Picks the member by name. Any name that is not one of the first four falls through to
    // GetStatus, so a new row with another call needs its own branch here.
    EFI_STATUS Status = Call == "Start"        ? Snp->Start(Snp)
                        : Call == "Stop"       ? Snp->Stop(Snp)
                        : Call == "Initialize" ? Snp->Initialize(Snp, 0, 0)
                        : Call == "Shutdown"   ? Snp->Shutdown(Snp)
                                               : Snp->GetStatus(Snp, nullptr, nullptr);
    EXPECT_STATUS(Step.Expected, Status) << Step.Call;
    EXPECT_EQ(Card.Mode().State, Step.After) << Step.Call;
  }
  // Refused calls are recorded as well: the 14 rows make 14 entries although only five of them
  // succeed.
  EXPECT_EQ(Card.SnpCalls().size(), std::size(Steps));

  // An armed failure hits the next call of that member only, and changes nothing.
  Card.FailSnpCall("Start", EFI_DEVICE_ERROR);
  // The table ended in the stopped state, where Start normally succeeds, so this error can only
  // come from the armed failure. The second Start succeeds because the first one used the failure
  // up.
  EXPECT_STATUS(EFI_DEVICE_ERROR, Snp->Start(Snp));
  EXPECT_EQ(Card.Mode().State, EfiSimpleNetworkStopped);
  EXPECT_STATUS(EFI_SUCCESS, Snp->Start(Snp));
}

TEST_F(NicTest, ReceiveFiltersAreCheckedAndLostOnInitialize) {
  NicOptions Options;
  Options.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST |
                              EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                              EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
  // A limit of two lets the list of three groups be refused for its length alone, as each of its
  // entries is a valid group address.
  Options.MaxMCastFilterCount = 2;
  Nic Card(Fw, Options);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Card.Snp();
  EFI_MAC_ADDRESS Group{}, Unicast{}, Three[3] = {};
  // The lowest bit of the first address byte marks a group address: 0x01 has it set, 0x02 does
  // not.
  Group.Addr[0] = 0x01;
  Unicast.Addr[0] = 0x02;
  for (EFI_MAC_ADDRESS &Each : Three) {
    Each = Group;
  }
  const UINT32 Multicast = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  // The accepted row comes last because refused rows are compared with the setting read before the
  // loop. A refused row placed after it would be measured against a value that no longer holds.
  struct CASE {
    const char *What;
    UINT32 Enable, Disable;
    BOOLEAN Reset;
    UINTN Count;
    const EFI_MAC_ADDRESS *List;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"a bit the adapter lacks", EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0, FALSE, 0, nullptr,
       EFI_INVALID_PARAMETER},
      {"multicast without groups", Multicast, 0, FALSE, 0, nullptr, EFI_INVALID_PARAMETER},
      {"a group that is not multicast", Multicast, 0, FALSE, 1, &Unicast, EFI_INVALID_PARAMETER},
      {"more groups than the adapter holds", Multicast, 0, FALSE, 3, Three, EFI_INVALID_PARAMETER},
      {"groups without a list", Multicast, 0, FALSE, 1, nullptr, EFI_INVALID_PARAMETER},
      {"multicast with one group", Multicast, 0, FALSE, 1, &Group, EFI_SUCCESS},
  };
  UINT32 Before = Card.Mode().ReceiveFilterSetting;
  for (const CASE &Case : Cases) {
    EXPECT_STATUS(Case.Expected, Snp->ReceiveFilters(Snp, Case.Enable, Case.Disable, Case.Reset,
                                                     Case.Count, Case.List))
        << Case.What;
    if (Case.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Card.Mode().ReceiveFilterSetting, Before) << Case.What;
    }
  }
  // Enabling adds to the bits already set rather than replacing them, hence Before | Multicast.
  EXPECT_EQ(Card.Mode().ReceiveFilterSetting, Before | Multicast);
  EXPECT_EQ(Card.Mode().MCastFilterCount, 1u);

  // Initialize is refused on an initialized adapter, so Shutdown has to bring it back to the
  // started state first.
  ASSERT_STATUS(EFI_SUCCESS, Snp->Shutdown(Snp));
  ASSERT_STATUS(EFI_SUCCESS, Snp->Initialize(Snp, 0, 0));
  EXPECT_EQ(Card.Mode().ReceiveFilterSetting, 0u);
  EXPECT_EQ(Card.Mode().MCastFilterCount, 0u);
}

TEST_F(NicTest, TheAdapterLearnsTheLinkWhenItLooks) {
  // With true, GetStatus updates MediaPresent; with false, the mode keeps its old value until the
  // next Initialize.
  for (bool Refreshes : {true, false}) {
    NicOptions Options;
    Options.GetStatusRefreshesMedia = Refreshes;
    Nic Card(Fw, Options);
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Card.Snp();
    ASSERT_TRUE(Card.Mode().MediaPresent);
    Card.SetMediaPresent(false);
    EXPECT_TRUE(Card.Mode().MediaPresent) << "nobody looked yet";
    ASSERT_STATUS(EFI_SUCCESS, Snp->GetStatus(Snp, nullptr, nullptr));
    // Both rounds fit in one comparison. If GetStatus refreshes, MediaPresent is 0 and both sides
    // are true; if it does not, MediaPresent is still 1 and both sides are false.
    EXPECT_EQ(Card.Mode().MediaPresent == 0, Refreshes);
    // The round without refresh gives this its weight: MediaPresent is still true there, so only
    // Initialize can turn it false.
    ASSERT_STATUS(EFI_SUCCESS, Snp->Shutdown(Snp));
    ASSERT_STATUS(EFI_SUCCESS, Snp->Initialize(Snp, 0, 0));
    EXPECT_FALSE(Card.Mode().MediaPresent) << "Initialize always looks";
  }
}

TEST_F(NicTest, ManagedNetworkChildrenReportTheMode) {
  Nic Card(Fw);
  EFI_HANDLE Vlan = Card.AddVlan(42);
  // The card's own port and the VLAN on it must behave alike. Each round destroys its child, so
  // the count starts from zero again for the next port.
  for (EFI_HANDLE Port : {Card.Handle(), Vlan}) {
    auto *Service = Fw.Protocol<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>(Port);
    ASSERT_NE(Service, nullptr);
    EFI_HANDLE Child = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Service->CreateChild(Service, &Child));
    EXPECT_EQ(Card.MnpChildCount(), 1u);
    auto *Mnp = Fw.Protocol<EFI_MANAGED_NETWORK_PROTOCOL>(Child);
    ASSERT_NE(Mnp, nullptr);

    EFI_SIMPLE_NETWORK_MODE Mode{};
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    // The error only says that the child has no configuration yet. The mode is filled in all the
    // same, as the next comparison shows.
    EXPECT_STATUS(EFI_NOT_STARTED, Mnp->GetModeData(Mnp, &Config, &Mode));
    EXPECT_EQ(std::memcmp(&Mode, &Card.Mode(), sizeof(Mode)), 0);
    EFI_MANAGED_NETWORK_CONFIG_DATA Wanted{};
    Wanted.ProtocolTypeFilter = 0x0800;
    Wanted.EnableUnicastReceive = TRUE;
    ASSERT_STATUS(EFI_SUCCESS, Mnp->Configure(Mnp, &Wanted));
    EXPECT_STATUS(EFI_SUCCESS, Mnp->GetModeData(Mnp, &Config, nullptr));
    EXPECT_EQ(Config.ProtocolTypeFilter, 0x0800);

    // The link as the managed network sees it follows the cable.
    Card.SetMediaPresent(false);
    EXPECT_STATUS(EFI_SUCCESS, Mnp->GetModeData(Mnp, nullptr, &Mode));
    EXPECT_FALSE(Mode.MediaPresent);
    // Plugs the cable back in so that the second port starts with the same link as the first.
    Card.SetMediaPresent(true);

    // Port is a live handle but not a child of this service. The refusal must leave the real child
    // in place, which the next call then destroys.
    EXPECT_STATUS(EFI_UNSUPPORTED, Service->DestroyChild(Service, Port));
    EXPECT_STATUS(EFI_SUCCESS, Service->DestroyChild(Service, Child));
    EXPECT_FALSE(Fw.IsHandle(Child));
    EXPECT_EQ(Card.MnpChildCount(), 0u);
  }

  auto *Service = Fw.Protocol<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>(Card.Handle());
  EFI_HANDLE Child = nullptr;
  // Counted before the failure is armed. A CreateChild that runs out of memory must give back
  // whatever it had allocated, leave Child null and not add to the child count.
  size_t Live = Fw.Memory().LiveAllocations().size();
  Fw.Memory().FailAllocation(1);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Service->CreateChild(Service, &Child));
  EXPECT_EQ(Child, nullptr);
  EXPECT_EQ(Fw.Memory().LiveAllocations().size(), Live);
  EXPECT_EQ(Card.MnpChildCount(), 0u);
}

TEST_F(NicTest, AVlanChildExtendsThePortsPath) {
  Nic Card(Fw);
  EFI_HANDLE Vlan = Card.AddVlan(0x123);
  std::vector<UINT8> Port = PathOf(Card.Handle());
  std::vector<UINT8> Child = PathOf(Vlan);
  // The VLAN node takes six bytes, a four-byte header and a two-byte id. The end node is in both
  // paths and cancels out.
  ASSERT_EQ(Child.size(), Port.size() + 6);
  // The last four bytes of the port's path are its end node. The VLAN node stands in that place in
  // the child's path, so they are left out here and Node starts there.
  EXPECT_EQ(std::memcmp(Child.data(), Port.data(), Port.size() - 4), 0);
  const UINT8 *Node = &Child[Port.size() - 4];
  EXPECT_EQ(Node[0], MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Node[1], MSG_VLAN_DP);
  // The id is stored low byte first, 0x23 then 0x01. A value above 255 makes sure that both bytes
  // are looked at.
  EXPECT_EQ(Node[4] | (Node[5] << 8), 0x123);
  EXPECT_EQ(Fw.Protocol(Vlan, EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);
}

// The wire the test holds: what Transmit sends (with the header the adapter fills),
// buffers handed back through GetStatus oldest first, a full transmit ring, and
// frames delivered for Receive up to the adapter's receive buffers.
TEST_F(NicTest, FramesCrossTheWireTheTestHolds) {
  NicOptions Options;
  Options.TransmitBuffers = 2;
  Options.ReceiveBuffers = 2;
  Nic Card(Fw, Options);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Card.Snp();
  // Different fill bytes tell the frames apart, and 60 bytes leave room for the 14-byte header
  // that is written over the start of Second.
  std::vector<UINT8> First(60, 0xAA), Second(60, 0xBB), Third(60, 0xCC);
  const EFI_MAC_ADDRESS Peer = {{0x52, 0x54, 0, 1, 2, 3}};
  const UINT16 Arp = 0x0806;
  // A header size of 0 means the caller built the whole frame, so it must arrive byte for byte as
  // it is in First.
  ASSERT_STATUS(EFI_SUCCESS,
                Snp->Transmit(Snp, 0, First.size(), First.data(), nullptr, nullptr, nullptr));
  // A header size of 14 asks the adapter to write the Ethernet header. The null source address
  // stands for the adapter's own.
  ASSERT_STATUS(EFI_SUCCESS,
                Snp->Transmit(Snp, 14, Second.size(), Second.data(), nullptr, &Peer, &Arp));
  EXPECT_STATUS(EFI_NOT_READY,
                Snp->Transmit(Snp, 0, Third.size(), Third.data(), nullptr, nullptr, nullptr))
      << "both transmit buffers are still the adapter's";
  // The ring is still full here, yet the answers are about the arguments: a header without a
  // destination, then 10 bytes that cannot hold a 14-byte header. Arguments are therefore checked
  // before room in the ring.
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Snp->Transmit(Snp, 14, Third.size(), Third.data(), nullptr, nullptr, &Arp));
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                Snp->Transmit(Snp, 0, 10, Third.data(), nullptr, nullptr, nullptr));

  std::vector<std::vector<UINT8>> Sent = Card.TakeSentFrames();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0], First);
  // Destination, then source, then the type 0x0806 high byte first, as Ethernet sends it.
  std::vector<UINT8> Header = {0x52, 0x54, 0, 1, 2, 3, 0x00, 0x11, 0x22, 0x33, 0x44, 0xAA, 8, 6};
  EXPECT_EQ(std::vector<UINT8>(Sent[1].begin(), Sent[1].begin() + 14), Header);
  EXPECT_EQ(std::vector<UINT8>(Second.begin(), Second.begin() + 14), Header)
      << "the header is filled in the caller's buffer";
  for (VOID *Expected : {static_cast<VOID *>(First.data()), static_cast<VOID *>(Second.data()),
                         static_cast<VOID *>(nullptr)}) {
    // Starts as a non-null pointer, so the null expected in the third round must have been written
    // by GetStatus. Each call hands back one buffer, and null once none are left.
    VOID *Done = &Done;
    ASSERT_STATUS(EFI_SUCCESS, Snp->GetStatus(Snp, nullptr, &Done));
    EXPECT_EQ(Done, Expected);
  }

  std::vector<UINT8> Small(20, 1), Large(100, 2);
  EXPECT_TRUE(Card.DeliverFrame(Small));
  EXPECT_TRUE(Card.DeliverFrame(Large));
  EXPECT_FALSE(Card.DeliverFrame(Small)) << "no receive buffer left";
  std::vector<UINT8> Buffer(64);
  for (const std::vector<UINT8> *Expected : {&Small, &Large}) {
    UINTN Size = Buffer.size();
    // Small fits the 64-byte buffer at once. Large does not, so the first Receive fails, raises
    // Size to 100 and keeps the frame for the second attempt.
    if (Expected == &Large) {
      EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                    Snp->Receive(Snp, nullptr, &Size, Buffer.data(), nullptr, nullptr, nullptr));
      EXPECT_EQ(Size, Large.size());
      EXPECT_EQ(Card.PendingFrames(), 1u) << "the frame waits for a larger buffer";
      // Resizing may move the storage, so the next Receive asks for Buffer.data() again.
      Buffer.resize(Size);
    }
    UINTN HeaderSize = 0;
    UINT16 Protocol = 0;
    ASSERT_STATUS(EFI_SUCCESS, Snp->Receive(Snp, &HeaderSize, &Size, Buffer.data(), nullptr,
                                            nullptr, &Protocol));
    EXPECT_EQ(std::vector<UINT8>(Buffer.begin(), Buffer.begin() + Size), *Expected);
    EXPECT_EQ(HeaderSize, 14u);
    // The type is read from bytes 12 and 13, high byte first. The frames are filled with 1 and 2,
    // which gives 0x0101 and 0x0202.
    EXPECT_EQ(Protocol, (*Expected)[12] << 8 | (*Expected)[13]);
  }
  UINTN Size = Buffer.size();
  EXPECT_STATUS(EFI_NOT_READY,
                Snp->Receive(Snp, nullptr, &Size, Buffer.data(), nullptr, nullptr, nullptr));
}

}  // namespace
