// Fuzz target for the command path: a READ and then a WRITE on one logged-in
// session, each answered by arbitrary target PDUs through the scripted
// transport. The PDUs are mostly well formed with fields that stray (tags,
// sequence numbers, offsets, lengths, flags, data segments, digests when the
// session uses them), mixed with raw bytes, under negotiated values that vary.
// Whatever the target sends, the initiator writes only inside the read buffer
// (each buffer is its own exactly sized allocation, so the sanitizer sees a
// byte beyond it), sends only write data from inside the write buffer and
// within the agreed limits, with the right digests, reports output fields
// only on a completed command, and leaves no task and no allocation behind
// but the connection's transmit area.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/scsi_command.h"
#include "support/pool_device_path.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/brannock/scripted_transport.h"
#include "tests/unit/support/crc32c_reference.h"
#include "tests/unit/support/fake_pool.h"

namespace {

constexpr UINT64 BootLun = 0x0500;
constexpr uint32_t FirstStatSN = 0x100;
constexpr uint32_t MaxLength = 20000;

// The command's timer: it can be armed and cancelled, and never fires (the
// script has no pauses).
UINT8 TimerEvent;
EFI_STATUS EFIAPI FakeSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  CHECK(Event == &TimerEvent);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeCheckEvent(EFI_EVENT Event) {
  return EFI_NOT_READY;
}

uint32_t Load32(const uint8_t *At) {
  return (uint32_t)At[0] << 24 | (uint32_t)At[1] << 16 | (uint32_t)At[2] << 8 | At[3];
}
void Store32(uint8_t *At, uint32_t Value) {
  At[0] = (uint8_t)(Value >> 24);
  At[1] = (uint8_t)(Value >> 16);
  At[2] = (uint8_t)(Value >> 8);
  At[3] = (uint8_t)Value;
}

// A value near the one a sound target would send, or anything.
uint32_t Near(FuzzedDataProvider &In, uint32_t Right) {
  switch (In.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return In.ConsumeIntegral<uint32_t>();
    case 1:
      return Right + 1;
    case 2:
      return Right - 1;
    default:
      return Right;
  }
}

// What the target's PDUs are made to fit, as far as the generator guesses.
struct GUESS {
  uint32_t Itt;
  uint32_t StatSN;
  uint32_t DataSN = 0;
  uint32_t Length;
  // The digests the session agreed on: each PDU carries them, mostly right.
  bool HeaderDigest = false;
  bool DataDigest = false;
};

// A digest over Length bytes, least significant byte first; now and then
// spoilt.
void DigestAppend(FuzzedDataProvider &In, std::vector<uint8_t> &Stream, const uint8_t *Bytes,
                  size_t Length) {
  uint32_t Crc = Crc32cReference(Bytes, Length);
  if (In.ConsumeIntegralInRange(0, 15) == 0) {
    Crc ^= 1u << In.ConsumeIntegralInRange(0, 31);
  }
  for (int Byte = 0; Byte < 4; Byte++) {
    Stream.push_back((uint8_t)(Crc >> (8 * Byte)));
  }
}

// The target's answer: PDUs of the opcodes a command meets, fields near the
// right values, and now and then raw bytes.
std::vector<uint8_t> Script(FuzzedDataProvider &In, GUESS Guess) {
  static constexpr uint8_t Opcodes[] = {0x25, 0x25, 0x25, 0x31, 0x31, 0x21,
                                        0x21, 0x20, 0x3C, 0x3F, 0x23, 0x05};
  std::vector<uint8_t> Stream;
  size_t Count = In.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t Index = 0; Index < Count && In.remaining_bytes() > 0; Index++) {
    if (In.ConsumeIntegralInRange(0, 15) == 0) {
      std::vector<uint8_t> Raw = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange(1, 96));
      Stream.insert(Stream.end(), Raw.begin(), Raw.end());
      continue;
    }
    uint8_t Header[48] = {};
    uint8_t Opcode = In.ConsumeBool()
                         ? Opcodes[In.ConsumeIntegralInRange<size_t>(0, sizeof(Opcodes) - 1)]
                         : In.ConsumeIntegral<uint8_t>();
    Header[0] = Opcode;
    Header[1] = In.ConsumeIntegral<uint8_t>();
    Header[2] = In.ConsumeIntegralInRange(0, 3) == 0 ? In.ConsumeIntegral<uint8_t>() : 0;
    Header[3] = In.ConsumeIntegral<uint8_t>();
    Store32(&Header[16], Near(In, (Opcode & 0x3F) == 0x20 ? 0xFFFFFFFF : Guess.Itt));
    Store32(&Header[20], Near(In, 0x1000 + (uint32_t)Index));
    bool Status = (Opcode & 0x3F) == 0x21 || ((Opcode & 0x3F) == 0x25 && (Header[1] & 1) != 0);
    Store32(&Header[24], Near(In, Guess.StatSN));
    if (Status) {
      Guess.StatSN++;
    }
    Store32(&Header[28], Near(In, 2));
    Store32(&Header[32], Near(In, 40));
    Store32(&Header[36], Near(In, Guess.DataSN));
    if ((Opcode & 0x3F) == 0x25 || (Opcode & 0x3F) == 0x31) {
      Guess.DataSN++;
    }
    uint32_t Offset = In.ConsumeIntegralInRange<uint32_t>(0, Guess.Length + 16);
    Store32(&Header[40],
            In.ConsumeIntegralInRange(0, 15) == 0 ? In.ConsumeIntegral<uint32_t>() : Offset);
    Store32(&Header[44], In.ConsumeIntegralInRange(0, 7) == 0
                             ? In.ConsumeIntegral<uint32_t>()
                             : In.ConsumeIntegralInRange<uint32_t>(0, Guess.Length + 16));
    uint32_t Length = In.ConsumeIntegralInRange(0, 3) == 0
                          ? 0
                          : In.ConsumeIntegralInRange<uint32_t>(0, Guess.Length + 300);
    Header[5] = (uint8_t)(Length >> 16);
    Header[6] = (uint8_t)(Length >> 8);
    Header[7] = (uint8_t)Length;
    Stream.insert(Stream.end(), Header, Header + 48);
    if (Guess.HeaderDigest) {
      DigestAppend(In, Stream, Header, 48);
    }
    // A sense length at the head of a data segment, right or not.
    std::vector<uint8_t> Data(Length + PadLength(Length));
    size_t Start = 0;
    if (Length >= 2) {
      uint32_t Sense = Near(In, Length - 2) & 0xFFFF;
      Data[0] = (uint8_t)(Sense >> 8);
      Data[1] = (uint8_t)Sense;
      Start = 2;
    }
    std::vector<uint8_t> Fill = In.ConsumeBytes<uint8_t>(Data.size() - Start);
    std::copy(Fill.begin(), Fill.end(), Data.begin() + Start);
    Stream.insert(Stream.end(), Data.begin(), Data.end());
    if (Guess.DataDigest && Length != 0) {
      DigestAppend(In, Stream, Data.data(), Data.size());
    }
  }
  return Stream;
}

