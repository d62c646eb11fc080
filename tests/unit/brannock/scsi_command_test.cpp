// SCSI commands against a scripted target, with the host platform around the
// driver code (timer events on its virtual clock, allocation failures, the
// leak report): how write data is split into immediate, unsolicited and
// solicited Data-Out, Data-In placed by its offset, the status in Data-In or in
// a SCSI Response, residuals and sense data, the PDUs and numbers a command
// refuses, the limit on each PDU awaited, and that a failed command leaves its
// request packet as the caller gave it and nothing allocated. Target PDUs are
// laid out here by their RFC 3720 offsets, independently of the driver's
// header records.
#include "drivers/brannock/scsi_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "tests/unit/brannock/scripted_transport.h"
#include "tests/unit/support/crc32c_reference.h"
#include "tests/unit/support/platform_fixture.h"

// Feeds RunScsiCommand a queue of target PDUs and checks what it sends, writes and leaves behind.
// TARGET builds those PDUs with running sequence numbers, Script turns them into bytes for the
// transport, REQUEST owns the packet and its buffers, and ParseSent turns the bytes sent back into
// PDUs. The session, the connection and the transport are shared by all rows of a table, so each
// row that runs a command first calls Restart and then sets the negotiated limits it needs. Most
// rows finish by checking that no task, timer or allocation remains.
const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr uint32_t FirstStatSN = 0x2000;
// LUN 5 as the SCSI bus driver holds it: its first two bytes are the address.
constexpr UINT64 BootLun = 0x0500;
// The LUN field expected on the wire. It is BootLun byte for byte as a little-endian machine
// stores it, 0x0500 giving 00 05, so the driver has to copy the value and not swap it.
const uint8_t BootLunBytes[8] = {0x00, 0x05, 0, 0, 0, 0, 0, 0};
UINT8 TargetZero[TARGET_MAX_BYTES] = {};

// Guard bytes after every caller buffer, and what they and untouched bytes hold.
constexpr size_t GUARD = 16;
constexpr uint8_t FILL = 0x5A;
// Differs from the statuses the target sends in these tests (0, 1 and 2), so a status field the
// command did not write can be told from one it set to good.
constexpr uint8_t UNTOUCHED_STATUS = 0xEE;

constexpr uint64_t SECOND = 1000000000;  // ns, the platform clock's unit

// Reads big-endian, the order of PDU header fields. The upper bytes are widened to uint32_t before
// the shift: promoted to a mere int, a first byte of 0x80 or more shifted by 24 would run into the
// sign bit.
uint32_t Load32(const uint8_t *At) {
  return (uint32_t)At[0] << 24 | (uint32_t)At[1] << 16 | (uint32_t)At[2] << 8 | At[3];
}
// The inverse of Load32: 0x12345678 is stored as 12 34 56 78, whatever the byte order of the host.
void Store32(uint8_t *At, uint32_t Value) {
  At[0] = (uint8_t)(Value >> 24);
  At[1] = (uint8_t)(Value >> 16);
  At[2] = (uint8_t)(Value >> 8);
  At[3] = (uint8_t)Value;
}

// A digest goes on the wire least significant byte first.
std::vector<uint8_t> DigestBytes(const uint8_t *Bytes, size_t Length) {
  uint32_t Crc = Crc32cReference(Bytes, Length);
  return {(uint8_t)Crc, (uint8_t)(Crc >> 8), (uint8_t)(Crc >> 16), (uint8_t)(Crc >> 24)};
}

// Which digests the PDUs of a case carry, each way.
struct DIGESTS {
  bool Header = false;
  bool Data = false;
};

// The bytes a target reads out of its disk at an offset, and the write data.
uint8_t ReadPattern(size_t Offset) {
  // Offset * 13 alone repeats every 256 bytes. The added Offset >> 8 shifts each block by one, so
  // offset 0 holds 7 and offset 256 holds 8, and data placed one block off does not compare equal.
  return (uint8_t)(Offset * 13 + 7 + (Offset >> 8));
}
uint8_t WritePattern(size_t Offset) {
  // Uses other factors than ReadPattern, so write data does not pass for read data. The Offset >>
  // 9 term tells neighbouring blocks of 512 bytes apart: offset 0 holds 3, offset 512 holds 4.
  return (uint8_t)(Offset * 7 + 3 + (Offset >> 9));
}

// ---------------------------------------------------------------------------
// The target's side
// ---------------------------------------------------------------------------

// A target PDU by its RFC 3720 offsets. The pad is 0xEE so that a pad taken
// for data shows.
struct TARGET_PDU {
  uint8_t Opcode = 0;
  // F alone, which the SCSI Response, R2T and NOP-In built below keep. DataIn replaces it, because
  // a Data-In in the middle of a sequence must not carry F.
  uint8_t Flags = 0x80;
  uint8_t Byte2 = 0;  // Response of a SCSI Response
  uint8_t Byte3 = 0;  // SCSI status
  // The tag of the first command after Restart, which sets InitiatorTaskTag to 1. A PDU for a
  // later command needs this changed.
  uint32_t Itt = 1;
  // The reserved tag: in a NOP-In it means that no answer is wanted. R2T and Ping put a real tag
  // here.
  uint32_t Ttt = 0xFFFFFFFF;
  uint32_t StatSN = 0;
  // Command 1 has been taken and 2 is expected next. Together with MaxCmdSN 33 this moves the
  // window one up from the 32 that the fixture starts with, as a target does that has finished one
  // command.
  uint32_t ExpCmdSN = 2;
  uint32_t MaxCmdSN = 33;
  uint32_t Word36 = 0;  // DataSN, R2TSN
  uint32_t Word40 = 0;  // Buffer Offset; Bidirectional Read Residual Count
  uint32_t Word44 = 0;  // Residual Count; Desired Data Transfer Length
  std::array<uint8_t, 8> Lun{};
  std::string Data;

  std::vector<uint8_t> Bytes(DIGESTS Digests = {}) const {
    std::vector<uint8_t> Out(48, 0);
    Out[0] = Opcode;
    Out[1] = Flags;
    Out[2] = Byte2;
    Out[3] = Byte3;
    Out[5] = (uint8_t)(Data.size() >> 16);
    Out[6] = (uint8_t)(Data.size() >> 8);
    Out[7] = (uint8_t)Data.size();
    std::copy(Lun.begin(), Lun.end(), Out.begin() + 8);
    Store32(&Out[16], Itt);
    Store32(&Out[20], Ttt);
    Store32(&Out[24], StatSN);
    Store32(&Out[28], ExpCmdSN);
    Store32(&Out[32], MaxCmdSN);
    Store32(&Out[36], Word36);
    Store32(&Out[40], Word40);
    Store32(&Out[44], Word44);
    if (Digests.Header) {
      std::vector<uint8_t> Digest = DigestBytes(Out.data(), 48);
      Out.insert(Out.end(), Digest.begin(), Digest.end());
    }
    size_t SegmentStart = Out.size();
    Out.insert(Out.end(), Data.begin(), Data.end());
    Out.insert(Out.end(), (4 - Data.size() % 4) % 4, 0xEE);
    if (Digests.Data && !Data.empty()) {
      std::vector<uint8_t> Digest = DigestBytes(&Out[SegmentStart], Out.size() - SegmentStart);
      Out.insert(Out.end(), Digest.begin(), Digest.end());
    }
    return Out;
  }
};

constexpr uint8_t DATA_IN = 0x25, R2T = 0x31, SCSI_RESPONSE = 0x21, NOP_IN = 0x20;
// O and U qualify the residual in Word44, which belongs to the write in a bidirectional command
// and otherwise to the one direction there is. BIDI_O and BIDI_U qualify the read residual in
// Word40.
constexpr uint8_t F = 0x80, S = 0x01, O = 0x04, U = 0x02, BIDI_O = 0x10, BIDI_U = 0x08;

std::string ReadData(uint32_t Offset, uint32_t Length) {
  std::string Data(Length, '\0');
  for (uint32_t Index = 0; Index < Length; Index++) {
    // The byte depends on its place in the whole transfer, not in this segment, so a segment
    // stored at the wrong offset shows. The sum is made in size_t because the case at 0xFFFFFF00
    // with 0x200 bytes would wrap in 32 bits.
    Data[Index] = (char)ReadPattern((size_t)Offset + Index);
  }
  return Data;
}

// SenseLength and the sense bytes (0x70 and then a count).
std::string SenseSegment(size_t Length, size_t Extra = 0) {
  // The length is two big-endian bytes and counts the sense bytes alone, not Extra:
  // SenseSegment(252, 300) is 2 + 252 + 300 = 554 bytes that start with 00 FC. The brace list
  // keeps a leading zero byte, which a C string would end at.
  std::string Segment = {(char)(Length >> 8), (char)Length};
  for (size_t Index = 0; Index < Length; Index++) {
    Segment += (char)(Index == 0 ? 0x70 : Index);
  }
  return Segment + std::string(Extra, 'R');
}

// A well-behaved target's PDUs for the first command of the session: it keeps
// StatSN and the DataSN/R2TSN sequence right, so that a case only spells out
// where its target departs from them.
struct TARGET {
  uint32_t StatSN = FirstStatSN;  // the next one it gives
  // One counter serves both, since no case here mixes Data-In and R2T in one command. It steps
  // when a PDU is built, so PDUs have to be built in the order they are sent; a braced list does
  // that, as its elements are evaluated from left to right.
  uint32_t DataSN = 0;            // the next DataSN or R2TSN
  uint32_t Itt = 1;

  TARGET_PDU DataIn(uint32_t Offset, uint32_t Length, uint8_t Flags = 0) {
    TARGET_PDU Pdu;
    Pdu.Opcode = DATA_IN;
    Pdu.Flags = Flags;
    Pdu.Itt = Itt;
    Pdu.Word36 = DataSN++;
    Pdu.Word40 = Offset;
    Pdu.Data = ReadData(Offset, Length);
    // Only a Data-In with S carries a status and so uses up a StatSN. Without S the field stays 0
    // and the counter stands still, leaving the number for the PDU that does bring the status.
    if ((Flags & S) != 0) {
      Pdu.StatSN = StatSN++;
    }
    return Pdu;
  }
  TARGET_PDU R2T(uint32_t Offset, uint32_t Length, uint32_t Tag) {
    TARGET_PDU Pdu;
    // Inside this struct R2T names the method, so the opcode constant has to be reached through
    // the enclosing scope.
    Pdu.Opcode = ::R2T;
    Pdu.Itt = Itt;
    Pdu.Ttt = Tag;
    Pdu.StatSN = StatSN;  // carried, not taken
    // An R2T uses up a sequence number even when its Length is 0, which the case of the empty R2T
    // relies on.
    Pdu.Word36 = DataSN++;
    Pdu.Word40 = Offset;
    Pdu.Word44 = Length;
    return Pdu;
  }
  // Byte2 stays 0, meaning that the target completed the command, so Status counts. Each call
  // takes a StatSN, which is why two calls on one TARGET can answer two commands in a row.
  TARGET_PDU Response(uint8_t Status = 0, const std::string &Segment = "") {
    TARGET_PDU Pdu;
    Pdu.Opcode = SCSI_RESPONSE;
    Pdu.Byte3 = Status;
    Pdu.Itt = Itt;
    Pdu.StatSN = StatSN++;
    Pdu.Data = Segment;
    return Pdu;
  }
  // With both tags reserved this NOP-In is unsolicited and wants no answer. It carries the next
  // StatSN without taking it, so it can stand anywhere in a script and leave the numbers of later
  // PDUs as they are.
  TARGET_PDU NopIn() {
    TARGET_PDU Pdu;
    Pdu.Opcode = NOP_IN;
    Pdu.Itt = 0xFFFFFFFF;
    Pdu.StatSN = StatSN;
    return Pdu;
  }
  // A ping: a NOP-In that asks for a NOP-Out with its tag, on a LUN of its own.
  TARGET_PDU Ping(uint32_t Tag, const std::string &Data) {
    TARGET_PDU Pdu = NopIn();
    Pdu.Ttt = Tag;
    Pdu.Lun = PingLun;
    Pdu.Data = Data;
    return Pdu;
  }
  // Unlike the LUN of the command in its second and its last byte, so an answer that carries the
  // command's LUN, or only the first part of this one, fails the comparison.
  static constexpr std::array<uint8_t, 8> PingLun = {0x00, 0x09, 0, 0, 0, 0, 0, 0x42};
};

