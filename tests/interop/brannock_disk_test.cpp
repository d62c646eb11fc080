// Brannock as the firmware meets it, against a real Linux iSCSI target: the
// image is loaded into the host platform (clock following the wall clock, TCP4
// over real sockets), a port configured for Debian's tgtd is connected, and the
// test plays the firmware's SCSI disk layer through the pass-thru child the
// driver installs. Every read and write is compared with the target's backing
// file; the target drops the connection and the command still completes; the
// end of boot services resets the session; two ports run side by side until one
// is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drivers/brannock/pass_thru.h"
#include "platform/net/tcp4.h"
#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "uefi/acpi.h"
#include "uefi/device_path.h"

namespace brannock_test {
namespace {

using interop::TgtTarget;

// The tgtd target and the stored port settings share this name, and its 30 characters also set the
// length of the iSCSI device path node checked further down.
constexpr const char *kTargetName = "iqn.2024-01.test.brannock:disk";
// 16 MiB, which is 32768 blocks of 512 bytes, so the last valid LBA is 32767.
constexpr UINT64 kLunSize = 16 << 20;
constexpr UINT32 kBlock = 512;
constexpr UINT32 kIbftSignature = AcpiSignature('i', 'B', 'F', 'T');

// The seed fixes the content, so a failing case can be repeated with the same bytes; each byte is
// the low eight bits of one generator output.
std::vector<UINT8> RandomBlocks(UINT32 Blocks, UINT32 Seed) {
  std::mt19937 Generator(Seed);
  std::vector<UINT8> Data(size_t(Blocks) * kBlock);
  for (UINT8 &Byte : Data) {
    Byte = UINT8(Generator());
  }
  return Data;
}

// Reads a big-endian number of up to eight bytes, the order SCSI replies use: 00 00 7F FF gives
// 32767. A reply that is too short makes at() throw instead of reading past its end.
UINT64 Be(const std::vector<UINT8> &Bytes, size_t At, size_t Count) {
  UINT64 Value = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    Value = Value << 8 | Bytes.at(At + Index);
  }
  return Value;
}

// Little-endian, as in ACPI tables and device path nodes: the bytes 31 00 give 49.
UINT16 Le16(const std::vector<UINT8> &Bytes, size_t At) {
  return UINT16(Bytes.at(At) | Bytes.at(At + 1) << 8);
}

// The MAC addresses of the NIC structures an installed iBFT describes, in order.
std::vector<MAC> IbftMacs(const std::vector<UINT8> &Table) {
  std::vector<MAC> Macs;
  // The table header takes 48 bytes and the control structure follows it, with its own length two
  // bytes in.
  UINT16 ControlLength = Le16(Table, 50);
  // Each port has a pair of 16-bit offsets, NIC then target, beginning 10 bytes into the control
  // structure. A pair counts only if it fits whole: a length of 18 gives the pairs at 10 and 14,
  // and the next one would need 22.
  for (size_t Pair = 0; 10 + 4 * Pair + 4 <= ControlLength; Pair++) {
    // The control structure's byte 10 is byte 58 of the table; the second pair's NIC offset is at
    // 62.
    UINT16 Nic = Le16(Table, 58 + 4 * Pair);
    // A zero offset means that no structure is described, so the slot is passed over and the
    // remaining ports keep their order.
    if (Nic == 0) {
      continue;
    }
    MAC Mac;
    // NIC offsets count from the start of the table, and the MAC address lies 90 bytes into the
    // NIC structure.
    std::memcpy(Mac.data(), &Table.at(Nic + 90), Mac.size());
    Macs.push_back(Mac);
  }
  return Macs;
}

class BrannockDiskTest : public BrannockTest {
 protected:
  explicit BrannockDiskTest(platform::FirmwareOptions Options = RealTime())
      : BrannockTest(std::move(Options)) {}

  void SetUp() override {
    try {
      Target = interop::StartTargetWithDisk(kTargetName, kLunSize);
    } catch (const interop::PeerError &Error) {
      // A missing peer is a failure, never a silent skip.
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
  }

  // The base class goes first, because the sessions can only be counted as gone once the driver
  // has been taken down. Target is null if SetUp failed early, and after the end of boot services
  // the test has made its own check of the connection.
  void TearDown() override {
    BrannockTest::TearDown();
    if (Target != nullptr && !Fw.BootServicesExited()) {
      EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "the unload left a session behind";
    }
  }

  // A port with static settings for the target (Initiator: its address), connected.
  platform::Nic &StartPort(const MAC &Mac = kFirstMac, const std::string &Initiator = "127.0.0.2",
                           const std::string &Gateway = "") {
    platform::Nic &Port = AddNic(Mac);
    ISCSI_SESSION_SETTINGS Settings =
        StaticSettings(Mac, Initiator, Target->PortalAddress(), Target->Port(), kTargetName, 1);
    if (!Gateway.empty()) {
      Settings.InitiatorGateway = Ipv4(Gateway);
    }
    // The settings have to be stored before the connect, which is when the driver is started on
    // the port.
    StorePort(Port, Settings);
    // The function returns a reference, so gtest's fatal assertions cannot be used here. A failed
    // connect is recorded with the target's log and the caller goes on with the port.
    EXPECT_STATUS(EFI_SUCCESS, Connect(Port)) << Target->Log();
    return Port;
  }

  ScsiDisk DiskOf(const platform::Nic &Port, EFI_TPL CallerTpl = PASS_THRU_TPL) {
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Protocol = PassThru(Port);
    EXPECT_NE(Protocol, nullptr) << "no pass-thru child on the port";
    ISCSI_SESSION_SETTINGS Settings = StaticSettings(kFirstMac, "0.0.0.0", "0.0.0.0", 0, "", 1);
    return ScsiDisk(Protocol, LunOf(Settings), CallerTpl);
  }

  // Reads the target's file directly, without the driver or the network, which makes it an
  // independent witness for reads and writes. Blocks become bytes: LBA 100 with 8 blocks is 4096
  // bytes from offset 51200.
  std::vector<UINT8> Backing(UINT64 Lba, UINT32 Blocks) {
    return Target->ReadBacking(1, 1, Lba * kBlock, size_t(Blocks) * kBlock);
  }

  // No value means that no iBFT is installed; the stop and unload tests use that to see that the
  // table was withdrawn.
  std::optional<std::vector<UINT8>> Ibft() {
    std::optional<platform::AcpiTable> Table = Acpi.Find(kIbftSignature);
    if (!Table) {
      return std::nullopt;
    }
    return Table->Bytes;
  }

  // Stays null until SetUp has created the target, which TearDown has to allow for.
  std::unique_ptr<TgtTarget> Target;
};

// ---------------------------------------------------------------------------
// What Start leaves for the firmware
// ---------------------------------------------------------------------------

TEST_F(BrannockDiskTest, StartInstallsThePassThruChildWithThePortsDevicePath) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = StartPort(kFirstMac, "127.0.0.2", "127.0.0.254");
  ASSERT_TRUE(Started(Port));
  EFI_HANDLE Child = PassThruHandle(Port);
  ASSERT_NE(Child, nullptr);

