// Receiving whole PDUs from a scripted peer: data segments and their pads,
// Data-In placed in the caller's buffer, and the PDUs refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/pdu_formats.h"
#include "tests/unit/brannock/scripted_transport.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// A target PDU: its BHS, the data segment and the pad (filled with 0xEE, so
// that a pad taken for data shows).
std::vector<uint8_t> TargetPdu(UINT8 Opcode, const std::string &Data, UINT32 BufferOffset = 0) {
  // The length field gets the size without the pad: for 5 data bytes it says 5, while the PDU
  // takes 48 + 5 + 3 = 56 bytes. The header starts zeroed, so it announces no additional header
  // and the data begins at byte 48.
  std::vector<uint8_t> Bytes(ISCSI_BHS_SIZE, 0);
  Bytes[0] = Opcode;
  Bytes[1] = 0x80;
  DataSegmentLengthSet(Bytes.data(), (UINT32)Data.size());
  Bytes[16] = 0x12;  // an ITT
  // Bytes 40 to 43 are the Buffer Offset of a Data-In, in network order. Other opcodes get them
  // too, zero by default.
  UINT32 Offset = HostToNet32(BufferOffset);
  std::memcpy(&Bytes[40], &Offset, 4);
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  Bytes.insert(Bytes.end(), PadLength((UINT32)Data.size()), 0xEE);
  return Bytes;
}

std::string Contents(PACKET_BUFFER *Pdu) {
  std::string Out(Pdu->TotalSize, '\0');
  PacketBufferCopy(Pdu, 0, Pdu->TotalSize, (UINT8 *)Out.data());
  return Out;
}

// Each test gets a fresh pool, peer and connection. TearDown wants every allocation returned, so a
// test must free each PDU it receives or it fails at its end.
class PduReceiveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(Fake.BadFrees, 0u);
    EXPECT_TRUE(Fake.Live.empty()) << Fake.Live.size() << " allocations leaked";
  }

  EFI_STATUS Receive(PACKET_BUFFER **Pdu, UINT8 *Buffer = nullptr, UINT32 Length = 0,
                     EFI_EVENT Timeout = nullptr) {
    return PduReceive(&Connection, Pdu, Buffer, Length, Timeout);
  }

  FakePool Fake;
  ScriptedTransport Peer;
  ISCSI_SESSION_CONTEXT Session = {};
  ISCSI_CONNECTION_CONTEXT Connection = {.Session = &Session};
};

// Five data bytes take eight on the wire; the next PDU starts right after.
TEST_F(PduReceiveTest, DataSegmentIsReceivedWithItsPadAndShownWithout) {
  // The length is spelled out since the literal holds a NUL: the key's terminator counts as data,
  // which makes five bytes and a pad of three.
  Peer.Push(TargetPdu(ISCSI_OPCODE_LOGIN_RESPONSE, std::string("A=12\0", 5)));
  Peer.Push(TargetPdu(ISCSI_OPCODE_NOP_IN, ""));
  PACKET_BUFFER *Pdu = nullptr;
  ASSERT_EQ(Receive(&Pdu), EFI_SUCCESS);
  ASSERT_NE(Pdu, nullptr);
  EXPECT_EQ(Pdu->TotalSize, 48u + 5u);
  EXPECT_EQ(Contents(Pdu).substr(48), std::string("A=12\0", 5));
  ASSERT_NE(PduHeader(Pdu), nullptr);
  EXPECT_EQ(PduHeader(Pdu)->OpCode, ISCSI_OPCODE_LOGIN_RESPONSE);
  PacketBufferFree(Pdu);

  // Had the pad been left in the stream, this header would begin with 0xEE bytes and the checks
  // below would fail.
  ASSERT_EQ(Receive(&Pdu), EFI_SUCCESS);
  EXPECT_EQ(Pdu->TotalSize, 48u);
  EXPECT_EQ(PduHeader(Pdu)->OpCode, ISCSI_OPCODE_NOP_IN);
  PacketBufferFree(Pdu);
  EXPECT_TRUE(Peer.Incoming.empty());
}