using SCRIPT = std::function<std::vector<TARGET_PDU>(TARGET &)>;

// ---------------------------------------------------------------------------
// The initiator's side
// ---------------------------------------------------------------------------

// One PDU the initiator sent.
struct SENT_PDU {
  std::vector<uint8_t> Header;
  std::vector<uint8_t> Ahs;
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Pad;
  // Empty when the digest was not in use.
  std::vector<uint8_t> HeaderDigest;
  std::vector<uint8_t> DataDigest;

  // Drops the top two bits. The immediate flag 0x40 is one of them, so a NOP-Out sent as 0x40
  // counts as opcode 0x00.
  uint8_t Opcode() const { return Header[0] & 0x3F; }
  uint8_t Flags() const { return Header[1]; }
  uint32_t Word(size_t Offset) const { return Load32(&Header[Offset]); }
  std::vector<uint8_t> Lun() const { return {Header.begin() + 8, Header.begin() + 16}; }
};

// The PDUs in everything sent, however the sends cut them.
std::vector<SENT_PDU> ParseSent(const std::vector<std::vector<uint8_t>> &Packets,
                                DIGESTS Digests = {}) {
  std::vector<uint8_t> Stream;
  for (const std::vector<uint8_t> &Packet : Packets) {
    Stream.insert(Stream.end(), Packet.begin(), Packet.end());
  }
  std::vector<SENT_PDU> Pdus;
  size_t At = 0;
  while (At < Stream.size()) {
    if (Stream.size() - At < 48) {
      ADD_FAILURE() << "a header cut short at byte " << At;
      break;
    }
    SENT_PDU Pdu;
    Pdu.Header.assign(Stream.begin() + At, Stream.begin() + At + 48);
    size_t AhsLength = Stream[At + 4] * 4u;
    size_t Length = (size_t)Stream[At + 5] << 16 | (size_t)Stream[At + 6] << 8 | Stream[At + 7];
    size_t Pad = (4 - Length % 4) % 4;
    size_t HeaderDigest = Digests.Header ? 4 : 0;
    size_t DataDigest = Digests.Data && Length != 0 ? 4 : 0;
    size_t Whole = 48 + AhsLength + HeaderDigest + Length + Pad + DataDigest;
    if (Stream.size() - At < Whole) {
      ADD_FAILURE() << "a PDU cut short at byte " << At;
      break;
    }
    auto Start = Stream.begin() + At + 48;
    Pdu.Ahs.assign(Start, Start + AhsLength);
    Start += AhsLength;
    Pdu.HeaderDigest.assign(Start, Start + HeaderDigest);
    Start += HeaderDigest;
    Pdu.Data.assign(Start, Start + Length);
    Pdu.Pad.assign(Start + Length, Start + Length + Pad);
    Pdu.DataDigest.assign(Start + Length + Pad, Start + Length + Pad + DataDigest);
    Pdus.push_back(std::move(Pdu));
    At += Whole;
  }
  return Pdus;
}

// A request packet with its buffers, each followed by guard bytes. Not copied:
// the packet points into it.
struct REQUEST {
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  std::vector<uint8_t> In;
  std::vector<uint8_t> Out;
  std::vector<uint8_t> Sense;
  uint8_t Cdb[32] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};  // READ (10)

  // The buffers are allocated with their guard, but the packet is told the lengths without it, so
  // any byte stored past the reported length lands in the guard. The write pattern runs on through
  // its guard instead of using FILL.
  REQUEST(uint8_t Direction, uint32_t ReadLength, uint32_t WriteLength, uint8_t SenseRoom = 18)
      : In(ReadLength + GUARD, FILL), Out(WriteLength + GUARD), Sense(SenseRoom + GUARD, FILL) {
    for (size_t Index = 0; Index < Out.size(); Index++) {
      Out[Index] = WritePattern(Index);
    }
    // A bidirectional request gets the write opcode too. The data direction is told to the driver
    // by DataDirection, not by the CDB.
    if (Direction != EFI_EXT_SCSI_DATA_DIRECTION_READ) {
      Cdb[0] = 0x2A;  // WRITE (10)
    }
    Packet.Timeout = 0;
    Packet.InDataBuffer = In.data();
    Packet.OutDataBuffer = Out.data();
    Packet.SenseData = Sense.data();
    Packet.Cdb = Cdb;
    // The two lengths go both ways: the size of the buffer on the way in, the bytes moved on the
    // way out. SenseDataLength below works alike, with the room offered going in and the bytes
    // stored coming out.
    Packet.InTransferLength = ReadLength;
    Packet.OutTransferLength = WriteLength;
    Packet.CdbLength = 10;
    Packet.DataDirection = Direction;
    Packet.HostAdapterStatus = UNTOUCHED_STATUS;
    Packet.TargetStatus = UNTOUCHED_STATUS;
    Packet.SenseDataLength = SenseRoom;
  }
  REQUEST(const REQUEST &) = delete;
  REQUEST &operator=(const REQUEST &) = delete;
};

// The output fields of a packet, for comparing before and after.
std::string OutputsOf(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET &Packet) {
  // Covers the five fields a command may write. As text, a mismatch prints the fields by name,
  // which comparing the raw structures would not do.
  return "In " + std::to_string(Packet.InTransferLength) + ", Out " +
         std::to_string(Packet.OutTransferLength) + ", adapter " +
         std::to_string(Packet.HostAdapterStatus) + ", target " +
         std::to_string(Packet.TargetStatus) + ", sense " + std::to_string(Packet.SenseDataLength);
}

class ScsiCommandTest : public PlatformFixture {
 protected:
  ScsiCommandTest() {
    std::memset(Session.get(), 0, sizeof(ISCSI_SESSION_CONTEXT));
    SessionInit(Session.get(), FALSE);
    Session->State = ISCSI_SESSION_LOGGED_IN;
    Session->ExpCmdSN = 1;
    Session->MaxCmdSN = 32;
    Connection.Signature = ISCSI_CONNECTION_SIGNATURE;
    Connection.MaxRecvDataSegmentLength = 8192;
    Connection.ExpStatSN = FirstStatSN;
    EXPECT_STATUS(EFI_SUCCESS, gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr,
                                                &Connection.TimeoutEvent));
    SessionAddConnection(Session.get(), &Connection);
    Peer.OnPause = [this](UINT64 Nanoseconds) { Fw.Clock().Advance(Nanoseconds); };
  }
  ~ScsiCommandTest() override { gBS->CloseEvent(Connection.TimeoutEvent); }
  void TearDown() override {
    TransmitAreaRelease();
    PlatformFixture::TearDown();
  }

  EFI_STATUS Run(REQUEST &Request) {
    return RunScsiCommand(Session.get(), TargetZero, BootLun, &Request.Packet);
  }
  void Script(const std::vector<TARGET_PDU> &Pdus) {
    for (const TARGET_PDU &Pdu : Pdus) {
      Peer.Push(Pdu.Bytes(Digests));
    }
  }
  std::vector<SENT_PDU> Sent() const { return ParseSent(Peer.Sent, Digests); }

  // Digests as a login that agreed on them leaves the connection: in use
  // from full feature phase on.
  void UseDigests(DIGESTS Use) {
    Digests = Use;
    Connection.CurrentStage = ISCSI_STAGE_FULL_FEATURE;
    Connection.HeaderDigest = Use.Header ? ISCSI_DIGEST_CRC32C : ISCSI_DIGEST_NONE;
    Connection.DataDigest = Use.Data ? ISCSI_DIGEST_CRC32C : ISCSI_DIGEST_NONE;
  }
  DIGESTS Digests;

  // What every command leaves, whatever its outcome: no task, no timer, no
  // allocation but the connection's transmit area, which it keeps for the
  // next command (and gives back here).
  void ExpectNothingLeft(const std::string &Case) {
    EXPECT_TRUE(ListIsEmpty(&Session->Tasks)) << Case;
    EXPECT_EQ(Fw.Clock().NextTimer(), std::nullopt) << Case << ": a timer left armed";
    TransmitAreaRelease();
    EXPECT_EQ(NewAllocations(), "") << Case;
  }
  void TransmitAreaRelease() {
    if (Connection.TransmitArea != nullptr) {
      gBS->FreePool(Connection.TransmitArea);
      Connection.TransmitArea = nullptr;
      Connection.TransmitAreaSize = 0;
    }
  }

  // Back to a session that has run nothing, for tables that run many commands.
  void Restart() {
    Peer.Incoming.clear();
    // Pauses are placed by the count of bytes before them, so they mean nothing once those bytes
    // are dropped.
    Peer.Pauses.clear();
    Peer.Sent.clear();
    Peer.SendStatus = EFI_SUCCESS;
    // The callback of an earlier row may refer to that row's local variables, so it must be gone
    // before the next command sends.
    Peer.OnSend = nullptr;
    Session->CmdSN = 1;
    Session->InitiatorTaskTag = 1;
    Session->ExpCmdSN = 1;
    Session->MaxCmdSN = 32;
    Connection.ExpStatSN = FirstStatSN;
  }

  std::unique_ptr<ISCSI_SESSION_CONTEXT> Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
  ISCSI_CONNECTION_CONTEXT Connection = {};
  ScriptedTransport Peer;
};