  std::vector<interop::TgtConnection> Connections = Target->Connections(1);
  ASSERT_EQ(Connections.size(), 1u);
  EXPECT_EQ(Connections[0].Initiator, kInitiatorName);
  EXPECT_EQ(Connections[0].Address, "127.0.0.2");

  // The path is the logged-in connection's, with the port's settings in its
  // IPv4 node: no local port, a static address, the gateway and the mask.
  EFI_HANDLE Connection = nullptr;
  // Besides the child the driver keeps for itself, the port has the TCP child of the logged-in
  // session, and that is the one whose path is wanted.
  for (platform::Tcp4Child *Tcp : Port.Tcp4()->Children()) {
    if (Tcp->Handle() != DriverTcpChild(Port)) {
      Connection = Tcp->Handle();
    }
  }
  ASSERT_NE(Connection, nullptr);
  auto *ConnectionPath =
      static_cast<const UINT8 *>(Fw.Protocol(Connection, EFI_DEVICE_PATH_PROTOCOL_GUID));
  auto *ChildPath = static_cast<const UINT8 *>(Fw.Protocol(Child, EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(ConnectionPath, nullptr);
  ASSERT_NE(ChildPath, nullptr);
  ASSERT_NE(ConnectionPath, ChildPath) << "the child must carry a copy of its own";
  // The expected path is a copy of the connection's, node by node, with only the first IPv4 node
  // altered. Other nodes must therefore come through byte for byte.
  std::vector<UINT8> Expected;
  const UINT8 *Node = ConnectionPath;
  bool SeenIpv4 = false;
  for (;;) {
    // Bytes 2 and 3 of a node hold its whole length, header included, so the same number sizes the
    // copy and leads to the next node.
    UINT16 Length = UINT16(Node[2] | Node[3] << 8);
    std::vector<UINT8> Bytes(Node, Node + Length);
    if (!SeenIpv4 && Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_IPv4_DP) {
      SeenIpv4 = true;
      IPv4_DEVICE_PATH Ip;
      // The node is copied into a structure and back because nodes in a device path are packed and
      // need not be aligned.
      std::memcpy(&Ip, Bytes.data(), sizeof(Ip));
      Ip.LocalPort = 0;
      Ip.StaticIpAddress = 1;
      Ip.GatewayIpAddress = Ipv4("127.0.0.254");
      Ip.SubnetMask = Ipv4("255.0.0.0");
      std::memcpy(Bytes.data(), &Ip, sizeof(Ip));
    }
    Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
    // The end node is tested after it has been appended, so the terminator is part of the expected
    // bytes.
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      break;
    }
    Node += Length;
  }
  ASSERT_TRUE(SeenIpv4);
  // Since the expected bytes finish with the end node, a child path with additional nodes would
  // already differ there, although only this many bytes are compared.
  EXPECT_EQ(std::vector<UINT8>(ChildPath, ChildPath + Expected.size()), Expected);

  // The table for the operating system names the port.
  std::optional<std::vector<UINT8>> Table = Ibft();
  ASSERT_TRUE(Table.has_value());
  EXPECT_EQ(IbftMacs(*Table), std::vector<MAC>{kFirstMac});
}

TEST_F(BrannockDiskTest, ThePassThruShowsOneTargetWithTheBootLun) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = StartPort();
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = PassThru(Port);
  ASSERT_NE(P, nullptr);
  const UINT64 BootLun = LunOf(StaticSettings(kFirstMac, "0.0.0.0", "0.0.0.0", 0, "", 1));