TEST_F(PduReceiveTest, DataSegmentsByOpcode) {
  struct CASE {
    UINT8 Opcode;
    EFI_STATUS Status;
  };
  // The case with 0x40 added holds the receiver to ignoring that bit when it judges the opcode.
  const CASE Cases[] = {
      {ISCSI_OPCODE_NOP_IN, EFI_SUCCESS},
      {ISCSI_OPCODE_SCSI_RESPONSE, EFI_SUCCESS},
      {ISCSI_OPCODE_LOGIN_RESPONSE, EFI_SUCCESS},
      {ISCSI_OPCODE_TEXT_RESPONSE, EFI_SUCCESS},
      {ISCSI_OPCODE_ASYNC_MESSAGE, EFI_SUCCESS},
      {0x3C, EFI_SUCCESS},
      {0x3D, EFI_SUCCESS},
      {0x3E, EFI_SUCCESS},
      {ISCSI_OPCODE_REJECT, EFI_SUCCESS},
      {ISCSI_OPCODE_LOGIN_RESPONSE | 0x40, EFI_SUCCESS},  // flag bits above the opcode
      {ISCSI_OPCODE_TASK_MANAGEMENT_RESPONSE, EFI_PROTOCOL_ERROR},
      {ISCSI_OPCODE_LOGOUT_RESPONSE, EFI_PROTOCOL_ERROR},
      {ISCSI_OPCODE_R2T, EFI_PROTOCOL_ERROR},
      {0x27, EFI_PROTOCOL_ERROR},
      {ISCSI_OPCODE_SCSI_COMMAND, EFI_PROTOCOL_ERROR},  // an initiator opcode
      {ISCSI_OPCODE_LOGIN_REQUEST, EFI_PROTOCOL_ERROR},
      {0x1F, EFI_PROTOCOL_ERROR},
  };
  for (const CASE &Case : Cases) {
    // A refused PDU may leave its data unread. Clearing it makes the next case start at a header.
    Peer.Incoming.clear();
    Peer.Push(TargetPdu(Case.Opcode, "data"));
    PACKET_BUFFER *Pdu = nullptr;
    EXPECT_EQ(Receive(&Pdu), Case.Status) << "opcode 0x" << std::hex << (int)Case.Opcode;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Contents(Pdu).substr(48), "data");
      PacketBufferFree(Pdu);
    } else {
      EXPECT_EQ(Pdu, nullptr);
    }
    EXPECT_TRUE(Fake.Live.empty()) << "opcode 0x" << std::hex << (int)Case.Opcode;
  }
}

// A data segment is held to what the connection's phase allows before a
// buffer is had for it: during login what is left of the 64 KiB answer (the
// parts of a continued answer count), afterwards our 64 KiB receive limit. A
// refused length costs no more allocations than a header alone.
TEST_F(PduReceiveTest, DataSegmentLongerThanThePhaseAllowsIsRefusedBeforeAllocating) {
  struct CASE {
    const char *Name;
    UINT8 Stage;
    UINT32 Queued;  // bytes of earlier parts of the answer
    UINT8 Opcode;
    UINT32 Length;
    EFI_STATUS Status;
    UINT32 ConfiguredLimit = 0;  // the platform's receive limit (0: the default)
  };
  // The edges: 65536 passes and 65537 fails; with 60000 bytes queued, 5536 brings the answer to
  // 65536 and passes, 5537 fails. With a configured limit of 262144, 200000 passes though it is
  // over the default, and 262145 fails by one.
  const CASE Cases[] = {
      {"a whole answer in one part", ISCSI_STAGE_SECURITY, 0, ISCSI_OPCODE_LOGIN_RESPONSE, 65536,
       EFI_SUCCESS},
      {"one byte past the answer limit", ISCSI_STAGE_SECURITY, 0, ISCSI_OPCODE_LOGIN_RESPONSE,
       65537, EFI_PROTOCOL_ERROR},
      {"the largest length field", ISCSI_STAGE_SECURITY, 0, ISCSI_OPCODE_LOGIN_RESPONSE, 0xFFFFFF,
       EFI_PROTOCOL_ERROR},
      {"a Reject during login", ISCSI_STAGE_SECURITY, 0, ISCSI_OPCODE_REJECT, 0x100000,
       EFI_PROTOCOL_ERROR},
      {"the rest of a continued answer", ISCSI_STAGE_OPERATIONAL, 60000,
       ISCSI_OPCODE_LOGIN_RESPONSE, 5536, EFI_SUCCESS},
      {"a continued answer past the limit", ISCSI_STAGE_OPERATIONAL, 60000,
       ISCSI_OPCODE_LOGIN_RESPONSE, 5537, EFI_PROTOCOL_ERROR},
      {"a NOP-In of our receive limit", ISCSI_STAGE_FULL_FEATURE, 0, ISCSI_OPCODE_NOP_IN, 65536,
       EFI_SUCCESS},
      {"a NOP-In past our receive limit", ISCSI_STAGE_FULL_FEATURE, 0, ISCSI_OPCODE_NOP_IN,
       0xFFFFFF, EFI_PROTOCOL_ERROR},
      {"a NOP-In past the default limit, within the platform's", ISCSI_STAGE_FULL_FEATURE, 0,
       ISCSI_OPCODE_NOP_IN, 200000, EFI_SUCCESS, 262144},
      {"a NOP-In past the platform's limit", ISCSI_STAGE_FULL_FEATURE, 0, ISCSI_OPCODE_NOP_IN,
       262145, EFI_PROTOCOL_ERROR, 262144},
  };
  // What a header alone costs.
  Peer.Push(TargetPdu(ISCSI_OPCODE_NOP_IN, ""));
  PACKET_BUFFER *Pdu = nullptr;
  // The cost of a header is measured, not written down, so the comparison below holds even if a
  // receive comes to need more or fewer allocations.
  UINTN Before = Fake.Attempts();
  ASSERT_EQ(Receive(&Pdu), EFI_SUCCESS);
  UINTN HeaderAlone = Fake.Attempts() - Before;
  PacketBufferFree(Pdu);

  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer.Incoming.clear();
    PacketQueueInit(&Connection.ResponseQueue);
    if (Case.Queued != 0) {
      // Stands for the earlier parts of a continued answer. It is allocated before the attempts
      // are sampled, so it is not counted as a cost of the receive.
      PACKET_BUFFER *Part = PacketBufferAllocate(Case.Queued);
      ASSERT_NE(Part, nullptr);
      ASSERT_NE(PacketBufferAllocateSpace(Part, Case.Queued, FALSE), nullptr);
      PacketQueueAppend(&Connection.ResponseQueue, Part);
    }
    Connection.CurrentStage = Case.Stage;
    Session.ConfiguredReceiveLimit = Case.ConfiguredLimit;
    // The header is built without data and its length field then overwritten, so a refused case
    // has just 48 bytes on the wire. A receiver that went on to read the data would run dry and
    // return EFI_CONNECTION_FIN instead of EFI_PROTOCOL_ERROR.
    std::vector<uint8_t> Bytes = TargetPdu(Case.Opcode, "");
    DataSegmentLengthSet(Bytes.data(), Case.Length);
    Peer.Push(Bytes);
    if (Case.Status == EFI_SUCCESS) {
      Peer.Push(std::string(Case.Length + PadLength(Case.Length), 'k'));
    }
    Pdu = nullptr;
    Before = Fake.Attempts();
    EXPECT_EQ(Receive(&Pdu), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_NE(Pdu, nullptr);
      EXPECT_EQ(Pdu->TotalSize, 48u + Case.Length);
      PacketBufferFree(Pdu);
    } else {
      EXPECT_EQ(Pdu, nullptr);
      EXPECT_EQ(Fake.Attempts() - Before, HeaderAlone) << "a buffer was asked for";
    }
    PacketQueueFlush(&Connection.ResponseQueue);
    EXPECT_TRUE(Fake.Live.empty());
  }
}