// ---------------------------------------------------------------------------
// The SCSI Command PDU
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, CommandHeaderCarriesTheRequest) {
  struct CASE {
    const char *Name;
    uint8_t Direction;
    uint8_t CdbLength;
    uint32_t ReadLength;
    uint32_t WriteLength;
    uint8_t Flags;
    uint32_t ExpectedLength;
    std::vector<uint8_t> Ahs;  // CDB bytes from 16 on are 0x80 + their index
  };
  std::vector<uint8_t> Cdb32Ahs = {0x00, 0x11, 0x01, 0x00};
  for (int Index = 16; Index < 32; Index++) {
    Cdb32Ahs.push_back((uint8_t)(0x80 + Index));
  }
  std::vector<uint8_t> BidiAhs = {0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00};
  std::vector<uint8_t> BidiCdb32Ahs = BidiAhs;
  BidiCdb32Ahs.insert(BidiCdb32Ahs.end(), Cdb32Ahs.begin(), Cdb32Ahs.end());
  const CASE Cases[] = {
      {"6-byte read", EFI_EXT_SCSI_DATA_DIRECTION_READ, 6, 512, 0, 0xC1, 512, {}},
      // No write data goes with a read, whatever OutTransferLength says.
      {"read with a stale write length",
       EFI_EXT_SCSI_DATA_DIRECTION_READ,
       10,
       4096,
       4096,
       0xC1,
       4096,
       {}},
      {"write, all of it immediate", EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 10, 0, 512, 0xA1, 512, {}},
      // R and W mark data that flows: a direction without bytes sets neither,
      // and a bidirectional request with one side empty goes as the other.
      {"read of no data", EFI_EXT_SCSI_DATA_DIRECTION_READ, 6, 0, 0, 0x81, 0, {}},
      {"read of no data, stale write length",
       EFI_EXT_SCSI_DATA_DIRECTION_READ,
       6,
       0,
       512,
       0x81,
       0,
       {}},
      {"write of no data", EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 10, 0, 0, 0x81, 0, {}},
      {"write of no data, stale read length",
       EFI_EXT_SCSI_DATA_DIRECTION_WRITE,
       10,
       512,
       0,
       0x81,
       0,
       {}},
      {"bidirectional, no data", EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, 10, 0, 0, 0x81, 0, {}},
      {"bidirectional, read data only",
       EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL,
       10,
       4096,
       0,
       0xC1,
       4096,
       {}},
      {"bidirectional, write data only",
       EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL,
       10,
       0,
       512,
       0xA1,
       512,
       {}},
      {"16-byte CDB, no AHS", EFI_EXT_SCSI_DATA_DIRECTION_READ, 16, 512, 0, 0xC1, 512, {}},
      {"17-byte CDB",
       EFI_EXT_SCSI_DATA_DIRECTION_READ,
       17,
       512,
       0,
       0xC1,
       512,
       {0x00, 0x02, 0x01, 0x00, 0x90, 0x00, 0x00, 0x00}},
      {"32-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_READ, 32, 512, 0, 0xC1, 512, Cdb32Ahs},
      {"bidirectional", EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, 10, 4096, 512, 0xE1, 512,
       BidiAhs},
      {"bidirectional, 32-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, 32, 4096, 512, 0xE1,
       512, BidiCdb32Ahs},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    REQUEST Request(Case.Direction, Case.ReadLength, Case.WriteLength);
    for (int Index = 0; Index < 32; Index++) {
      Request.Cdb[Index] = (uint8_t)(0x80 + Index);
    }
    Request.Packet.CdbLength = Case.CdbLength;
    Connection.ExpStatSN = 0x4567;
    Session->CmdSN = 0x1234;
    Session->MaxCmdSN = 0x2000;
    Session->InitiatorTaskTag = 0x77;
    SCSI_TASK Task;
    ASSERT_STATUS(EFI_SUCCESS, TaskCreate(&Connection, &Task));
    PDU_BATCH Batch;
    UINT32 Immediate = 0;
    ASSERT_STATUS(EFI_SUCCESS,
                  ScsiCommandPduBuild(&Batch, &Request.Packet, BootLun, &Task, &Immediate));
    Peer.Sent.clear();
    ASSERT_STATUS(EFI_SUCCESS, PduBatchSend(&Batch));
    TaskDestroy(&Task);

    std::vector<SENT_PDU> Pdus = ParseSent(Peer.Sent);
    ASSERT_EQ(Pdus.size(), 1u);
    const SENT_PDU &Command = Pdus[0];
    EXPECT_EQ(Command.Header[0], 0x01);
    EXPECT_EQ(Command.Flags(), Case.Flags);
    EXPECT_EQ(Command.Ahs, Case.Ahs);
    EXPECT_EQ(Command.Lun(), std::vector<uint8_t>(BootLunBytes, BootLunBytes + 8));
    EXPECT_EQ(Command.Word(16), 0x77u);
    EXPECT_EQ(Command.Word(20), Case.ExpectedLength);
    EXPECT_EQ(Command.Word(24), 0x1234u);
    EXPECT_EQ(Command.Word(28), 0x4567u);
    std::vector<uint8_t> CdbField(16, 0);
    for (int Index = 0; Index < std::min<int>(Case.CdbLength, 16); Index++) {
      CdbField[Index] = (uint8_t)(0x80 + Index);
    }
    EXPECT_EQ(std::vector<uint8_t>(Command.Header.begin() + 32, Command.Header.end()), CdbField);
    EXPECT_EQ(Immediate, Case.Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? 0 : Case.WriteLength);
    EXPECT_EQ(Command.Data,
              std::vector<uint8_t>(Request.Out.begin(), Request.Out.begin() + Immediate));
    EXPECT_EQ(Session->CmdSN, 0x1235u);
    EXPECT_EQ(Session->InitiatorTaskTag, 0x78u);
  }
  ExpectNothingLeft("after the builds");
}

// ---------------------------------------------------------------------------
// Write data: immediate, unsolicited and solicited
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, WriteDataIsSplitAsNegotiated) {
  struct ASK {
    uint32_t Offset;
    uint32_t Length;
  };
  struct CASE {
    const char *Name;
    uint32_t Length;
    bool ImmediateData;
    bool InitialR2T;
    uint32_t FirstBurst;
    uint32_t SegmentLimit;  // the target's MaxRecvDataSegmentLength
    std::vector<ASK> R2Ts;
    uint32_t Immediate;
    // Whether the command PDU carries F, which says that no unsolicited Data-Out follows it. It is
    // true when an R2T must come first and also when the immediate data has used up the first
    // burst.
    bool Final;
    // Without InitialR2T this is the smaller of Length and FirstBurst, less the immediate part:
    // 65536 - 8192 = 57344.
    uint32_t Unsolicited;
    // Each sequence is cut by itself, its last PDU possibly short: 57344 / 8192 gives 7, 134464 /
    // 8192 gives 17 after rounding up, and 5000 bytes in segments of 999 give 6 with 5 bytes in
    // the last.
    size_t DataOutPdus;
  };
  const CASE Cases[] = {
      {"immediate, then only on R2T",
       65536,
       true,
       true,
       65536,
       8192,
       {{8192, 32768}, {40960, 24576}},
       8192,
       true,
       0,
       7},
      {"immediate, then unsolicited up to the first burst",
       65536,
       true,
       false,
       65536,
       8192,
       {},
       8192,
       false,
       57344,
       7},
      {"unsolicited up to the first burst, the rest on R2T",
       200000,
       true,
       false,
       65536,
       8192,
       {{65536, 134464}},
       8192,
       false,
       57344,
       7 + 17},
      {"no immediate data: all of it unsolicited",
       16384,
       false,
       false,
       65536,
       8192,
       {},
       0,
       false,
       16384,
       2},
      {"no immediate data: all of it on R2T",
       16384,
       false,
       true,
       65536,
       8192,
       {{0, 16384}},
       0,
       true,
       0,
       2},
      {"everything immediate, odd length", 1001, true, false, 65536, 8192, {}, 1001, true, 0, 0},
      {"immediate data fills the first burst",
       100000,
       true,
       false,
       4096,
       65536,
       {{4096, 95904}},
       4096,
       true,
       0,
       2},
      {"R2Ts out of order",
       32768,
       false,
       true,
       65536,
       8192,
       {{16384, 16384}, {0, 16384}},
       0,
       true,
       0,
       4},
      {"segments that need a pad", 5000, false, false, 65536, 999, {}, 0, false, 5000, 6},
      {"more PDUs than one transmit holds",
       65536,
       false,
       false,
       65536,
       512,
       {},
       0,
       false,
       65536,
       128},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Session->ImmediateData = Case.ImmediateData ? TRUE : FALSE;
    Session->InitialR2T = Case.InitialR2T ? TRUE : FALSE;
    Session->FirstBurstLength = Case.FirstBurst;
    Connection.MaxRecvDataSegmentLength = Case.SegmentLimit;
    TARGET Target;
    std::vector<TARGET_PDU> Pdus;
    // Every R2T gets a tag of its own, 0x1000 and up, so each Data-Out can be tied to the R2T it
    // answers. All of them are queued before the command starts, together with the final response.
    for (size_t Index = 0; Index < Case.R2Ts.size(); Index++) {
      Pdus.push_back(
          Target.R2T(Case.R2Ts[Index].Offset, Case.R2Ts[Index].Length, 0x1000 + (uint32_t)Index));
    }
    Pdus.push_back(Target.Response());
    Script(Pdus);

    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, Case.Length);
    // A copy from before the run, so that a driver that changes the caller's write data is
    // noticed.
    std::vector<uint8_t> Written = Request.Out;
    ASSERT_STATUS(EFI_SUCCESS, Run(Request));
    EXPECT_EQ(Request.Packet.OutTransferLength, Case.Length);
    EXPECT_EQ(Request.Packet.TargetStatus, 0);
    EXPECT_EQ(Request.Out, Written) << "write data is only read";

    std::vector<SENT_PDU> Sent = this->Sent();
    ASSERT_FALSE(Sent.empty());
    const SENT_PDU &Command = Sent[0];
    // 0x21 is the write bit with the simple task attribute; F is added when no unsolicited data
    // follows.
    EXPECT_EQ(Command.Flags(), 0x21 | (Case.Final ? 0x80 : 0));
    EXPECT_EQ(Command.Word(20), Case.Length);
    // Fatal, because the comparison after it walks the write buffer by the length that was sent.
    ASSERT_EQ(Command.Data.size(), Case.Immediate);
    EXPECT_TRUE(std::equal(Command.Data.begin(), Command.Data.end(), Request.Out.begin()));
    EXPECT_EQ(Command.Pad, std::vector<uint8_t>(Command.Pad.size(), 0));

    // The sequences expected, in order: unsolicited data, then one per R2T.
    struct SEQUENCE {
      uint32_t Tag;
      uint32_t Offset;
      uint32_t Length;
    };
    std::vector<SEQUENCE> Sequences;
    if (Case.Unsolicited != 0) {
      // Unsolicited data goes on where the immediate data ended and carries the reserved transfer
      // tag, as no R2T asked for it.
      Sequences.push_back({0xFFFFFFFF, Case.Immediate, Case.Unsolicited});
    }
    for (size_t Index = 0; Index < Case.R2Ts.size(); Index++) {
      Sequences.push_back(
          {0x1000 + (uint32_t)Index, Case.R2Ts[Index].Offset, Case.R2Ts[Index].Length});
    }
    // Index 0 is the command itself, so the Data-Out PDUs start at 1.
    size_t Next = 1;
    for (const SEQUENCE &Sequence : Sequences) {
      uint32_t Offset = Sequence.Offset;
      uint32_t Left = Sequence.Length;
      // DataSN starts again at 0 in each sequence, while the offset goes on from where the
      // sequence says. 5000 bytes in segments of 999 run from DataSN 0 at offset 0 to DataSN 5 at
      // offset 4995.
      for (uint32_t DataSN = 0; Left > 0; DataSN++) {
        SCOPED_TRACE("tag " + std::to_string(Sequence.Tag) + ", DataSN " + std::to_string(DataSN));
        ASSERT_LT(Next, Sent.size());
        const SENT_PDU &DataOut = Sent[Next++];
        uint32_t Length = std::min(Left, Case.SegmentLimit);
        EXPECT_EQ(DataOut.Opcode(), 0x05);
        // F marks the last PDU of its sequence, not of the whole write, so a write with two R2Ts
        // has two PDUs with F.
        EXPECT_EQ(DataOut.Flags(), Length == Left ? 0x80 : 0x00);
        // The LUN is filled in for data that answers an R2T and is zero for unsolicited data.
        EXPECT_EQ(DataOut.Lun(), Sequence.Tag == 0xFFFFFFFF
                                     ? std::vector<uint8_t>(8, 0)
                                     : std::vector<uint8_t>(BootLunBytes, BootLunBytes + 8));
        EXPECT_EQ(DataOut.Word(16), 1u);
        EXPECT_EQ(DataOut.Word(20), Sequence.Tag);
        // Still the first number, even after several R2Ts: an R2T shows a StatSN but does not use
        // it up.
        EXPECT_EQ(DataOut.Word(28), FirstStatSN);
        EXPECT_EQ(DataOut.Word(36), DataSN);
        EXPECT_EQ(DataOut.Word(40), Offset);
        ASSERT_EQ(DataOut.Data.size(), Length);
        EXPECT_TRUE(
            std::equal(DataOut.Data.begin(), DataOut.Data.end(), Request.Out.begin() + Offset));
        EXPECT_EQ(DataOut.Pad, std::vector<uint8_t>(DataOut.Pad.size(), 0));
        Offset += Length;
        Left -= Length;
      }
    }
    // The loop above checks the PDUs it expects; this catches Data-Out sent after them.
    EXPECT_EQ(Next, Sent.size()) << "PDUs beyond the sequences";
    EXPECT_EQ(Sent.size() - 1, Case.DataOutPdus);
    ExpectNothingLeft(Case.Name);
  }
}

// ---------------------------------------------------------------------------
// Read data and the status
// ---------------------------------------------------------------------------

struct READ_CASE {
  const char *Name;
  uint32_t Length;
  SCRIPT Script;
  // Success and EFI_BAD_BUFFER_SIZE both mean that the status arrived and the packet was filled
  // in. With any other status the two fields after this one are not compared.
  EFI_STATUS Status;
  uint32_t InTransferLength;  // reported when the status arrived
  uint8_t TargetStatus;
  // Ranges of the read buffer that must hold the target's data; every other
  // byte, the guard included, must be as it was.
  std::vector<std::pair<uint32_t, uint32_t>> Placed;
  // Shows where the command stopped reading: 0 when the script was used up, 48 when one whole PDU
  // stays behind.
  size_t Unread;  // bytes the command must leave in the stream
};