  // The walks: all 0xFF starts them, target 0 with the boot LUN is the only stop.
  UINT8 TargetBytes[TARGET_MAX_BYTES];
  std::memset(TargetBytes, 0xFF, sizeof(TargetBytes));
  UINT8 *TargetId = TargetBytes;
  // An arbitrary value, to show that the 0xFF target bytes alone start the walk and that the LUN
  // is an output at that point.
  UINT64 Lun = 0x1234;
  ASSERT_STATUS(EFI_SUCCESS, P->GetNextTargetLun(P, &TargetId, &Lun));
  EXPECT_EQ(TargetBytes[0], 0);
  EXPECT_EQ(Lun, BootLun);
  // The target and LUN still hold the previous answer, so this call asks for what comes after it,
  // and the walk ends.
  EXPECT_STATUS(EFI_NOT_FOUND, P->GetNextTargetLun(P, &TargetId, &Lun));
  // Target 5 was never handed out by the walk. That is an invalid argument, to be told apart from
  // the regular end reported as not found.
  TargetBytes[0] = 5;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->GetNextTargetLun(P, &TargetId, &Lun));
  // The walk over targets alone needs its own start marker, as the buffer now holds 5.
  std::memset(TargetBytes, 0xFF, sizeof(TargetBytes));
  ASSERT_STATUS(EFI_SUCCESS, P->GetNextTarget(P, &TargetId));
  EXPECT_EQ(TargetBytes[0], 0);
  EXPECT_STATUS(EFI_NOT_FOUND, P->GetNextTarget(P, &TargetId));
  TargetBytes[0] = 1;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->GetNextTarget(P, &TargetId));

  // The node for the disk below the channel, and back.
  TargetBytes[0] = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, P->BuildDevicePath(P, TargetBytes, BootLun, &Path));
  const size_t NameLength = std::strlen(kTargetName);
  // 18 fixed bytes, the name and its terminating zero: with the 30-character name that makes 49
  // bytes, the length the node itself must state.
  std::vector<UINT8> Node(reinterpret_cast<UINT8 *>(Path),
                          reinterpret_cast<UINT8 *>(Path) + 18 + NameLength + 1);
  EXPECT_EQ(Node[0], MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Node[1], MSG_ISCSI_DP);
  EXPECT_EQ(Le16(Node, 2), 19 + NameLength);
  EXPECT_EQ(Le16(Node, 4), 0) << "TCP";
  EXPECT_EQ(Le16(Node, 6), ISCSI_LOGIN_OPTION_AUTH_NONE);
  UINT64 NodeLun;
  // The LUN sits at offset 8 in the same byte order as the value handed to the protocol, so it is
  // copied without conversion.
  std::memcpy(&NodeLun, &Node[8], sizeof(NodeLun));
  EXPECT_EQ(NodeLun, BootLun);
  EXPECT_EQ(Le16(Node, 16), 1) << "tgtd's portal group tag";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&Node[18])), kTargetName);
  // The filler differs from both expected results, so the 0 and the 0xFF below can only have been
  // written by the call.
  std::memset(TargetBytes, 0x33, sizeof(TargetBytes));
  Lun = 0;
  ASSERT_STATUS(EFI_SUCCESS, P->GetTargetLun(P, Path, &TargetId, &Lun));
  EXPECT_EQ(TargetBytes[0], 0);
  EXPECT_EQ(TargetBytes[1], 0xFF);
  EXPECT_EQ(Lun, BootLun);
  // Another target's node is not this channel's.
  reinterpret_cast<UINT8 *>(Path)[18 + NameLength - 1] ^= 1;
  // Flipping the lowest bit turned the final k of the name into j. Length, LUN and portal group
  // tag are unchanged, so only a comparison of the name can refuse the node.
  EXPECT_STATUS(EFI_UNSUPPORTED, P->GetTargetLun(P, Path, &TargetId, &Lun));
  // The path was allocated for the caller, who frees it, here after its last use.
  Bs()->FreePool(Path);
  TargetBytes[0] = 0;
  // A LUN that is not there is reported as not found when building a path, whereas PassThru below
  // calls the same LUN an invalid parameter.
  EXPECT_STATUS(EFI_NOT_FOUND, P->BuildDevicePath(P, TargetBytes, BootLun + 1, &Path));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->BuildDevicePath(P, TargetBytes, BootLun, nullptr));
  EXPECT_STATUS(EFI_UNSUPPORTED, P->ResetChannel(P));
  EXPECT_STATUS(EFI_UNSUPPORTED, P->ResetTargetLun(P, TargetBytes, BootLun));

  // Requests for another target or LUN, or without a command, never reach the wire.
  const UINT64 Transmits = Port.Tcp4()->Children().back()->Stats().Transmits;
  // Six zero bytes form a TEST UNIT READY, a proper command, so the refusals below are due to the
  // one argument that each call gets wrong.
  UINT8 Cdb[6] = {};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Cdb = Cdb;
  Packet.CdbLength = 6;
  TargetBytes[0] = 1;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->PassThru(P, TargetBytes, BootLun, &Packet, nullptr));
  // Back to the valid target, so that the next call is wrong in its LUN alone.
  TargetBytes[0] = 0;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->PassThru(P, TargetBytes, BootLun + 1, &Packet, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->PassThru(P, TargetBytes, BootLun, nullptr, nullptr));
  Packet.Cdb = nullptr;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->PassThru(P, TargetBytes, BootLun, &Packet, nullptr));
  // An unchanged transmit count shows that the refusals were decided before anything was sent, and
  // the session must also have survived them.
  EXPECT_EQ(Port.Tcp4()->Children().back()->Stats().Transmits, Transmits);
  EXPECT_EQ(Target->Connections(1).size(), 1u);
}

// ---------------------------------------------------------------------------
// The disk layer's commands
// ---------------------------------------------------------------------------