// Without a data segment any header is handed up for its handler to judge.
TEST_F(PduReceiveTest, HeaderAloneOfAnyOpcode) {
  // The first two are refused when they carry data and pass here, as it is the data segment that
  // is judged. A Data-In without data needs no caller's buffer either.
  for (UINT8 Opcode : {ISCSI_OPCODE_R2T, ISCSI_OPCODE_SCSI_COMMAND, ISCSI_OPCODE_SCSI_DATA_IN}) {
    Peer.Push(TargetPdu(Opcode, ""));
    PACKET_BUFFER *Pdu = nullptr;
    ASSERT_EQ(Receive(&Pdu), EFI_SUCCESS) << (int)Opcode;
    EXPECT_EQ(Pdu->TotalSize, 48u);
    PacketBufferFree(Pdu);
  }
}

TEST_F(PduReceiveTest, DataInLandsInTheCallersBufferAtItsOffset) {
  // The 0x55 filling shows stray writes: seven bytes at offset 8 fill bytes 8 to 14, and the one
  // pad byte, 0xEE, would land on byte 15 if it followed the data into the buffer.
  std::vector<UINT8> Buffer(16, 0x55);
  Peer.Push(TargetPdu(ISCSI_OPCODE_SCSI_DATA_IN, "abcdefg", 8));
  PACKET_BUFFER *Pdu = nullptr;
  ASSERT_EQ(Receive(&Pdu, Buffer.data(), (UINT32)Buffer.size()), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer.begin(), Buffer.end()),
            std::string(8, 0x55) + "abcdefg" + std::string(1, 0x55))
      << "the pad goes elsewhere";
  EXPECT_EQ(Pdu->TotalSize, 48u + 7u);
  EXPECT_EQ(Contents(Pdu).substr(48), "abcdefg");
  PacketBufferFree(Pdu);
  EXPECT_TRUE(Peer.Incoming.empty()) << "the pad was consumed";
}