TEST_F(ScsiCommandTest, ReadsByTheTargetsPdus) {
  TARGET_PDU Sentinel = TARGET().NopIn();
  const READ_CASE Cases[] = {
      {"Data-In, then a SCSI Response",
       3072,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 1024), T.DataIn(1024, 1024), T.DataIn(2048, 1024, F), T.Response()};
       },
       EFI_SUCCESS,
       3072,
       0,
       {{0, 3072}},
       0},
      {"the status in the last Data-In, no SCSI Response",
       4096,
       [&](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 2048), T.DataIn(2048, 2048, F | S), Sentinel};
       },
       EFI_SUCCESS,
       4096,
       0,
       {{0, 4096}},
       48},
      {"one megabyte in 64 KiB Data-In",
       1048576,
       [](TARGET &T) {
         std::vector<TARGET_PDU> Pdus;
         for (uint32_t Offset = 0; Offset < 1048576; Offset += 65536) {
           Pdus.push_back(T.DataIn(Offset, 65536, Offset + 65536 == 1048576 ? F | S : 0));
         }
         return Pdus;
       },
       EFI_SUCCESS,
       1048576,
       0,
       {{0, 1048576}},
       0},
      {"Data-In placed by its offset, odd lengths",
       4099,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 2049), T.DataIn(2049, 2050, F | S)};
       },
       EFI_SUCCESS,
       4099,
       0,
       {{0, 4099}},
       0},
      // GOOD without an underflow, but the data stopped short: the caller is
      // told how much came, not the length it asked for.
      {"Data-In that ends short of the read, then a SCSI Response",
       8192,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 4096, F), T.Response()};
       },
       EFI_SUCCESS,
       4096,
       0,
       {{0, 4096}},
       0},
      {"Data-In that ends short of the read, the status in it",
       8192,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.DataIn(0, 2048, F | S)}; },
       EFI_SUCCESS,
       2048,
       0,
       {{0, 2048}},
       0},
      {"a status with no Data-In at all",
       8192,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.Response()}; },
       EFI_SUCCESS,
       0,
       0,
       {},
       0},
      // A repeated PDU is read past, unwritten and untaken, and the command
      // goes on with the PDUs that follow it.
      {"a DataSN repeated",
       2048,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU First = T.DataIn(0, 1024);
         TARGET_PDU Again = First;
         Again.Data = std::string(1024, 'X');
         return {First, Again, T.DataIn(1024, 1024, F | S)};
       },
       EFI_SUCCESS,
       2048,
       0,
       {{0, 2048}},
       0},
      {"a StatSN already seen in a SCSI Response",
       1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Data = T.DataIn(0, 1024, F);
         T.StatSN--;
         TARGET_PDU Stale = T.Response(0x02, SenseSegment(18));
         return {Data, Stale, T.Response()};
       },
       EFI_SUCCESS,
       1024,
       0,
       {{0, 1024}},
       0},
      {"underflow in the status Data-In",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Last = T.DataIn(0, 3072, F | S | U);
         Last.Word44 = 1024;
         return {Last};
       },
       EFI_SUCCESS,
       3072,
       0,
       {{0, 3072}},
       0},
      {"overflow in the status Data-In",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Last = T.DataIn(0, 4096, F | S | O);
         Last.Word44 = 100;
         return {Last};
       },
       EFI_BAD_BUFFER_SIZE,
       4196,
       0,
       {{0, 4096}},
       0},
      {"a status other than good in the Data-In",
       512,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Last = T.DataIn(0, 0, F | S | U);
         Last.Byte3 = 0x02;
         Last.Word44 = 512;
         return {Last};
       },
       EFI_SUCCESS,
       0,
       0x02,
       {},
       0},
      {"SCSI Response with underflow 512 on 4096 bytes",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Response = T.Response();
         Response.Flags |= U;
         Response.Word44 = 512;
         return {T.DataIn(0, 3584, F), Response};
       },
       EFI_SUCCESS,
       3584,
       0,
       {{0, 3584}},
       0},
      {"SCSI Response with overflow",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Response = T.Response();
         Response.Flags |= O;
         Response.Word44 = 4096;
         return {T.DataIn(0, 4096, F), Response};
       },
       EFI_BAD_BUFFER_SIZE,
       8192,
       0,
       {{0, 4096}},
       0},
      {"an overflow past 4 GiB stops at the largest length",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Response = T.Response();
         Response.Flags |= O;
         Response.Word44 = 0xFFFFFFF0;
         return {Response};
       },
       EFI_BAD_BUFFER_SIZE,
       0xFFFFFFFF,
       0,
       {},
       0},
      {"NOP-Ins and vendor PDUs in between are read past",
       2048,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Ping = T.NopIn();
         Ping.Data = std::string(1501, 'p');
         Ping.MaxCmdSN = 40;
         TARGET_PDU Vendor;
         Vendor.Opcode = 0x3C;
         Vendor.Data = std::string(5, 'v');
         TARGET_PDU Vendor2 = Vendor;
         Vendor2.Opcode = 0x3E;
         Vendor2.Data = "";
         return {Ping, T.DataIn(0, 1024), Vendor, T.DataIn(1024, 1024, F), Vendor2, T.Response()};
       },
       EFI_SUCCESS,
       2048,
       0,
       {{0, 2048}},
       0},
      {"a reply NOP-In takes its StatSN",
       1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Reply = T.NopIn();
         Reply.Itt = 0x99;
         T.StatSN++;
         return {Reply, T.DataIn(0, 1024, F | S)};
       },
       EFI_SUCCESS,
       1024,
       0,
       {{0, 1024}},
       0},

      // Refused.
      {"Data-In past the end of the buffer",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 2048), T.DataIn(2048, 2049, F | S)};
       },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {{0, 2048}},
       2049 + 3},  // refused before its data is read
      // Only in-order Data-In is agreed at login: one that leaves a gap is
      // refused before it lands.
      {"Data-In out of order",
       4099,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(2049, 2050), T.DataIn(0, 2049, F | S)};
       },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       2050 + 2 + 48 + 2049 + 3},
      {"Data-In that leaves the start of the read unwritten",
       8192,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.DataIn(4096, 4096, F | S)}; },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       4096},
      {"Data-In over data already placed",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 2048), T.DataIn(1024, 2048), T.DataIn(3072, 1024, F | S)};
       },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {{0, 2048}},
       2048 + 48 + 1024},
      {"Data-In with an offset that wraps in 32 bits",
       4096,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.DataIn(0xFFFFFF00, 0x200, F | S)}; },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       0x200},
      {"status without F",
       1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.DataIn(0, 1024, S)}; },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {{0, 1024}},
       0},
      {"overflow and underflow together",
       1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.DataIn(0, 1024, F | S | O | U)}; },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {{0, 1024}},
       0},
      {"an underflow larger than the read",
       1024,
       [](TARGET &T) -> std::
                         vector<TARGET_PDU> {
                           TARGET_PDU Last = T.DataIn(0, 0, F | S | U);
                           Last.Word44 = 1025;
                           return {Last};
                         },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       0},
      // Refused before a byte of its data reaches the caller's buffer: a
      // command's buffer is no place for another command's data.
      {"Data-In of another task",
       1024,
       [](TARGET &T) -> std::
                         vector<TARGET_PDU> {
                           TARGET_PDU Other = T.DataIn(0, 1024, F | S);
                           Other.Itt = 2;
                           return {Other};
                         },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       1024},
      {"a DataSN gap",
       2048,
       [](TARGET &T) -> std::
                         vector<TARGET_PDU> {
                           T.DataSN++;
                           return {T.DataIn(0, 1024)};
                         },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       1024},
      {"a StatSN gap in the status Data-In",
       1024,
       [](TARGET &T) -> std::
                         vector<TARGET_PDU> {
                           T.StatSN++;
                           return {T.DataIn(0, 1024, F | S)};
                         },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {{0, 1024}},
       0},
      {"SCSI Response of another task",
       1024,
       [](TARGET &T) -> std::
                         vector<TARGET_PDU> {
                           TARGET_PDU Response = T.Response();
                           Response.Itt = 0xFFFFFFFF;
                           return {Response};
                         },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       0},
      {"an R2T for a read",
       1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.R2T(0, 512, 0x10)}; },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       0},
      {"an unsolicited NOP-In with a StatSN of its own",
       1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Ping = T.NopIn();
         Ping.StatSN++;
         return {Ping};
       },
       EFI_PROTOCOL_ERROR,
       0,
       0,
       {},
       0},
  };
  for (const READ_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    TARGET Target;
    Script(Case.Script(Target));
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, Case.Length, 0);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
    EXPECT_STATUS(Case.Status, Run(Request));
    if (Case.Status == EFI_SUCCESS || Case.Status == EFI_BAD_BUFFER_SIZE) {
      EXPECT_EQ(Request.Packet.InTransferLength, Case.InTransferLength);
      EXPECT_EQ(Request.Packet.HostAdapterStatus, 0);
      EXPECT_EQ(Request.Packet.TargetStatus, Case.TargetStatus);
      EXPECT_EQ(Request.Packet.SenseDataLength, 0) << "no sense data came";
    } else {
      EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before)) << "a failure reports nothing";
    }
    std::vector<uint8_t> Expected(Case.Length + GUARD, FILL);
    for (auto [From, To] : Case.Placed) {
      for (uint32_t Offset = From; Offset < To; Offset++) {
        Expected[Offset] = ReadPattern(Offset);
      }
    }
    EXPECT_TRUE(Request.In == Expected) << "the read buffer holds other bytes";
    EXPECT_EQ(Peer.Incoming.size(), Case.Unread);
    std::vector<SENT_PDU> Sent = this->Sent();
    EXPECT_EQ(Sent.size(), 1u) << "a read sends its command and nothing else";
    ExpectNothingLeft(Case.Name);
  }
}

// A cut PDU: the peer closes the connection after part of a Data-In.
TEST_F(ScsiCommandTest, PeerThatClosesMidPduEndsTheCommand) {
  TARGET Target;
  // Built once and pushed in every round. That works because Restart sets the expected StatSN and
  // the tag back to those these bytes carry.
  std::vector<uint8_t> Bytes = Target.DataIn(0, 1024, F | S).Bytes();
  // Nothing at all, inside the header, exactly after the header, and 452 bytes into the data.
  for (size_t Cut : {size_t(0), size_t(30), size_t(48), size_t(500)}) {
    SCOPED_TRACE(Cut);
    Restart();
    Peer.Push(Bytes.data(), Cut);
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 1024, 0);
    // The transport's default EndStatus, which has to come back from RunScsiCommand unchanged.
    EXPECT_STATUS(EFI_CONNECTION_FIN, Run(Request));
    EXPECT_EQ(Request.Packet.InTransferLength, 1024u);
    ExpectNothingLeft("cut after " + std::to_string(Cut));
  }
}

TEST_F(ScsiCommandTest, PdusACommandDoesNotTake) {
  struct CASE {
    uint8_t Opcode;
    bool WithData;
  };
  const CASE Cases[] = {
      {0x22, false}, {0x23, false}, {0x23, true},  {0x24, true},
      {0x26, false}, {0x26, true},  {0x32, false}, {0x32, true},
      {0x3F, false}, {0x3F, true},  {0x01, false}, {0x05, true},
      {0x31, true},  {0x27, false}, {0x3B, false}, {0x21 | 0x40, false} /* flag bit only */,
  };
  for (const CASE &Case : Cases) {
    std::string Name =
        "opcode " + std::to_string(Case.Opcode) + (Case.WithData ? " with data" : "");
    SCOPED_TRACE(Name);
    Restart();
    TARGET Target;
    TARGET_PDU Pdu = Target.Response();
    // Everything else stays that of a valid response, with the right tag and StatSN, so the opcode
    // is the one thing the command can object to.
    Pdu.Opcode = Case.Opcode;
    if (Case.WithData) {
      Pdu.Data = "abcdef";
    }
    Script({Pdu});
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 512, 0);
    // The bit 0x40 is not part of the opcode, so this PDU is read as a normal SCSI Response and
    // completes the command.
    EFI_STATUS Expected = Case.Opcode == (0x21 | 0x40) ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
    EXPECT_STATUS(Expected, Run(Request));
    ExpectNothingLeft(Name);
  }
}