TEST_F(BrannockDiskTest, ACheckConditionIsASuccessfulCallWithSenseData) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  // This test leaves out the ClearUnitAttention call that others make first, because the unit
  // attention is what it examines.
  ScsiDisk Disk = DiskOf(StartPort());
  // tgtd ends the first command of a new session in a unit attention.
  ScsiResult First = Disk.TestUnitReady();
  ASSERT_STATUS(EFI_SUCCESS, First.Status);
  EXPECT_EQ(First.HostAdapterStatus, 0);
  EXPECT_EQ(First.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION);
  // In fixed-format sense data the ASC is byte 12 and the ASCQ byte 13, so 14 bytes must be
  // present before they are read.
  ASSERT_GE(First.Sense.size(), 14u);
  // The top bit only says whether the information field is valid, so it is masked off; 0x70 marks
  // a current error.
  EXPECT_EQ(First.Sense[0] & 0x7F, 0x70) << "fixed-format sense";
  EXPECT_EQ(First.SenseKey(), 6) << "UNIT ATTENTION";
  // ASC 0x29 with ASCQ 0x00 reports a power-on or reset, which is how a new session looks to the
  // logical unit.
  EXPECT_EQ(First.Asc(), 0x29);
  EXPECT_EQ(First.Ascq(), 0x00);

  // The condition is reported once and then cleared, so the same command now ends well and carries
  // no sense data.
  ScsiResult Next = Disk.TestUnitReady();
  ASSERT_STATUS(EFI_SUCCESS, Next.Status);
  EXPECT_EQ(Next.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  EXPECT_TRUE(Next.Sense.empty());

  // A block beyond the end is the target's to refuse, in sense data.
  ScsiResult Beyond = Disk.Read10(UINT32(kLunSize / kBlock), 1);
  // The blocks run from 0 to 32767, so LBA 32768 is the first one past the end. The call itself
  // succeeds because the target did answer; the refusal is in the target status and the sense
  // data.
  ASSERT_STATUS(EFI_SUCCESS, Beyond.Status);
  EXPECT_EQ(Beyond.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION);
  EXPECT_EQ(Beyond.SenseKey(), 5) << "ILLEGAL REQUEST";
  EXPECT_EQ(Beyond.Asc(), 0x21) << "LBA out of range";
}