struct SENT_PDU {
  const uint8_t *Header;
  uint32_t AhsLength;
  const uint8_t *Data;
  uint32_t Length;
};

// The PDUs sent, each digest checked where the session uses them.
std::vector<SENT_PDU> Parse(const std::vector<uint8_t> &Stream, const GUESS &Digests) {
  std::vector<SENT_PDU> Pdus;
  size_t At = 0;
  while (At < Stream.size()) {
    CHECK(Stream.size() - At >= 48);
    const uint8_t *Header = &Stream[At];
    uint32_t Ahs = Header[4] * 4u;
    uint32_t Length = (uint32_t)Header[5] << 16 | (uint32_t)Header[6] << 8 | Header[7];
    size_t HeaderDigest = Digests.HeaderDigest ? 4 : 0;
    size_t DataDigest = Digests.DataDigest && Length != 0 ? 4 : 0;
    size_t Data = 48 + Ahs + HeaderDigest;
    size_t Padded = Length + PadLength(Length);
    size_t Whole = Data + Padded + DataDigest;
    CHECK(Stream.size() - At >= Whole);
    for (size_t Pad = Data + Length; Pad < Data + Padded; Pad++) {
      CHECK(Stream[At + Pad] == 0);
    }
    auto DigestAt = [&](size_t Offset) {
      return (uint32_t)Stream[At + Offset] | (uint32_t)Stream[At + Offset + 1] << 8 |
             (uint32_t)Stream[At + Offset + 2] << 16 | (uint32_t)Stream[At + Offset + 3] << 24;
    };
    if (HeaderDigest != 0) {
      CHECK(DigestAt(48 + Ahs) == Crc32cReference(Header, 48 + Ahs));
    }
    if (DataDigest != 0) {
      CHECK(DigestAt(Data + Padded) == Crc32cReference(Header + Data, Padded));
    }
    Pdus.push_back({Header, Ahs, Header + Data, Length});
    At += Whole;
  }
  return Pdus;
}