// ---------------------------------------------------------------------------
// SCSI Response: target failure, residuals of every direction, sense data
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, ResponsesSetTheOutputs) {
  struct CASE {
    const char *Name;
    uint8_t Direction;
    uint8_t Response;
    uint8_t Status;
    uint8_t Flags;
    uint32_t BidiResidual;
    uint32_t Residual;
    std::string Segment;
    uint8_t SenseRoom;
    EFI_STATUS Expected;
    uint32_t In;  // InTransferLength and OutTransferLength reported, from 4096 each
    uint32_t Out;
    uint8_t SenseDataLength;
  };
  constexpr uint8_t RD = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  constexpr uint8_t WR = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
  constexpr uint8_t BI = EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL;
  const CASE Cases[] = {
      {"target failure", RD, 1, 0, 0, 0, 0, "", 18, EFI_SUCCESS, 4096, 4096, 0},
      {"target failure with residual flags", RD, 1, 2, U, 0, 100, SenseSegment(18), 18, EFI_SUCCESS,
       4096, 4096, 0},
      {"good", WR, 0, 0, 0, 0, 0, "", 18, EFI_SUCCESS, 4096, 4096, 0},
      {"write underflow", WR, 0, 0, U, 0, 1000, "", 18, EFI_SUCCESS, 4096, 3096, 0},
      {"write overflow", WR, 0, 0, O, 0, 1000, "", 18, EFI_BAD_BUFFER_SIZE, 4096, 5096, 0},
      {"bidirectional read underflow", BI, 0, 0, BIDI_U, 100, 0, "", 18, EFI_SUCCESS, 3996, 4096,
       0},
      {"bidirectional read overflow", BI, 0, 0, BIDI_O, 100, 0, "", 18, EFI_BAD_BUFFER_SIZE, 4196,
       4096, 0},
      {"bidirectional write underflow", BI, 0, 0, U, 0, 96, "", 18, EFI_SUCCESS, 4096, 4000, 0},
      {"bidirectional, both underflow", BI, 0, 0, U | BIDI_U, 10, 20, "", 18, EFI_SUCCESS, 4086,
       4076, 0},
      {"bidirectional overflow and underflow", BI, 0, 0, O | BIDI_U, 10, 20, "", 18,
       EFI_BAD_BUFFER_SIZE, 4086, 4116, 0},
      {"o and u together", BI, 0, 0, BIDI_O | BIDI_U, 1, 1, "", 18, EFI_PROTOCOL_ERROR, 0, 0, 0},
      {"O and U together", WR, 0, 0, O | U, 1, 1, "", 18, EFI_PROTOCOL_ERROR, 0, 0, 0},
      {"write underflow beyond the write", WR, 0, 0, U, 0, 4097, "", 18, EFI_PROTOCOL_ERROR, 0, 0,
       0},
      // Sense data.
      {"96 bytes of sense into 18", RD, 0, 2, 0, 0, 0, SenseSegment(96), 18, EFI_SUCCESS, 4096,
       4096, 18},
      {"18 bytes of sense into 252", RD, 0, 2, 0, 0, 0, SenseSegment(18), 252, EFI_SUCCESS, 4096,
       4096, 18},
      {"252 bytes of sense and response data after them", RD, 0, 2, 0, 0, 0, SenseSegment(252, 300),
       255, EFI_SUCCESS, 4096, 4096, 252},
      {"sense with an underflow", RD, 0, 2, U, 0, 4096, SenseSegment(32), 18, EFI_SUCCESS, 0, 4096,
       18},
      {"sense with an overflow", RD, 0, 2, O, 0, 1, SenseSegment(32), 18, EFI_BAD_BUFFER_SIZE, 4097,
       4096, 18},
      {"a sense length of 0", RD, 0, 2, 0, 0, 0, SenseSegment(0), 18, EFI_SUCCESS, 4096, 4096, 0},
      {"no room for sense", RD, 0, 2, 0, 0, 0, SenseSegment(18), 0, EFI_SUCCESS, 4096, 4096, 0},
      {"a segment of one byte", RD, 0, 2, 0, 0, 0, std::string(1, '\0'), 18, EFI_PROTOCOL_ERROR, 0,
       0, 0},
      {"a sense length beyond the segment", RD, 0, 2, 0, 0, 0, SenseSegment(18).substr(0, 19), 18,
       EFI_PROTOCOL_ERROR, 0, 0, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Session->InitialR2T = TRUE;  // no unsolicited data
    Session->ImmediateData = FALSE;
    TARGET Target;
    TARGET_PDU Response = Target.Response(Case.Status, Case.Segment);
    Response.Byte2 = Case.Response;
    Response.Flags |= Case.Flags;
    Response.Word40 = Case.BidiResidual;
    Response.Word44 = Case.Residual;
    // The read data comes whole; what the response says about it is the case.
    std::vector<TARGET_PDU> Pdus;
    if (Case.Direction != WR) {
      Pdus.push_back(Target.DataIn(0, 4096, F));
    }
    Pdus.push_back(Response);
    Pdus.push_back(Target.NopIn());
    Script(Pdus);
    REQUEST Request(Case.Direction, 4096, 4096, Case.SenseRoom);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
    EXPECT_STATUS(Case.Expected, Run(Request));
    if (Case.Expected == EFI_SUCCESS || Case.Expected == EFI_BAD_BUFFER_SIZE) {
      EXPECT_EQ(Request.Packet.HostAdapterStatus, Case.Response);
      EXPECT_EQ(Request.Packet.TargetStatus, Case.Response == 0 ? Case.Status : UNTOUCHED_STATUS);
      EXPECT_EQ(Request.Packet.InTransferLength, Case.In);
      EXPECT_EQ(Request.Packet.OutTransferLength, Case.Out);
      EXPECT_EQ(Request.Packet.SenseDataLength, Case.SenseDataLength);
    } else {
      EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));
    }
    std::vector<uint8_t> Sense(Case.SenseRoom + GUARD, FILL);
    for (size_t Index = 0; Index < Case.SenseDataLength; Index++) {
      Sense[Index] = (uint8_t)Case.Segment[2 + Index];
    }
    EXPECT_EQ(Request.Sense, Sense) << "sense bytes, and nothing after them";
    EXPECT_EQ(Peer.Incoming.size(), 48u) << "the whole segment and its pad were read";
    ExpectNothingLeft(Case.Name);
  }
  // A null sense buffer takes nothing, whatever its length says.
  Restart();
  TARGET Target;
  Script({Target.Response(2, SenseSegment(18))});
  REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 512, 0);
  Request.Packet.SenseData = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Run(Request));
  EXPECT_EQ(Request.Packet.SenseDataLength, 0);
  EXPECT_EQ(Request.Packet.TargetStatus, 2);
}

// A bidirectional request with one side empty goes as the other direction:
// the target's residual counts against the side that flows.
TEST_F(ScsiCommandTest, ResidualOfAOneSidedBidirectionalRequestCountsAgainstItsData) {
  struct CASE {
    const char *Name;
    uint32_t ReadLength;
    uint32_t WriteLength;
    uint32_t In;
    uint32_t Out;
  };
  const CASE Cases[] = {
      {"read data only", 4096, 0, 3096, 0},
      {"write data only", 0, 4096, 0, 3096},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Session->InitialR2T = TRUE;
    Session->ImmediateData = FALSE;
    TARGET Target;
    TARGET_PDU Response = Target.Response();
    Response.Flags |= U;
    Response.Word44 = 1000;
    // The read data that came, before the status that accounts for the rest.
    if (Case.In != 0) {
      Script({Target.DataIn(0, Case.In, F)});
    }
    Script({Response});
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, Case.ReadLength, Case.WriteLength);
    EXPECT_STATUS(EFI_SUCCESS, Run(Request));
    EXPECT_EQ(Request.Packet.InTransferLength, Case.In);
    EXPECT_EQ(Request.Packet.OutTransferLength, Case.Out);
    ExpectNothingLeft(Case.Name);
  }
}

// ---------------------------------------------------------------------------
// R2Ts refused
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, R2TsOutsideTheWriteOrTheBurstAreRefused) {
  struct CASE {
    const char *Name;
    std::function<std::vector<TARGET_PDU>(TARGET &)> Script;
    EFI_STATUS Status;
    size_t DataOutPdus;
  };
  const CASE Cases[] = {
      {"more than MaxBurstLength",
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.R2T(0, 8193, 1)}; }, EFI_PROTOCOL_ERROR,
       0},
      {"exactly MaxBurstLength",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.R2T(0, 8192, 1), T.R2T(8192, 8192, 2), T.Response()};
       },
       EFI_SUCCESS, 4},
      {"past the end of the write data",
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.R2T(12288, 4097, 1)}; },
       EFI_PROTOCOL_ERROR, 0},
      {"an offset that wraps in 32 bits",
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.R2T(0xFFFFF000, 0x2000, 1)}; },
       EFI_PROTOCOL_ERROR, 0},
      {"the reserved transfer tag",
       [](TARGET &T) -> std::vector<TARGET_PDU> { return {T.R2T(0, 4096, 0xFFFFFFFF)}; },
       EFI_PROTOCOL_ERROR, 0},
      {"another task's",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Ask = T.R2T(0, 4096, 1);
         Ask.Itt = 7;
         return {Ask};
       },
       EFI_PROTOCOL_ERROR, 0},
      {"a StatSN taken",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Ask = T.R2T(0, 4096, 1);
         Ask.StatSN++;
         return {Ask};
       },
       EFI_PROTOCOL_ERROR, 0},
      {"an old StatSN",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Ask = T.R2T(0, 4096, 1);
         Ask.StatSN--;
         return {Ask};
       },
       EFI_PROTOCOL_ERROR, 0},
      {"an R2TSN gap",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         T.DataSN = 1;
         return {T.R2T(0, 4096, 1)};
       },
       EFI_PROTOCOL_ERROR, 0},
      // Read past: the data it asks for again is not sent twice.
      {"an R2TSN repeated",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU First = T.R2T(0, 4096, 1);
         T.DataSN = 0;
         TARGET_PDU Again = T.R2T(4096, 4096, 2);
         return {First, Again, T.R2T(4096, 4096, 3), T.Response()};
       },
       EFI_SUCCESS, 2},
      // A target may not ask for nothing; taking such an R2T would leave both
      // ends waiting for the other.
      {"an empty R2T",
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.R2T(0, 0, 1), T.R2T(0, 8192, 2), T.R2T(8192, 8192, 3), T.Response()};
       },
       EFI_PROTOCOL_ERROR, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Session->InitialR2T = TRUE;
    Session->ImmediateData = FALSE;
    Session->MaxBurstLength = 8192;
    Connection.MaxRecvDataSegmentLength = 4096;
    TARGET Target;
    Script(Case.Script(Target));
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, 16384);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
    EXPECT_STATUS(Case.Status, Run(Request));
    if (EFI_ERROR(Case.Status)) {
      EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));
    }
    std::vector<SENT_PDU> Sent = this->Sent();
    ASSERT_FALSE(Sent.empty());
    EXPECT_EQ(Sent.size() - 1, Case.DataOutPdus);
    for (size_t Index = 1; Index < Sent.size(); Index++) {
      EXPECT_LE(Sent[Index].Word(40) + Sent[Index].Data.size(), 16384u);
    }
    ExpectNothingLeft(Case.Name);
  }
}

// A target limit of 0 could never be met: refused, not looped on.
TEST_F(ScsiCommandTest, SegmentLimitOfZeroEndsTheCommand) {
  Connection.MaxRecvDataSegmentLength = 0;
  // Makes unsolicited data due right after the command. Segments of min(left, 0) bytes would never
  // bring the rest down, so the command has to end instead, with the command PDU already sent.
  Session->InitialR2T = FALSE;
  REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, 4096);
  EXPECT_STATUS(EFI_PROTOCOL_ERROR, Run(Request));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(Sent()[0].Data.empty()) << "no immediate data either";
  ExpectNothingLeft("limit 0");
}