TEST_F(BrannockDiskTest, InquiryAndBothCapacitiesDescribeTheLun) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  ScsiDisk Disk = DiskOf(StartPort());
  // The new session's unit attention is used up here; otherwise it could take the place of an
  // answer expected below.
  ASSERT_TRUE(Disk.ClearUnitAttention());

  ScsiResult Inquiry = Disk.Inquiry();
  ASSERT_STATUS(EFI_SUCCESS, Inquiry.Status);
  ASSERT_EQ(Inquiry.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  ASSERT_GE(Inquiry.Data.size(), 36u);
  // The low five bits are the device type and the upper three a qualifier, hence the mask.
  EXPECT_EQ(Inquiry.Data[0] & 0x1F, 0) << "a direct-access block device";

  ScsiResult Capacity10 = Disk.ReadCapacity10();
  ASSERT_STATUS(EFI_SUCCESS, Capacity10.Status);
  ASSERT_EQ(Capacity10.Data.size(), 8u);
  // The reply gives the last LBA and not the number of blocks, so 32768 blocks are reported as
  // 32767.
  EXPECT_EQ(Be(Capacity10.Data, 0, 4), kLunSize / kBlock - 1);
  EXPECT_EQ(Be(Capacity10.Data, 4, 4), kBlock);

  ScsiResult Capacity16 = Disk.ReadCapacity16();
  ASSERT_STATUS(EFI_SUCCESS, Capacity16.Status);
  ASSERT_EQ(Capacity16.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  // Only the 8-byte last LBA and the 4-byte block length after it are examined, so 12 bytes are
  // enough.
  ASSERT_GE(Capacity16.Data.size(), 12u);
  EXPECT_EQ(Be(Capacity16.Data, 0, 8), kLunSize / kBlock - 1);
  EXPECT_EQ(Be(Capacity16.Data, 8, 4), kBlock);
}

TEST_F(BrannockDiskTest, ReadsAndWritesOfEverySizeAreThoseOfTheBackingFile) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  ScsiDisk Disk = DiskOf(StartPort());
  ASSERT_TRUE(Disk.ClearUnitAttention());
  struct CASE {
    UINT64 Lba;
    UINT32 Blocks;
    bool Sixteen;  // READ/WRITE (16), else (10)
  };
  // One block to 1 MiB, at odd places, both command sizes; the last block of the LUN too.
  const CASE Cases[] = {
      {0, 1, false},      {1, 1, true},        {7, 3, false},      {333, 8, true},
      {1023, 17, false},  {4095, 127, true},   {5001, 128, false}, {8191, 129, true},
      {9999, 255, false}, {12289, 2048, true}, {3, 2048, false},   {kLunSize / kBlock - 1, 1, true},
  };
  // Each case writes different data, so a write that never happened cannot pass on what an earlier
  // case left in overlapping blocks.
  UINT32 Seed = 1;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE("LBA " + std::to_string(Case.Lba) + ", " + std::to_string(Case.Blocks) +
                 " blocks, (" + (Case.Sixteen ? "16" : "10") + ")");
    // Reading before writing also checks the results of earlier cases: 2048 blocks from LBA 3
    // reach LBA 2050 and take in what was written at 7, 333 and 1023. The casts lose nothing, as
    // the table's values fit the narrower fields of the 10-byte command.
    ScsiResult Read = Case.Sixteen ? Disk.Read16(Case.Lba, Case.Blocks)
                                   : Disk.Read10(UINT32(Case.Lba), UINT16(Case.Blocks));
    ASSERT_STATUS(EFI_SUCCESS, Read.Status);
    ASSERT_EQ(Read.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
    ASSERT_TRUE(Read.Data == Backing(Case.Lba, Case.Blocks)) << "read differs from the file";

    std::vector<UINT8> Data = RandomBlocks(Case.Blocks, Seed++);
    ScsiResult Write =
        Case.Sixteen ? Disk.Write16(Case.Lba, Data) : Disk.Write10(UINT32(Case.Lba), Data);
    ASSERT_STATUS(EFI_SUCCESS, Write.Status);
    ASSERT_EQ(Write.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
    EXPECT_EQ(Write.OutTransferLength, Data.size());
    // The file is checked before the data is read back, because a write and a read that both went
    // to the same wrong place would agree with each other.
    ASSERT_TRUE(Backing(Case.Lba, Case.Blocks) == Data) << "the file differs from what was written";
    // The 16-byte read is used in every case, so data written with the 10-byte command is also
    // fetched through the other form.
    ScsiResult Again = Disk.Read16(Case.Lba, Case.Blocks);
    ASSERT_STATUS(EFI_SUCCESS, Again.Status);
    EXPECT_TRUE(Again.Data == Data) << "read back differs from what was written";
  }
}

// ---------------------------------------------------------------------------
// Failures the session recovers from, and the end of boot services
// ---------------------------------------------------------------------------

TEST_F(BrannockDiskTest, ACommandAfterTheTargetDroppedTheConnectionRunsOnceMore) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  ScsiDisk Disk = DiskOf(StartPort());
  ASSERT_TRUE(Disk.ClearUnitAttention());
  // The second round drops a session that was itself a replacement, so recovery has to work more
  // than once.
  for (int Round = 0; Round < 2; Round++) {
    SCOPED_TRACE("drop " + std::to_string(Round + 1));
    // Taken anew in each round, since the session's identifiers change with every reinstatement
    // and the deletion needs the current ones.
    std::vector<interop::TgtConnection> Before = Target->Connections(1);
    ASSERT_EQ(Before.size(), 1u);
    Target->DeleteConnection(1, Before[0].Sid, Before[0].Cid);
    // Waiting until the target has no connection left makes sure that the next command meets a
    // dead one and does not race with the drop.
    ASSERT_TRUE(Target->WaitForConnectionCount(1, 0));

    // The command fails on the dead connection, the session is reinstated, and
    // the command runs once more on the new one: the caller sees one call that
    // completed (the new session's unit attention is the target's answer).
    ScsiResult Read = Disk.Read10(100, 8);
    ASSERT_STATUS(EFI_SUCCESS, Read.Status);
    // A unit attention takes the place of the data, so the read is issued again. The new session
    // may also answer with the data at once, and both outcomes are accepted.
    if (Read.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) {
      EXPECT_EQ(Read.SenseKey(), 6);
      Read = Disk.Read10(100, 8);
      ASSERT_STATUS(EFI_SUCCESS, Read.Status);
    }
    ASSERT_EQ(Read.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
    EXPECT_TRUE(Read.Data == Backing(100, 8));
    std::vector<interop::TgtConnection> After = Target->Connections(1);
    ASSERT_EQ(After.size(), 1u);
    EXPECT_NE(After[0].Sid, Before[0].Sid) << "a new session replaces the dropped one";
    EXPECT_EQ(After[0].Address, "127.0.0.2");
  }
}

// tgtd with its NOP probes on pings every connection each second and drops
// one that leaves two pings unanswered. Over a transfer of several seconds the
// pings meet the commands' PDUs; answered, they keep the session that logged
// in, with no reinstatement, and every read and write is the file's.
TEST_F(BrannockDiskTest, ATargetThatPingsKeepsTheSessionThroughALongTransfer) {
  // Both parameters are set before the port connects, so the session is under the ping regime from
  // its beginning.
  Target->UpdateTarget(1, "nop_interval", "1");
  Target->UpdateTarget(1, "nop_count", "2");
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  ScsiDisk Disk = DiskOf(StartPort());
  ASSERT_TRUE(Disk.ClearUnitAttention());
  std::vector<interop::TgtConnection> Before = Target->Connections(1);
  ASSERT_EQ(Before.size(), 1u);
  // 64 KiB per command. The LUN is exactly 256 such pieces, so the address wraps from 32640 to 0
  // and no transfer crosses the end.
  constexpr UINT16 Blocks = 128;
  UINT32 Lba = 0;
  UINT32 Seed = 100;
  size_t Commands = 0;
  // Six seconds leave room for several pings at one per second, more than the two unanswered ones
  // that would end the session. The time is only checked between rounds, so a write is always
  // followed by its read.
  for (auto End = std::chrono::steady_clock::now() + std::chrono::seconds(6);
       std::chrono::steady_clock::now() < End; Lba = (Lba + Blocks) % (kLunSize / kBlock)) {
    std::vector<UINT8> Data = RandomBlocks(Blocks, Seed++);
    ScsiResult Write = Disk.Write10(Lba, Data);
    ASSERT_STATUS(EFI_SUCCESS, Write.Status) << "after " << Commands << " commands";
    ASSERT_EQ(Write.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD)
        << "after " << Commands << " commands (a reinstated session reports a unit attention)";
    ScsiResult Read = Disk.Read10(Lba, Blocks);
    ASSERT_STATUS(EFI_SUCCESS, Read.Status);
    ASSERT_EQ(Read.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
    ASSERT_TRUE(Read.Data == Data) << "read back differs at LBA " << Lba;
    Commands += 2;
  }
  std::vector<interop::TgtConnection> After = Target->Connections(1);
  ASSERT_EQ(After.size(), 1u) << Target->Log();
  // A dropped and reinstated session would also count as one connection, so only the identifiers
  // can show that it is still the first.
  EXPECT_EQ(After[0].Sid, Before[0].Sid) << "the session was dropped and replaced";
  EXPECT_EQ(After[0].Cid, Before[0].Cid);
}

// ---------------------------------------------------------------------------
// The end of boot services
// ---------------------------------------------------------------------------

// UEFI fixes no order for the notifications of one group: each test runs with the
// fixture's reverse order and with shuffled ones. Beside Brannock's notification is the
// network stack's own, which stops the adapter, so that in some orders Brannock's finds
// the network already gone.
struct EXIT_ORDER {
  const char *Name;
  platform::FirmwareOptions::GROUP_ORDER Order;
  UINT32 Seed;
};

class BrannockExitTest : public BrannockDiskTest, public ::testing::WithParamInterface<EXIT_ORDER> {
 protected:
  BrannockExitTest() : BrannockDiskTest(Ordered(GetParam())) {}

  static platform::FirmwareOptions Ordered(const EXIT_ORDER &Order) {
    platform::FirmwareOptions Options = RealTime();
    Options.GroupOrder = Order.Order;
    Options.GroupShuffleSeed = Order.Seed;
    return Options;
  }

  // The network stack's notification: the adapter shuts down and stops. It notes whether
  // Brannock's connection was still configured then, for the failure messages.
  void StopsTheAdapterAtTheEnd(platform::Nic &Port) {
    Stopped.Port = &Port;
    ASSERT_STATUS(EFI_SUCCESS,
                  Fw.BootServices()->CreateEventEx(
                      EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                      [](EFI_EVENT, VOID *Context) {
                        auto *Network = static_cast<NETWORK *>(Context);
                        EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Network->Port->Snp();
                        for (const platform::Tcp4Child *Child : Network->Port->Tcp4()->Children()) {
                          Network->First |= Child->Configured();
                        }
                        (void)Snp->Shutdown(Snp);
                        (void)Snp->Stop(Snp);
                      },
                      &Stopped, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &Network));
  }
  std::string Order() const {
    return Stopped.First ? "the network stopped before Brannock's notification"
                         : "Brannock's notification ran first";
  }

  struct NETWORK {
    platform::Nic *Port = nullptr;
    bool First = false;
  } Stopped;
  EFI_EVENT Network = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    Orders, BrannockExitTest,
    ::testing::Values(EXIT_ORDER{"Reverse", platform::FirmwareOptions::GROUP_ORDER::Reverse, 1},
                      EXIT_ORDER{"Shuffled1", platform::FirmwareOptions::GROUP_ORDER::Shuffled, 1},
                      EXIT_ORDER{"Shuffled2", platform::FirmwareOptions::GROUP_ORDER::Shuffled, 2},
                      EXIT_ORDER{"Shuffled3", platform::FirmwareOptions::GROUP_ORDER::Shuffled, 3},
                      EXIT_ORDER{"Shuffled4", platform::FirmwareOptions::GROUP_ORDER::Shuffled, 4}),
    [](const ::testing::TestParamInfo<EXIT_ORDER> &Info) { return Info.param.Name; });

TEST_P(BrannockExitTest, TheEndOfBootServicesResetsTheSessionAndLeavesTheTable) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = StartPort();
  StopsTheAdapterAtTheEnd(Port);
  ASSERT_EQ(Target->Connections(1).size(), 1u);
  ASSERT_STATUS(EFI_SUCCESS, Fw.ExitBootServices());
  SCOPED_TRACE(Order());
  EXPECT_EQ(FaultText(), "");
  EXPECT_TRUE(Target->WaitForConnectionCount(1, 0, std::chrono::seconds(5)))
      << "the target still sees the connection";
  std::optional<std::vector<UINT8>> Table = Ibft();
  ASSERT_TRUE(Table.has_value()) << "the table is the operating system's now";
  EXPECT_EQ(IbftMacs(*Table), std::vector<MAC>{kFirstMac});
}

// Another listener of the group allocates, so the loader's ExitBootServices fails and boot
// services go on: the session Brannock ended stays ended (no command, no new login), and
// the driver's stop still releases all of it.
TEST_P(BrannockExitTest, AnExitBootServicesThatFailsLeavesTheSessionEndedForTheStop) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = StartPort();
  ScsiDisk Disk = DiskOf(Port);
  ASSERT_TRUE(Disk.ClearUnitAttention());
  StopsTheAdapterAtTheEnd(Port);
  ASSERT_EQ(Target->Connections(1).size(), 1u);
  EFI_EVENT Allocating = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.BootServices()->CreateEventEx(
                    EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                    [](EFI_EVENT, VOID *) {
                      void *Buffer = nullptr;
                      EFI_BOOT_SERVICES *Bs = platform::Firmware::Current()->BootServices();
                      if (Bs->AllocatePool(EfiBootServicesData, 16, &Buffer) == EFI_SUCCESS) {
                        Bs->FreePool(Buffer);
                      }
                    },
                    nullptr, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &Allocating));
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Fw.BootServices()->ExitBootServices(Fw.FirmwareImage(), Fw.Memory().MapKey()));
  SCOPED_TRACE(Order());
  EXPECT_TRUE(Target->WaitForConnectionCount(1, 0, std::chrono::seconds(5)))
      << "the target still sees the connection";
  // Only the other listener broke the rules.
  for (const std::string &Fault : Fw.Faults()) {
    EXPECT_NE(Fault.find("by platform/test in an exit-boot-services notification"),
              std::string::npos)
        << Fault;
  }
  Fw.ClearFaults();

  // Raising the TPL is a boot service too: the command comes from TPL_APPLICATION.
  EXPECT_STATUS(EFI_DEVICE_ERROR, DiskOf(Port, TPL_APPLICATION).TestUnitReady().Status);
  EXPECT_EQ(Target->Connections(1).size(), 0u) << "the ended session logged in again";
  EXPECT_EQ(FaultText(), "") << "PassThru of an ended session used boot services";

  // A loader that goes on anyway breaks the rules itself; what matters is that the
  // driver's stop finds everything to release.
  EXPECT_STATUS(EFI_SUCCESS, UnloadDriver());
  EXPECT_EQ(Leaks(), "");
  Fw.ClearFaults();
}