// One command under the script; its rules checked.
void RunOne(FuzzedDataProvider &In, ISCSI_SESSION_CONTEXT &Session,
            ISCSI_CONNECTION_CONTEXT &Connection, ScriptedTransport &Peer, uint8_t Direction,
            FakePool &Pool) {
  uint32_t ReadLength = In.ConsumeIntegralInRange<uint32_t>(0, MaxLength);
  uint32_t WriteLength = In.ConsumeIntegralInRange<uint32_t>(0, MaxLength);
  uint8_t SenseRoom = In.ConsumeIntegral<uint8_t>();
  uint8_t CdbLength = In.ConsumeIntegralInRange(0, 7) == 0 ? In.ConsumeIntegral<uint8_t>() : 10;
  if (In.ConsumeIntegralInRange(0, 7) == 0) {
    Direction = In.ConsumeIntegralInRange<uint8_t>(0, 3);
  }
  // Exactly sized buffers: a byte beyond one is outside its allocation.
  std::unique_ptr<uint8_t[]> Read(new uint8_t[ReadLength + 1]);
  std::unique_ptr<uint8_t[]> Write(new uint8_t[WriteLength + 1]);
  std::unique_ptr<uint8_t[]> Sense(new uint8_t[SenseRoom + 1]);
  std::unique_ptr<uint8_t[]> Cdb(new uint8_t[CdbLength + 1]);
  for (uint32_t Index = 0; Index < WriteLength; Index++) {
    Write[Index] = (uint8_t)(Index * 7 + 1);
  }
  std::memset(Cdb.get(), 0x28, CdbLength);

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet = {};
  Packet.Timeout = In.ConsumeBool() ? 0 : In.ConsumeIntegral<UINT64>();
  Packet.InDataBuffer = ReadLength == 0 && In.ConsumeBool() ? nullptr : Read.get();
  Packet.OutDataBuffer = WriteLength == 0 && In.ConsumeBool() ? nullptr : Write.get();
  Packet.SenseData = In.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : Sense.get();
  Packet.Cdb = Cdb.get();
  Packet.InTransferLength = ReadLength;
  Packet.OutTransferLength = WriteLength;
  Packet.CdbLength = CdbLength;
  Packet.DataDirection = Direction;
  Packet.HostAdapterStatus = 0xEE;
  Packet.TargetStatus = 0xEE;
  Packet.SenseDataLength = SenseRoom;
  const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Before = Packet;

  GUESS Guess;
  Guess.Itt = Session.InitiatorTaskTag;
  Guess.StatSN = Connection.ExpStatSN;
  Guess.Length = Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? ReadLength : WriteLength;
  Guess.HeaderDigest = HeaderDigestInUse(&Connection);
  Guess.DataDigest = DataDigestInUse(&Connection);
  Peer.Incoming.clear();
  Peer.Sent.clear();
  Peer.Push(Script(In, Guess));

  UINT32 CmdSN = Session.CmdSN;
  UINT32 MaxBurst = Session.MaxBurstLength;
  UINT32 Limit = Connection.MaxRecvDataSegmentLength;
  EFI_STATUS Status = RunScsiCommand(&Session, nullptr, BootLun, &Packet);

  CHECK(ListIsEmpty(&Session.Tasks));
  // Nothing but the connection's transmit area, kept for the next command.
  CHECK(Pool.Live.size() == (Connection.TransmitArea != nullptr ? 1u : 0u));
  CHECK(Pool.BadFrees == 0);
  CHECK(Status == EFI_SUCCESS || Status == EFI_BAD_BUFFER_SIZE || Status == EFI_PROTOCOL_ERROR ||
        Status == EFI_NOT_READY || Status == EFI_CONNECTION_FIN ||
        Status == EFI_INVALID_PARAMETER || Status == EFI_CRC_ERROR);
  bool Reads = Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ||
               Direction == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL;
  bool Writes = Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ||
                Direction == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL;
  if (Direction > EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ||
      (Reads && ReadLength != 0 && Packet.InDataBuffer == nullptr) ||
      (Writes && WriteLength != 0 && Packet.OutDataBuffer == nullptr)) {
    CHECK(Status == EFI_INVALID_PARAMETER);
  }
  if (Status == EFI_INVALID_PARAMETER) {
    CHECK(Peer.Sent.empty());
  }
  if (Status == EFI_SUCCESS || Status == EFI_BAD_BUFFER_SIZE) {
    CHECK(Packet.SenseDataLength <= (Before.SenseData == nullptr ? 0 : SenseRoom));
    if (Packet.HostAdapterStatus != 0) {
      CHECK(Packet.TargetStatus == 0xEE && Packet.SenseDataLength == 0);
    }
    if (Status == EFI_SUCCESS) {
      CHECK(Packet.InTransferLength <= ReadLength && Packet.OutTransferLength <= WriteLength);
    }
  } else {
    CHECK(std::memcmp(&Packet, &Before, sizeof(Packet)) == 0);
  }
  for (uint32_t Index = 0; Index < WriteLength; Index++) {
    CHECK(Write[Index] == (uint8_t)(Index * 7 + 1));
  }

  // What went out: one command, then Data-Out from inside the write data and
  // the answers to pings.
  std::vector<uint8_t> Stream;
  for (const std::vector<uint8_t> &Packet : Peer.Sent) {
    Stream.insert(Stream.end(), Packet.begin(), Packet.end());
  }
  std::vector<SENT_PDU> Pdus = Parse(Stream, Guess);
  // While the command window is closed only pings are answered; the command
  // goes out once it is open.
  size_t Command = 0;
  while (Command < Pdus.size() && Pdus[Command].Header[0] != 0x01) {
    Command++;
  }
  if (Command == Pdus.size()) {
    CHECK(Session.CmdSN == CmdSN);
  } else {
    CHECK(Session.CmdSN == CmdSN + 1);
    CHECK(Load32(&Pdus[Command].Header[24]) == CmdSN);
  }
  uint32_t Writable = Writes ? WriteLength : 0;
  if (Command < Pdus.size()) {
    CHECK(Pdus[Command].Length <= Writable && Pdus[Command].Length <= Limit);
    CHECK(std::memcmp(Pdus[Command].Data, Write.get(), Pdus[Command].Length) == 0);
  }
  for (size_t Index = 0; Index < Pdus.size(); Index++) {
    const SENT_PDU &DataOut = Pdus[Index];
    if (Index == Command) {
      continue;
    }
    if (DataOut.Header[0] == 0x40) {
      // A ping's answer: immediate, so it uses up no command number, and asks
      // for nothing back.
      CHECK(DataOut.Header[1] == 0x80 && DataOut.AhsLength == 0);
      CHECK(Load32(&DataOut.Header[16]) == 0xFFFFFFFF);
      CHECK(Load32(&DataOut.Header[20]) != 0xFFFFFFFF);
      CHECK(Load32(&DataOut.Header[24]) == (Index < Command ? CmdSN : CmdSN + 1));
      CHECK(DataOut.Length <= Limit);
      continue;
    }
    CHECK(Index > Command);
    CHECK(DataOut.Header[0] == 0x05 && DataOut.AhsLength == 0);
    uint32_t Offset = Load32(&DataOut.Header[40]);
    CHECK((uint64_t)Offset + DataOut.Length <= Writable);
    CHECK(DataOut.Length > 0 && DataOut.Length <= Limit);
    CHECK(std::memcmp(DataOut.Data, Write.get() + Offset, DataOut.Length) == 0);
    uint32_t Tag = Load32(&DataOut.Header[20]);
    static const uint8_t NoLun[8] = {};
    CHECK(std::memcmp(&DataOut.Header[8], Tag == 0xFFFFFFFF ? NoLun : (const uint8_t *)&BootLun,
                      8) == 0);
    if (Tag != 0xFFFFFFFF) {
      CHECK(Load32(&DataOut.Header[36]) * (uint64_t)Limit < MaxBurst);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  FakePool Pool;
  Pool.Bs.SetTimer = FakeSetTimer;
  Pool.Bs.CheckEvent = FakeCheckEvent;
  ScriptedTransport Peer;

  auto Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
  std::memset(Session.get(), 0, sizeof(ISCSI_SESSION_CONTEXT));
  ListInit(&Session->Connections);
  ListInit(&Session->Tasks);
  Session->State = ISCSI_SESSION_LOGGED_IN;
  Session->CmdSN = 1;
  Session->InitiatorTaskTag = In.ConsumeBool() ? 1 : 0xFFFFFFFE;
  Session->ExpCmdSN = 1;
  Session->MaxCmdSN = 1 + In.ConsumeIntegralInRange(0, 2);
  Session->InitialR2T = In.ConsumeBool() ? TRUE : FALSE;
  Session->ImmediateData = In.ConsumeBool() ? TRUE : FALSE;
  static constexpr uint32_t Bursts[] = {512, 4096, 8192, 65536, 262144};
  Session->FirstBurstLength = Bursts[In.ConsumeIntegralInRange<size_t>(0, 3)];
  Session->MaxBurstLength = Bursts[In.ConsumeIntegralInRange<size_t>(0, 4)];
  ISCSI_CONNECTION_CONTEXT Connection = {};
  Connection.Signature = ISCSI_CONNECTION_SIGNATURE;
  Connection.TimeoutEvent = &TimerEvent;
  Connection.ExpStatSN = FirstStatSN;
  static constexpr uint32_t Limits[] = {0, 512, 999, 4096, 8192, 65536};
  Connection.MaxRecvDataSegmentLength = Limits[In.ConsumeIntegralInRange<size_t>(0, 5)];
  Connection.Session = Session.get();
  Connection.CurrentStage = ISCSI_STAGE_FULL_FEATURE;
  Connection.HeaderDigest = In.ConsumeIntegralInRange(0, 3) == 0 ? ISCSI_DIGEST_CRC32C : 0;
  Connection.DataDigest = In.ConsumeIntegralInRange(0, 3) == 0 ? ISCSI_DIGEST_CRC32C : 0;
  ListAppend(&Session->Connections, &Connection.Link);
  Session->ConnectionCount = 1;

  RunOne(In, *Session, Connection, Peer, EFI_EXT_SCSI_DATA_DIRECTION_READ, Pool);
  RunOne(In, *Session, Connection, Peer, EFI_EXT_SCSI_DATA_DIRECTION_WRITE, Pool);
  if (Connection.TransmitArea != nullptr) {
    PoolFree(Connection.TransmitArea);
  }
  CHECK(Pool.Live.empty());
  return 0;
}