// ---------------------------------------------------------------------------
// The session, its numbers and the request
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, CommandsThatCannotStartSendNothing) {
  struct CASE {
    const char *Name;
    std::function<void(ISCSI_SESSION_CONTEXT &, ISCSI_CONNECTION_CONTEXT &, REQUEST &)> Change;
    EFI_STATUS Status;
  };
  const CASE Cases[] = {
      {"never logged in",
       [](ISCSI_SESSION_CONTEXT &S, ISCSI_CONNECTION_CONTEXT &, REQUEST &) {
         S.State = ISCSI_SESSION_NEVER_LOGGED_IN;
       },
       EFI_DEVICE_ERROR},
      {"torn down",
       [](ISCSI_SESSION_CONTEXT &S, ISCSI_CONNECTION_CONTEXT &, REQUEST &) {
         S.State = ISCSI_SESSION_TORN_DOWN;
       },
       EFI_DEVICE_ERROR},
      {"no connection",
       [](ISCSI_SESSION_CONTEXT &S, ISCSI_CONNECTION_CONTEXT &C, REQUEST &) {
         SessionRemoveConnection(&S, &C);
       },
       EFI_DEVICE_ERROR},
      {"a data direction beyond bidirectional",
       [](ISCSI_SESSION_CONTEXT &, ISCSI_CONNECTION_CONTEXT &, REQUEST &R) {
         R.Packet.DataDirection = 3;
       },
       EFI_INVALID_PARAMETER},
      {"no read buffer for a read length",
       [](ISCSI_SESSION_CONTEXT &, ISCSI_CONNECTION_CONTEXT &, REQUEST &R) {
         R.Packet.InDataBuffer = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"no write buffer for a write length",
       [](ISCSI_SESSION_CONTEXT &, ISCSI_CONNECTION_CONTEXT &, REQUEST &R) {
         R.Packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL;
         R.Packet.OutDataBuffer = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"no CDB for a CDB length",
       [](ISCSI_SESSION_CONTEXT &, ISCSI_CONNECTION_CONTEXT &, REQUEST &R) {
         R.Packet.Cdb = nullptr;
       },
       EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 512, 512);
    Case.Change(*Session, Connection, Request);
    UINT32 CmdSN = Session->CmdSN;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
    EXPECT_STATUS(Case.Status, Run(Request));
    EXPECT_TRUE(Peer.Sent.empty());
    EXPECT_EQ(Session->CmdSN, CmdSN);
    EXPECT_EQ(Session->InitiatorTaskTag, 1u);
    EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));
    ExpectNothingLeft(Case.Name);
    if (ListIsEmpty(&Session->Connections)) {
      SessionAddConnection(Session.get(), &Connection);
    }
    Session->State = ISCSI_SESSION_LOGGED_IN;
  }
  // Unused buffers may be missing: a read needs no write buffer, a command
  // without data no buffers at all.
  Restart();
  TARGET Target;
  Script({Target.Response()});
  Target.Itt = 2;
  Script({Target.Response()});
  REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 0, 512);
  Request.Packet.InDataBuffer = nullptr;
  Request.Packet.OutDataBuffer = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Run(Request));
  Request.Packet.CdbLength = 0;
  Request.Packet.Cdb = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Run(Request));
  ExpectNothingLeft("no buffers");
}

// A target may close the command window (MaxCmdSN below CmdSN) at login or in
// any response, and reopens it with the MaxCmdSN of a later PDU, a NOP-In as a
// rule. A command that finds it closed reads what the target sends, within
// its limit, and goes out once the window is open; one that finds it still
// closed at the limit is refused with EFI_NOT_READY, having taken no number
// and left the stream whole, so the caller may try again.
TEST_F(ScsiCommandTest, ClosedCommandWindowWaitsForTheTargetToReopenIt) {
  struct CASE {
    const char *Name;
    UINT32 CmdSN;
    UINT32 MaxCmdSN;
    UINT64 Timeout;  // 100 ns units
    // What the target sends before it takes the command, and whether the
    // command's own status follows.
    std::function<void(ScriptedTransport &, TARGET &)> Before;
    EFI_STATUS Status;
    size_t Pings;   // NOP-Outs that answer pings, sent before the command
    size_t Unread;  // bytes a refused command leaves in the stream
  };
  // A NOP-In after a pause, expecting ExpCmdSN next and taking up to MaxCmdSN.
  auto Reopen = [](UINT32 ExpCmdSN, UINT32 MaxCmdSN, uint64_t After) {
    return [=](ScriptedTransport &Peer, TARGET &T) {
      TARGET_PDU Nop = T.NopIn();
      Nop.ExpCmdSN = ExpCmdSN;
      Nop.MaxCmdSN = MaxCmdSN;
      Peer.Pause(After);
      Peer.Push(Nop.Bytes());
    };
  };
  const CASE Cases[] = {
      {"a NOP-In opens it", 10, 9, 10000000, Reopen(10, 12, SECOND), EFI_SUCCESS, 0, 0},
      {"across the wrap", 0, 0xFFFFFFFF, 10000000, Reopen(0, 0, 0), EFI_SUCCESS, 0, 0},
      {"without a limit, however late", 10, 9, 0, Reopen(10, 10, 3600 * SECOND), EFI_SUCCESS, 0, 0},
      {"a ping, then the window", 10, 9, 10000000,
       [](ScriptedTransport &Peer, TARGET &T) {
         Peer.Push(T.Ping(0x77, "ping").Bytes());
         TARGET_PDU Nop = T.NopIn();
         Nop.ExpCmdSN = 10;
         Nop.MaxCmdSN = 10;
         Peer.Push(Nop.Bytes());
       },
       EFI_SUCCESS, 1, 0},
      {"nothing within the limit", 10, 9, 10000000, Reopen(10, 12, 3 * SECOND), EFI_NOT_READY, 0,
       48},
      {"a NOP-In that leaves it closed", 10, 9, 10000000,
       [](ScriptedTransport &Peer, TARGET &T) {
         TARGET_PDU Nop = T.NopIn();
         Nop.ExpCmdSN = 10;
         Nop.MaxCmdSN = 9;
         Peer.Push(Nop.Bytes());
         Peer.Pause(3 * SECOND);
       },
       EFI_NOT_READY, 0, 0},
      // With no command out, a command's PDU is another session's leftover.
      {"a Data-In while no command is out", 10, 9, 10000000,
       [](ScriptedTransport &Peer, TARGET &T) {
         TARGET_PDU Stale = T.DataIn(0, 512, F | S);
         Stale.MaxCmdSN = 12;
         Peer.Push(Stale.Bytes());
       },
       EFI_PROTOCOL_ERROR, 0, 512},
      {"a SCSI Response while no command is out", 10, 9, 10000000,
       [](ScriptedTransport &Peer, TARGET &T) {
         TARGET_PDU Stale = T.Response();
         Stale.MaxCmdSN = 12;
         Peer.Push(Stale.Bytes());
       },
       EFI_PROTOCOL_ERROR, 0, 0},
      // A header cut off by the limit leaves the stream broken: not a
      // window to wait for again.
      {"a header cut short by the limit", 10, 9, 10000000,
       [](ScriptedTransport &Peer, TARGET &T) {
         std::vector<uint8_t> Nop = T.NopIn().Bytes();
         Peer.Push(Nop.data(), 20);
         Peer.Pause(3 * SECOND);
         Peer.Push(Nop.data() + 20, Nop.size() - 20);
       },
       EFI_TIMEOUT, 0, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Session->CmdSN = Case.CmdSN;
    Session->MaxCmdSN = Case.MaxCmdSN;
    TARGET Target;
    Case.Before(Peer, Target);
    // The command's answer comes once the command has gone out.
    Peer.OnSend = [&](const std::vector<uint8_t> &Packet) {
      if ((Packet[0] & 0x3F) == 0x01) {
        TARGET_PDU Status = Target.DataIn(0, 512, F | S);
        Status.Itt = 1;
        Peer.Push(Status.Bytes());
      }
    };
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 512, 0);
    Request.Packet.Timeout = Case.Timeout;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
    uint64_t Start = Fw.Clock().Now();
    EXPECT_STATUS(Case.Status, Run(Request));
    std::vector<SENT_PDU> Pdus = Sent();
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_EQ(Pdus.size(), Case.Pings + 1);
      EXPECT_EQ(Pdus.back().Opcode(), 0x01) << "the command goes out last";
      EXPECT_EQ(Pdus.back().Word(24), Case.CmdSN);
      EXPECT_EQ(Session->CmdSN, Case.CmdSN + 1);
      EXPECT_EQ(Request.Packet.InTransferLength, 512u);
      EXPECT_TRUE(Peer.Incoming.empty());
    } else {
      EXPECT_TRUE(Pdus.empty()) << "nothing sent";
      EXPECT_EQ(Session->CmdSN, Case.CmdSN) << "no number taken";
      EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));
      EXPECT_LE(Fw.Clock().Now() - Start, 3 * SECOND);
      if (Case.Status != EFI_TIMEOUT) {
        EXPECT_EQ(Peer.Incoming.size(), Case.Unread) << "only whole PDUs were read";
      }
    }
    EXPECT_EQ(std::vector<uint8_t>(Request.In.begin(), Request.In.begin() + 512) ==
                  std::vector<uint8_t>(512, FILL),
              Case.Status != EFI_SUCCESS)
        << "only the command's own data lands";
    ExpectNothingLeft(Case.Name);
  }
}

// Every command that got a task takes its own CmdSN and ITT, failed or not,
// and the command window the target reports moves only forward.
TEST_F(ScsiCommandTest, NumbersAdvanceOncePerCommand) {
  // Both counters start just below their wrap. The tag has to go from 0xFFFFFFFE to 0, while CmdSN
  // has no reserved value and uses 0xFFFFFFFF before it comes to 0.
  Session->InitiatorTaskTag = 0xFFFFFFFE;
  Session->CmdSN = 0xFFFFFFFF;
  Session->ExpCmdSN = 0xFFFFFFFF;
  Session->MaxCmdSN = 0x20;
  struct STEP {
    uint32_t Itt;
    uint32_t CmdSN;
    bool Fails;
    uint32_t MaxCmdSN;  // in the target's answer
  };
  // The reserved ITT 0xFFFFFFFF is skipped.
  const STEP Steps[] = {
      {0xFFFFFFFE, 0xFFFFFFFF, true, 0x30}, {0, 0, false, 0x40}, {1, 1, false, 0x38}};
  uint32_t StatSN = FirstStatSN;
  for (const STEP &Step : Steps) {
    SCOPED_TRACE(Step.Itt);
    // No Restart here, as the numbers have to carry on from one command to the next.
    Peer.Sent.clear();
    TARGET_PDU Response = TARGET().Response();
    // A wrong tag makes the first command fail after it was sent, when its own tag and CmdSN are
    // already used up.
    Response.Itt = Step.Fails ? Step.Itt + 1 : Step.Itt;
    Response.StatSN = StatSN;
    Response.ExpCmdSN = Step.CmdSN + 1;
    Response.MaxCmdSN = Step.MaxCmdSN;
    Script({Response});
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 0, 0);
    EXPECT_STATUS(Step.Fails ? EFI_PROTOCOL_ERROR : EFI_SUCCESS, Run(Request));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].Word(16), Step.Itt);
    EXPECT_EQ(Sent()[0].Word(24), Step.CmdSN);
    EXPECT_EQ(Sent()[0].Word(28), StatSN);
    // The refused response did not use up its StatSN, so the next response is sent with the same
    // number and ExpStatSN must still ask for it.
    if (!Step.Fails) {
      StatSN++;
      EXPECT_EQ(Session->ExpCmdSN, Step.CmdSN + 1);
    }
    EXPECT_EQ(Connection.ExpStatSN, StatSN);
  }
  EXPECT_EQ(Session->MaxCmdSN, 0x40u) << "a smaller MaxCmdSN is not taken";
  EXPECT_EQ(Session->CmdSN, 2u);
  EXPECT_EQ(Session->InitiatorTaskTag, 2u);
  ExpectNothingLeft("after three commands");
}

// Each PDU that carries the target's command window moves it: here the one
// PDU that opens it, among others that report it closed.
TEST_F(ScsiCommandTest, EveryPduThatCarriesTheWindowMovesIt) {
  const char *Carriers[] = {"NOP-In", "Data-In", "SCSI Response"};
  for (size_t Carrier = 0; Carrier < 3; Carrier++) {
    SCOPED_TRACE(Carriers[Carrier]);
    Restart();
    // Leaves room for just this one command, CmdSN 1, so an open window afterwards can only come
    // from the answers.
    Session->MaxCmdSN = 1;
    TARGET Target;
    std::vector<TARGET_PDU> Pdus = {Target.NopIn(), Target.DataIn(0, 512, F), Target.Response()};
    for (size_t Index = 0; Index < Pdus.size(); Index++) {
      Pdus[Index].ExpCmdSN = 2;
      // The other PDUs report 1 before and after the one that reports 64. The window has to open
      // there and not fall back when a later PDU reports the smaller number.
      Pdus[Index].MaxCmdSN = Index == Carrier ? 64 : 1;
    }
    Script(Pdus);
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 512, 0);
    ASSERT_STATUS(EFI_SUCCESS, Run(Request));
    EXPECT_EQ(Session->MaxCmdSN, 64u);
    EXPECT_EQ(Session->ExpCmdSN, 2u);
    EXPECT_EQ(Connection.ExpStatSN, FirstStatSN + 1) << "only the SCSI Response took a StatSN";
    EXPECT_EQ(Sent().size(), 1u) << "no NOP-Out goes back";
  }
}