// ---------------------------------------------------------------------------
// Several ports, stopping and unloading
// ---------------------------------------------------------------------------

TEST_F(BrannockDiskTest, TwoPortsRunSideBySideUntilOneIsStopped) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  // The two ports use different source addresses, which is how the target's connection list can
  // tell them apart after one has stopped.
  platform::Nic &First = StartPort(kFirstMac, "127.0.0.2");
  platform::Nic &Second = StartPort(kSecondMac, "127.0.0.4");
  ASSERT_EQ(Target->Connections(1).size(), 2u);
  std::optional<std::vector<UINT8>> Table = Ibft();
  ASSERT_TRUE(Table.has_value());
  EXPECT_EQ(IbftMacs(*Table), (std::vector<MAC>{kFirstMac, kSecondMac}));
  ScsiDisk FirstDisk = DiskOf(First);
  ScsiDisk SecondDisk = DiskOf(Second);
  // Every session gets its own unit attention, so clearing it on one port does nothing for the
  // other.
  ASSERT_TRUE(FirstDisk.ClearUnitAttention());
  ASSERT_TRUE(SecondDisk.ClearUnitAttention());
  std::vector<UINT8> Data = RandomBlocks(4, 77);
  ASSERT_STATUS(EFI_SUCCESS, FirstDisk.Write10(40, Data).Status);
  ScsiResult Seen = SecondDisk.Read10(40, 4);
  ASSERT_STATUS(EFI_SUCCESS, Seen.Status);
  EXPECT_TRUE(Seen.Data == Data) << "both ports reach the same LUN";

  // FirstDisk works through the pass-thru child of the port being stopped, so it must not be used
  // from here on.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(First));
  EXPECT_FALSE(Started(First));
  EXPECT_TRUE(First.Tcp4()->Children().empty());
  // The target notices a closed connection with some delay, so the count is awaited before the
  // list is indexed.
  ASSERT_TRUE(Target->WaitForConnectionCount(1, 1));
  EXPECT_EQ(Target->Connections(1)[0].Address, "127.0.0.4");
  Table = Ibft();
  ASSERT_TRUE(Table.has_value());
  // The table has been rewritten for the remaining port, which now comes first in it.
  EXPECT_EQ(IbftMacs(*Table), std::vector<MAC>{kSecondMac});
  // Reading the same blocks again shows that the stop did not disturb the other port's session.
  ScsiResult After = SecondDisk.Read10(40, 4);
  ASSERT_STATUS(EFI_SUCCESS, After.Status);
  EXPECT_TRUE(After.Data == Data);

  // The last Stop takes the table away.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Second));
  EXPECT_FALSE(Ibft().has_value());
  EXPECT_EQ(PassThruHandleCount(), 0u);
  EXPECT_TRUE(Target->WaitForConnectionCount(1, 0));
  EXPECT_EQ(Leaks(), "");
}