// Checked before a byte lands: the caller's buffer is untouched.
TEST_F(PduReceiveTest, DataInOutsideTheBufferIsRefused) {
  struct CASE {
    UINT32 Offset;
    UINT32 BufferLength;
    bool WithBuffer;
  };
  // The wrapping case catches a sum done in 32 bits: 0xFFFFFFFF + 7 comes to 6, which is below 16
  // and would pass.
  const CASE Cases[] = {
      {10, 16, true},                         // 10 + 7 > 16
      {16, 16, true},                         // starts at the end
      {0xFFFFFFFF, 16, true},                 // an offset that wraps in 32 bits
      {0, 6, true},           {0, 0, false},  // no buffer given
  };
  for (const CASE &Case : Cases) {
    // Eight bytes beyond the stated length belong to the vector but not to the receiver, so an
    // overrun shows in the comparison below. At offset 10, the last of the seven bytes would land
    // on byte 16, the first of this margin.
    std::vector<UINT8> Buffer(Case.BufferLength + 8, 0x55);
    Peer.Incoming.clear();
    Peer.Push(TargetPdu(ISCSI_OPCODE_SCSI_DATA_IN, "abcdefg", Case.Offset));
    PACKET_BUFFER *Pdu = nullptr;
    EXPECT_EQ(Receive(&Pdu, Case.WithBuffer ? Buffer.data() : nullptr, Case.BufferLength),
              EFI_PROTOCOL_ERROR)
        << "offset " << Case.Offset << " into " << Case.BufferLength;
    EXPECT_EQ(Pdu, nullptr);
    EXPECT_EQ(Buffer, std::vector<UINT8>(Case.BufferLength + 8, 0x55));
  }
  std::vector<UINT8> Buffer(16, 0x55);
  Peer.Incoming.clear();
  Peer.Push(TargetPdu(ISCSI_OPCODE_SCSI_DATA_IN, "abcdefg", 9));
  PACKET_BUFFER *Pdu = nullptr;
  EXPECT_EQ(Receive(&Pdu, Buffer.data(), 16), EFI_SUCCESS) << "9 + 7 fits exactly";
  PacketBufferFree(Pdu);
}

TEST_F(PduReceiveTest, PeerThatStopsShortGivesTheChannelStatus) {
  std::vector<uint8_t> Whole = TargetPdu(ISCSI_OPCODE_LOGIN_RESPONSE, "Key=Value");
  // The whole PDU is 48 + 9 + 3 = 60 bytes. The cuts fall before the first byte, within the
  // header, right after it, within the data and one byte short of the pad's end. A missing pad
  // byte thus fails the receive even though all the data has come.
  for (size_t Cut : {size_t(0), size_t(20), size_t(48), size_t(50), Whole.size() - 1}) {
    Peer.Incoming.clear();
    Peer.Push(Whole.data(), Cut);
    PACKET_BUFFER *Pdu = nullptr;
    EXPECT_EQ(Receive(&Pdu), EFI_CONNECTION_FIN) << "cut after " << Cut << " bytes";
    EXPECT_EQ(Pdu, nullptr);
    EXPECT_TRUE(Fake.Live.empty()) << "cut after " << Cut << " bytes";
  }
}

TEST_F(PduReceiveTest, EveryReceiveWaitsOnTheCallersTimeoutEvent) {
  Peer.Push(TargetPdu(ISCSI_OPCODE_LOGIN_RESPONSE, "A=1"));
  PACKET_BUFFER *Pdu = nullptr;
  EFI_EVENT Timeout = (EFI_EVENT)&Timeout;
  ASSERT_EQ(Receive(&Pdu, nullptr, 0, Timeout), EFI_SUCCESS);
  PacketBufferFree(Pdu);
  // A PDU with data takes two receives: the header first, since it gives the length, then the data
  // with its pad. Both must carry the event, or a peer that stalls after the header would not be
  // timed out.
  EXPECT_EQ(Peer.Receives, 2u);
  EXPECT_EQ(Peer.TimedReceives, 2u);
}

TEST_F(PduReceiveTest, AllocationFailuresLeaveNothing) {
  std::vector<UINT8> Buffer(8);
  // The data of a Data-In goes to the caller's buffer and that of a login response does not, so
  // each path has its own allocations to fail.
  for (UINT8 Opcode : {ISCSI_OPCODE_LOGIN_RESPONSE, ISCSI_OPCODE_SCSI_DATA_IN}) {
    // Each round moves the failure one allocation further. The loop ends with the first success,
    // when the failure point lies past the last allocation, so their number need not be known
    // here.
    for (int Fail = 0;; Fail++) {
      Peer.Incoming.clear();
      Peer.Push(TargetPdu(Opcode, "abcde"));
      Fake.FailAfter = Fail;
      PACKET_BUFFER *Pdu = nullptr;
      EFI_STATUS Status = Receive(&Pdu, Buffer.data(), (UINT32)Buffer.size());
      Fake.FailAfter = -1;
      if (Status == EFI_SUCCESS) {
        PacketBufferFree(Pdu);
        break;
      }
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << Fail;
      EXPECT_EQ(Pdu, nullptr);
      EXPECT_TRUE(Fake.Live.empty()) << "allocation " << Fail << " failed";
    }
  }
}

}  // namespace