// ---------------------------------------------------------------------------
// Pings
// ---------------------------------------------------------------------------

// The NOP-Out a ping gets: immediate, F, reserved ITT, the ping's tag and LUN,
// the next CmdSN (not used up) and ExpStatSN, the ping's data echoed.
void ExpectPingAnswer(const SENT_PDU &Answer, uint32_t Tag, const std::string &Data, uint32_t CmdSN,
                      uint32_t ExpStatSN) {
  EXPECT_EQ(Answer.Header[0], 0x40) << "NOP-Out, immediate";
  EXPECT_EQ(Answer.Flags(), 0x80);
  EXPECT_EQ(Answer.Lun(), std::vector<uint8_t>(TARGET::PingLun.begin(), TARGET::PingLun.end()));
  EXPECT_EQ(Answer.Word(16), 0xFFFFFFFFu);
  EXPECT_EQ(Answer.Word(20), Tag);
  EXPECT_EQ(Answer.Word(24), CmdSN);
  EXPECT_EQ(Answer.Word(28), ExpStatSN);
  EXPECT_EQ(std::string(Answer.Data.begin(), Answer.Data.end()), Data);
  EXPECT_EQ(Answer.Pad, std::vector<uint8_t>(Answer.Pad.size(), 0));
}

// A ping that comes while a command runs is answered where it comes, and the
// command goes on; one that breaks the sequence rules is not answered.
TEST_F(ScsiCommandTest, PingsWhileACommandRunsAreAnswered) {
  struct CASE {
    const char *Name;
    uint8_t Direction;
    uint32_t Length;
    SCRIPT Script;
    EFI_STATUS Status;
    // Index 0 is the command, so 1 is the first thing sent after it. This also fixes when the
    // answer goes out, not just that it does.
    size_t AnswerAt;   // in the PDUs sent; 0: no answer
    uint32_t Tag;      // the ping's
    std::string Echo;  // the data the answer carries
  };
  const std::string Long(5000, 'p');
  const CASE Cases[] = {
      {"between the Data-Ins of a read", EFI_EXT_SCSI_DATA_DIRECTION_READ, 1024,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.DataIn(0, 512), T.Ping(0x77, "ping-data!"), T.DataIn(512, 512, F | S)};
       },
       EFI_SUCCESS, 1, 0x77, "ping-data!"},
      {"without data, before the response", EFI_EXT_SCSI_DATA_DIRECTION_READ, 0,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         return {T.Ping(0x1234, ""), T.Response()};
       },
       EFI_SUCCESS, 1, 0x1234, ""},
      {"after the Data-Out an R2T asked for", EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 16384,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         // The 16384 bytes go out as four segments at indexes 1 to 4, so the answer is the PDU at
         // 5.
         return {T.R2T(0, 16384, 5), T.Ping(0xABCD0001, "w"), T.Response()};
       },
       EFI_SUCCESS, 5, 0xABCD0001, "w"},
      {"with more data than the target takes in one PDU", EFI_EXT_SCSI_DATA_DIRECTION_READ, 0,
       [&Long](TARGET &T) -> std::vector<TARGET_PDU> {
         // The target takes 4096 bytes in one PDU, so the answer echoes the first 4096 of the 5000
         // and drops the rest. The ping itself must still be read to its end.
         return {T.Ping(9, Long), T.Response()};
       },
       EFI_SUCCESS, 1, 9, Long.substr(0, 4096)},
      {"with a StatSN of its own", EFI_EXT_SCSI_DATA_DIRECTION_READ, 0,
       [](TARGET &T) -> std::vector<TARGET_PDU> {
         TARGET_PDU Ping = T.Ping(9, "x");
         // The ping claims a StatSN one past the expected. It is refused before an answer is sent,
         // and the response behind it is not reached.
         Ping.StatSN++;
         return {Ping, T.Response()};
       },
       EFI_PROTOCOL_ERROR, 0, 9, ""},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Session->InitialR2T = TRUE;
    Session->ImmediateData = FALSE;
    Connection.MaxRecvDataSegmentLength = 4096;
    TARGET Target;
    Script(Case.Script(Target));
    bool Write = Case.Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
    REQUEST Request(Case.Direction, Write ? 0 : Case.Length, Write ? Case.Length : 0);
    EXPECT_STATUS(Case.Status, Run(Request));
    std::vector<SENT_PDU> Pdus = Sent();
    size_t Answers = std::count_if(Pdus.begin(), Pdus.end(),
                                   [](const SENT_PDU &Pdu) { return Pdu.Opcode() == 0x00; });
    EXPECT_EQ(Answers, Case.AnswerAt == 0 ? 0u : 1u);
    if (Case.AnswerAt != 0) {
      ASSERT_GT(Pdus.size(), Case.AnswerAt);
      // The command took CmdSN 1, so the answer shows 2. Its status has not come yet, so ExpStatSN
      // is still the first number.
      ExpectPingAnswer(Pdus[Case.AnswerAt], Case.Tag, Case.Echo, 2, FirstStatSN);
      EXPECT_TRUE(Peer.Incoming.empty()) << "the whole ping was read";
    }
    ExpectNothingLeft(Case.Name);
  }
}

// A ping that arrives after a command has its status waits in the stream; the
// next command meets it first and answers it with that command's numbers.
// A failed answer ends the command like any failed send.
TEST_F(ScsiCommandTest, PingWaitingWhenTheNextCommandStartsIsAnswered) {
  for (bool AnswerFails : {false, true}) {
    SCOPED_TRACE(AnswerFails ? "the answer cannot be sent" : "answered");
    Restart();
    TARGET Target;
    // The ping is built after the response and so carries FirstStatSN + 1, the number expected
    // when the second command meets it.
    Script({Target.Response(), Target.Ping(0x5151, "later")});
    REQUEST First(EFI_EXT_SCSI_DATA_DIRECTION_READ, 0, 0);
    ASSERT_STATUS(EFI_SUCCESS, Run(First));
    EXPECT_EQ(Sent().size(), 1u) << "the ping is not read before a command waits";
    Peer.Sent.clear();
    Target.Itt = 2;
    Script({Target.Response()});
    if (AnswerFails) {
      // Runs once the packet is sent, so the command itself still goes out with success and the
      // new status meets the next send, the answer.
      Peer.OnSend = [&](const std::vector<uint8_t> &) { Peer.SendStatus = EFI_CONNECTION_RESET; };
    }
    REQUEST Second(EFI_EXT_SCSI_DATA_DIRECTION_READ, 0, 0);
    EXPECT_STATUS(AnswerFails ? EFI_CONNECTION_RESET : EFI_SUCCESS, Run(Second));
    std::vector<SENT_PDU> Pdus = Sent();
    ASSERT_EQ(Pdus.size(), 2u);
    EXPECT_EQ(Pdus[0].Opcode(), 0x01);
    ExpectPingAnswer(Pdus[1], 0x5151, "later", 3, FirstStatSN + 1);
    // The first response counted in both rounds. When the answer fails, the second response is not
    // read, so its StatSN is not taken.
    EXPECT_EQ(Connection.ExpStatSN, AnswerFails ? FirstStatSN + 1 : FirstStatSN + 2);
    ExpectNothingLeft(AnswerFails ? "failed answer" : "answered");
  }
}

// ---------------------------------------------------------------------------
// Time limits
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, EachPduAwaitedHasTwiceTheTimeout) {
  struct CASE {
    const char *Name;
    UINT64 Timeout;               // 100 ns units
    std::vector<uint64_t> Waits;  // before each PDU of the target's, ns
    size_t Pdus;                  // of the three, those the target sends
    EFI_STATUS Status;
  };
  // 10000000 units of 100 ns are 1 s, so each PDU has 2 s. Exactly 2 s is too late and one
  // nanosecond less is in time. The waits do not add up: three of 1.9 s pass. The largest value
  // must not turn into a short limit when it is doubled.
  const CASE Cases[] = {
      {"1 s: three PDUs 1.9 s apart",
       10000000,
       {1900000000, 1900000000, 1900000000},
       3,
       EFI_SUCCESS},
      {"1 s: a PDU 2 s late", 10000000, {0, 2 * SECOND, 0}, 3, EFI_TIMEOUT},
      {"1 s: just inside", 10000000, {2 * SECOND - 1, 0, 2 * SECOND - 1}, 3, EFI_SUCCESS},
      {"1 s: the target goes quiet", 10000000, {0, 0, 10 * SECOND}, 2, EFI_TIMEOUT},
      {"none: an hour between PDUs", 0, {3600 * SECOND, 3600 * SECOND, 0}, 3, EFI_SUCCESS},
      {"the largest limit", 0xFFFFFFFFFFFFFFFFull, {3600 * SECOND, 0, 0}, 3, EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    // The counters of the transport are not touched by Restart and are compared below, so each row
    // starts them at 0.
    Peer.Receives = 0;
    Peer.TimedReceives = 0;
    TARGET Target;
    std::vector<TARGET_PDU> Pdus = {Target.DataIn(0, 512), Target.DataIn(512, 512, F),
                                    Target.Response()};
    for (size_t Index = 0; Index < Case.Waits.size(); Index++) {
      // Pushed even when no PDU follows. The last pause of a target that goes quiet then holds the
      // receive until its limit, instead of the script running out and reporting a closed
      // connection.
      Peer.Pause(Case.Waits[Index]);
      if (Index < Case.Pdus) {
        Peer.Push(Pdus[Index].Bytes());
      }
    }
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 1024, 0);
    Request.Packet.Timeout = Case.Timeout;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
    uint64_t Start = Fw.Clock().Now();
    EXPECT_STATUS(Case.Status, Run(Request));
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Request.Packet.InTransferLength, 1024u);
    } else {
      EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));
      EXPECT_LE(Fw.Clock().Now() - Start, 20 * SECOND);
    }
    // Either every receive has a limit or none has, header and data alike. A Timeout of 0 means no
    // limit, not one that expires at once.
    EXPECT_EQ(Peer.TimedReceives, Case.Timeout == 0 ? 0 : Peer.Receives);
    ExpectNothingLeft(Case.Name);
  }
}

// The limit is armed on the connection's timer for each PDU: a timer that
// cannot be set ends the command with its status.
TEST_F(ScsiCommandTest, TimerThatCannotBeSetEndsTheCommand) {
  EFI_EVENT Plain = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Plain));
  EFI_EVENT Timer = Connection.TimeoutEvent;
  Connection.TimeoutEvent = Plain;
  TARGET Target;
  Script({Target.DataIn(0, 512, F | S)});
  REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 512, 0);
  Request.Packet.Timeout = 10000000;
  EFI_STATUS Status = Run(Request);
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(Peer.Receives, 0u) << "nothing awaited without its limit";
  EXPECT_EQ(Fw.Faults(),
            std::vector<std::string>{"SetTimer of an event created without EVT_TIMER"});
  Fw.ClearFaults();
  Connection.TimeoutEvent = Timer;
  gBS->CloseEvent(Plain);
  ExpectNothingLeft("timer refused");
}

// ---------------------------------------------------------------------------
// Failures on the way out, and running a packet again
// ---------------------------------------------------------------------------

TEST_F(ScsiCommandTest, SendFailuresEndTheCommand) {
  // Sends: the command, the unsolicited data, the data of the R2T.
  for (size_t FailingSend = 0; FailingSend < 3; FailingSend++) {
    SCOPED_TRACE(FailingSend);
    Restart();
    // Sized for three sends: 4096 bytes immediate with the command, 4096 unsolicited up to the
    // first burst of 8192, and the other 8192 on the R2T.
    Session->FirstBurstLength = 8192;
    Connection.MaxRecvDataSegmentLength = 4096;
    Peer.OnSend = [&](const std::vector<uint8_t> &) {
      // Called after a packet has been kept, so a count equal to FailingSend makes the next send
      // the failing one. The count is at least 1 here, which is why the very first send is armed
      // separately below.
      if (Peer.Sent.size() == FailingSend) {
        Peer.SendStatus = EFI_CONNECTION_RESET;
      }
    };
    if (FailingSend == 0) {
      Peer.SendStatus = EFI_CONNECTION_RESET;
    }
    TARGET Target;
    Script({Target.R2T(8192, 8192, 5), Target.Response()});
    REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, 16384);
    EXPECT_STATUS(EFI_CONNECTION_RESET, Run(Request));
    EXPECT_EQ(Peer.Sent.size(), FailingSend + 1) << "nothing sent after the failure";
    EXPECT_EQ(Request.Packet.OutTransferLength, 16384u);
    ExpectNothingLeft("send " + std::to_string(FailingSend));
  }
}