// tgtd offers what it is told for each digest: "None,CRC32C" picks None from
// a target that allows it (its default), CRC32C from one that requires it,
// and then every PDU both ways carries header and data digests, which the
// target checks (it drops a connection whose digests fail).
TEST_F(BrannockDiskTest, DigestsAreUsedWhereTheTargetRequiresThem) {
  for (bool Required : {false, true}) {
    SCOPED_TRACE(Required ? "required" : "allowed none");
    std::string Digest = Required ? "CRC32C" : "None";
    Target->UpdateTarget(1, "HeaderDigest", Digest);
    Target->UpdateTarget(1, "DataDigest", Digest);
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    platform::Nic &Port = StartPort();
    ScsiDisk Disk = DiskOf(Port);
    ASSERT_TRUE(Disk.ClearUnitAttention());
    std::vector<interop::TgtConnection> Connections = Target->Connections(1);
    ASSERT_EQ(Connections.size(), 1u);
    // A READ goes as its header alone, or with the header digest behind it.
    ASSERT_STATUS(EFI_SUCCESS, Disk.Read10(0, 1).Status);
    const platform::Tcp4Child *Child = nullptr;
    for (const platform::Tcp4Child *Candidate : Port.Tcp4()->Children()) {
      if (Candidate->Stats().Transmits != 0) {
        Child = Candidate;
      }
    }
    ASSERT_NE(Child, nullptr);
    EXPECT_EQ(Child->Stats().LastTransmitFragments, Required ? 2u : 1u);
    UINT32 Seed = 40;
    for (UINT16 Blocks : {1, 3, 129, 2048}) {
      SCOPED_TRACE(std::to_string(Blocks) + " blocks");
      std::vector<UINT8> Data = RandomBlocks(Blocks, Seed++);
      ScsiResult Write = Disk.Write10(77, Data);
      ASSERT_STATUS(EFI_SUCCESS, Write.Status);
      ASSERT_EQ(Write.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
      ASSERT_TRUE(Backing(77, Blocks) == Data) << "the file differs from what was written";
      ScsiResult Read = Disk.Read10(77, Blocks);
      ASSERT_STATUS(EFI_SUCCESS, Read.Status);
      ASSERT_EQ(Read.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
      EXPECT_TRUE(Read.Data == Data) << "read back differs from what was written";
    }
    std::vector<interop::TgtConnection> After = Target->Connections(1);
    ASSERT_EQ(After.size(), 1u);
    EXPECT_EQ(After[0].Sid, Connections[0].Sid) << "the session was dropped and replaced";
    ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
    EXPECT_TRUE(Target->WaitForConnectionCount(1, 0)) << "the logout left the session";
  }
}

TEST_F(BrannockDiskTest, UnloadLogsEveryPortOut) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  StartPort(kFirstMac, "127.0.0.2");
  StartPort(kSecondMac, "127.0.0.4");
  ASSERT_EQ(Target->Connections(1).size(), 2u);
  // Neither port is disconnected beforehand, so the unload has to stop both, end their sessions
  // and withdraw the table by itself.
  ASSERT_STATUS(EFI_SUCCESS, UnloadDriver());
  EXPECT_TRUE(Target->WaitForConnectionCount(1, 0));
  EXPECT_FALSE(Ibft().has_value());
  EXPECT_EQ(PassThruHandleCount(), 0u);
  EXPECT_EQ(Leaks(), "");
}

// ---------------------------------------------------------------------------
// Redirection
// ---------------------------------------------------------------------------

TEST_F(BrannockDiskTest, ARedirectionIsFollowedOnceAndOnlyOnce) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  interop::TgtOptions Options;
  Options.PortalAddress = interop::kSecondTargetAddress;
  TgtTarget Front(Options);
  // The target name is the same on both portals, because the initiator carries on with the name it
  // was configured with after being redirected.
  Front.CreateTarget(1, kTargetName);
  Front.AddLun(1, 1, 1 << 20);
  Front.BindInitiatorAddress(1);

  // The front portal sends the initiator to the disk's.
  Front.SetRedirect(1, Target->PortalAddress(), Target->Port());
  // StartPort would point the port at the disk's portal, so the port is set up by hand with the
  // front portal instead.
  platform::Nic &Port = AddNic(kFirstMac);
  StorePort(Port, StaticSettings(kFirstMac, "127.0.0.2", Front.PortalAddress(), Front.Port(),
                                 kTargetName, 1));
  // Start is called directly so that the driver's own status can be compared, which matters for
  // the second call below.
  ASSERT_STATUS(EFI_SUCCESS, Binding()->Start(Binding(), Port.Handle(), nullptr))
      << Front.Log() << Target->Log();
  // The front portal only answers the login with the other address; the session exists at the
  // disk's portal alone.
  EXPECT_EQ(Front.Connections(1).size(), 0u);
  ASSERT_EQ(Target->Connections(1).size(), 1u);
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  // The first session has to be gone before the second attempt, or the zero counts below could
  // fail because of it.
  ASSERT_TRUE(Target->WaitForConnectionCount(1, 0));

  // A second redirection from there is not followed: Start gives up, and the
  // port stays started for the user to look at.
  Target->SetRedirect(1, Front.PortalAddress(), Front.Port());
  // The two portals now point at each other: the port goes from the front portal to the disk's, is
  // sent back, and stops there. Without the limit it would go round endlessly.
  EXPECT_STATUS(EFI_MEDIA_CHANGED, Binding()->Start(Binding(), Port.Handle(), nullptr));
  EXPECT_TRUE(Started(Port));
  // A started port without a pass-thru child is one that has no logged-in session to offer to the
  // firmware.
  EXPECT_EQ(PassThru(Port), nullptr);
  EXPECT_EQ(Front.Connections(1).size(), 0u);
  EXPECT_EQ(Target->Connections(1).size(), 0u);
  Target->ClearRedirect(1);
}

// ---------------------------------------------------------------------------
// Names of a logged-in port
// ---------------------------------------------------------------------------

TEST_F(BrannockDiskTest, ThePassThruChildIsNamedAfterItsPort) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver("brannocknames"));
  // The second MAC is used so that the ending BB in the expected name must come from this port and
  // not from the default one.
  platform::Nic &Port = StartPort(kSecondMac);
  auto *Name2 = Fw.Protocol<EFI_COMPONENT_NAME2_PROTOCOL>(Image);
  ASSERT_NE(Name2, nullptr);
  CHAR16 *Text = nullptr;
  // The name is asked for with a pair of handles, the driver's TCP child as the controller and the
  // pass-thru handle as its child.
  ASSERT_STATUS(EFI_SUCCESS, Name2->GetControllerName(Name2, DriverTcpChild(Port),
                                                      PassThruHandle(Port), "en", &Text));
  EXPECT_EQ(platform::Utf8(Text), "iSCSI IPv4 (MacString=00-11-22-33-44-BB)");
}

}  // namespace
}  // namespace brannock_test