// Every allocation of a write (immediate, unsolicited and solicited data,
// a ping and its answer, sense data) and of a read failed in turn: a clean EFI_OUT_OF_RESOURCES,
// the packet as it was, nothing left.
// ---------------------------------------------------------------------------
// Digests
// ---------------------------------------------------------------------------

// With CRC32C agreed, every PDU sent carries its header digest after the
// header (AHS included) and its data digest after the data and pad; every PDU
// received is taken with its own. Both are checked here by a bitwise CRC32C.
TEST_F(ScsiCommandTest, DigestsGoWithEveryPduBothWays) {
  const DIGESTS Uses[] = {{true, false}, {false, true}, {true, true}};
  for (DIGESTS Use : Uses) {
    SCOPED_TRACE(std::string("header ") + (Use.Header ? "on" : "off") + ", data " +
                 (Use.Data ? "on" : "off"));
    UseDigests(Use);
    // A write: immediate data of an odd length, unsolicited Data-Out, then
    // Data-Out on an R2T; a 32-byte CDB brings an AHS into the header digest.
    Restart();
    Session->FirstBurstLength = 10001;
    Connection.MaxRecvDataSegmentLength = 4093;
    TARGET Target;
    Script({Target.R2T(10001, 5000, 7), Target.Response()});
    REQUEST Write(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, 15001);
    Write.Packet.CdbLength = 32;
    ASSERT_STATUS(EFI_SUCCESS, Run(Write));
    std::vector<SENT_PDU> Pdus = Sent();
    ASSERT_EQ(Pdus.size(), 1u + 2u + 2u);
    size_t Offset = 0;
    for (const SENT_PDU &Pdu : Pdus) {
      std::vector<uint8_t> Header = Pdu.Header;
      Header.insert(Header.end(), Pdu.Ahs.begin(), Pdu.Ahs.end());
      EXPECT_EQ(Pdu.HeaderDigest,
                Use.Header ? DigestBytes(Header.data(), Header.size()) : std::vector<uint8_t>());
      std::vector<uint8_t> Segment = Pdu.Data;
      Segment.insert(Segment.end(), Pdu.Pad.begin(), Pdu.Pad.end());
      EXPECT_EQ(Pdu.DataDigest,
                Use.Data ? DigestBytes(Segment.data(), Segment.size()) : std::vector<uint8_t>());
      EXPECT_EQ(Pdu.Data, std::vector<uint8_t>(Write.Out.begin() + Offset,
                                               Write.Out.begin() + Offset + Pdu.Data.size()));
      Offset += Pdu.Data.size();
    }
    EXPECT_EQ(Offset, 15001u);
    EXPECT_EQ(Pdus[0].Ahs.size(), 20u);

    // A read whose PDUs come with their digests, an odd Data-In among them,
    // a NOP-In and sense data.
    Restart();
    Target = TARGET();
    Script({Target.DataIn(0, 1001), Target.NopIn(), Target.DataIn(1001, 3095, F),
            Target.Response(2, SenseSegment(18))});
    REQUEST Read(EFI_EXT_SCSI_DATA_DIRECTION_READ, 4096, 0);
    ASSERT_STATUS(EFI_SUCCESS, Run(Read));
    EXPECT_EQ(std::string(Read.In.begin(), Read.In.begin() + 4096), ReadData(0, 4096));
    EXPECT_EQ(Read.Packet.SenseDataLength, 18);
    EXPECT_TRUE(Peer.Incoming.empty()) << "every digest was read";
    ExpectNothingLeft("digests");
  }
}

// A digest that does not match ends the command as a broken connection does:
// nothing reaches the packet (the pass-thru logs in again and runs it anew).
TEST_F(ScsiCommandTest, DigestThatDoesNotMatchEndsTheCommand) {
  struct CASE {
    const char *Name;
    DIGESTS Use;
    size_t Pdu;     // which PDU of the read's script is spoilt
    bool InHeader;  // its header digest, else its data digest
  };
  const CASE Cases[] = {
      {"the first Data-In's header digest", {true, true}, 0, true},
      {"the first Data-In's data digest", {true, true}, 0, false},
      {"the last Data-In's data digest", {false, true}, 1, false},
      {"the SCSI Response's header digest", {true, false}, 2, true},
      {"the sense data's digest", {true, true}, 2, false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UseDigests(Case.Use);
    Restart();
    TARGET Target;
    std::vector<TARGET_PDU> Pdus = {Target.DataIn(0, 2048), Target.DataIn(2048, 2047, F),
                                    Target.Response(0, SenseSegment(18))};
    for (size_t Index = 0; Index < Pdus.size(); Index++) {
      std::vector<uint8_t> Bytes = Pdus[Index].Bytes(Case.Use);
      if (Index == Case.Pdu) {
        // The last byte of the data digest, or of the header digest.
        Bytes[Case.InHeader ? 48 + 3 : Bytes.size() - 1] ^= 0x01;
      }
      Peer.Push(Bytes);
    }
    REQUEST Read(EFI_EXT_SCSI_DATA_DIRECTION_READ, 4096, 0);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Read.Packet;
    EXPECT_STATUS(EFI_CRC_ERROR, Run(Read));
    EXPECT_EQ(OutputsOf(Read.Packet), OutputsOf(Before));
    ExpectNothingLeft(Case.Name);
  }
}

// Once the connection has carried a command as large, a command takes no
// pool memory at all: not for its task, its PDUs or their fragment tables,
// nor for what it receives. A transmit larger than any before grows the
// connection's area.
TEST_F(ScsiCommandTest, SteadyCommandsAllocateNothing) {
  struct CASE {
    const char *Name;
    uint8_t Direction;
    uint32_t Length;
    bool InitialR2T;
    // The target's PDUs for a command of Length bytes.
    std::function<std::vector<TARGET_PDU>(TARGET &)> Script;
  };
  const CASE Cases[] = {
      {"read in Data-In with the status", EFI_EXT_SCSI_DATA_DIRECTION_READ, 65536, true,
       [](TARGET &Target) {
         return std::vector<TARGET_PDU>{Target.DataIn(0, 32768),
                                        Target.DataIn(32768, 32768, F | S)};
       }},
      {"read, then a SCSI Response with sense", EFI_EXT_SCSI_DATA_DIRECTION_READ, 4096, true,
       [](TARGET &Target) {
         return std::vector<TARGET_PDU>{Target.DataIn(0, 4096, F),
                                        Target.Response(2, SenseSegment(18))};
       }},
      {"write, immediate and unsolicited", EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 65536, false,
       [](TARGET &Target) { return std::vector<TARGET_PDU>{Target.Response()}; }},
      {"write on R2T", EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 65536, true,
       [](TARGET &Target) {
         return std::vector<TARGET_PDU>{Target.R2T(8192, 57344, 9), Target.Response()};
       }},
      {"no data", EFI_EXT_SCSI_DATA_DIRECTION_READ, 0, true,
       [](TARGET &Target) {
         return std::vector<TARGET_PDU>{Target.NopIn(), Target.Response()};
       }},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Session->InitialR2T = Case.InitialR2T;
    std::vector<UINT64> Allocations;
    for (int Round = 0; Round < 3; Round++) {
      Restart();
      TARGET Target;
      Target.Itt = 1;
      Script(Case.Script(Target));
      REQUEST Request(Case.Direction,
                      Case.Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? Case.Length : 0,
                      Case.Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ? Case.Length : 0);
      UINT64 Before = Fw.Memory().AllocationCount();
      ASSERT_STATUS(EFI_SUCCESS, Run(Request));
      Allocations.push_back(Fw.Memory().AllocationCount() - Before);
    }
    EXPECT_LE(Allocations[0], 2u) << "the transmit area, grown for the command and its Data-Out";
    EXPECT_EQ(Allocations[1], 0u);
    EXPECT_EQ(Allocations[2], 0u);
    ExpectNothingLeft(Case.Name);
  }
}

// Every allocation of a write (immediate, unsolicited and solicited data,
// a ping and its answer, sense data) and of a read failed in turn: a clean EFI_OUT_OF_RESOURCES,
// the packet as it was, nothing left.
TEST_F(ScsiCommandTest, AllocationFailuresLeaveNothing) {
  for (uint8_t Direction : {EFI_EXT_SCSI_DATA_DIRECTION_WRITE, EFI_EXT_SCSI_DATA_DIRECTION_READ}) {
    UINT64 Attempts = 0;
    // Has no upper bound of its own. Fail grows until a run needs fewer allocations than that and
    // completes, so a change in how much the driver allocates needs no change here.
    for (UINT64 Fail = 1;; Fail++) {
      SCOPED_TRACE("direction " + std::to_string(Direction) + ", allocation " +
                   std::to_string(Fail));
      Restart();
      Session->FirstBurstLength = 8192;
      Connection.MaxRecvDataSegmentLength = 4096;
      TARGET Target;
      if (Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE) {
        Script({Target.R2T(8192, 8192, 5), Target.NopIn(), Target.Ping(3, "echo"),
                Target.Response(2, SenseSegment(18))});
      } else {
        // 8192 + 8191 = 16383 bytes, so the last segment needs a pad byte and the read covers that
        // path too.
        Script({Target.DataIn(0, 8192), Target.NopIn(), Target.Ping(3, "echo"),
                Target.DataIn(8192, 8191, F), Target.Response(2, SenseSegment(18))});
      }
      REQUEST Request(Direction, 16383, 16384);
      EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
      UINT64 Count = Fw.Memory().AllocationCount();
      Fw.Memory().FailAllocation(Fail);
      EFI_STATUS Status = Run(Request);
      bool Injected = Fw.Memory().FailureInjected();
      // Cancelled before the checks, so that a failure not yet used cannot hit an allocation of
      // the test itself.
      Fw.Memory().CancelFailure();
      ExpectNothingLeft("allocation " + std::to_string(Fail));
      // Allocation number Fail was not reached, so every earlier one has had its turn. This run
      // went through undisturbed and has to succeed with all its outputs.
      if (!Injected) {
        EXPECT_STATUS(EFI_SUCCESS, Status);
        EXPECT_EQ(Request.Packet.SenseDataLength, 18);
        Attempts = Fw.Memory().AllocationCount() - Count;
        break;
      }
      EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);
      EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));
    }
    // Without this a driver that allocated nothing would pass although no failure had been tried.
    EXPECT_GT(Attempts, 0u);
  }
}

// The pass-thru runs a failed packet once more on a new login: the second run
// must find the packet as the caller gave it and do the whole command again.
TEST_F(ScsiCommandTest, FailedPacketRunsAgainAfterANewLogin) {
  TARGET Target;
  std::vector<TARGET_PDU> First = {Target.DataIn(0, 2048)};
  TARGET_PDU Late = Target.DataIn(2048, 2048, F);
  Script(First);
  // A Timeout of 1 s gives each PDU 2 s, so the second half comes too late and the first run ends
  // with 2048 bytes already in the buffer.
  Peer.Pause(3 * SECOND);
  Peer.Push(Late.Bytes());
  REQUEST Request(EFI_EXT_SCSI_DATA_DIRECTION_READ, 4096, 0, 32);
  Request.Packet.Timeout = 10000000;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Request.Packet;
  ASSERT_STATUS(EFI_TIMEOUT, Run(Request));
  EXPECT_EQ(OutputsOf(Request.Packet), OutputsOf(Before));

  // The new login starts the numbers again.
  Restart();
  SessionInit(Session.get(), TRUE);
  Session->ExpCmdSN = 1;
  Session->MaxCmdSN = 32;
  TARGET Again;
  TARGET_PDU Response = Again.Response();
  // An underflow of one byte makes the reported length 4095, different from the 4096 that went in,
  // so the second run is seen to have written its own result.
  Response.Flags |= U;
  Response.Word44 = 1;
  Script({Again.DataIn(0, 4095, F), Response});
  ASSERT_STATUS(EFI_SUCCESS, Run(Request));
  EXPECT_EQ(Request.Packet.InTransferLength, 4095u);
  EXPECT_EQ(Sent()[0].Word(20), 4096u) << "the caller's length, not the first run's";
  ExpectNothingLeft("second run");
}

}  // namespace
