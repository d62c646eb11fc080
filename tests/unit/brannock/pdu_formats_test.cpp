// Building PDUs (key text, pads, caller data joined in place) and the
// sequence-number rules, against a pool that counts live allocations.
#include "drivers/brannock/pdu_formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/session.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// Copies the whole PDU out, so that one spread over several views compares as a single flat
// string. The returned count is checked because a short copy would leave zeros that could pass for
// header bytes or a pad.
std::string Bytes(PACKET_BUFFER *Pdu) {
  std::string Out(Pdu->TotalSize, '\0');
  EXPECT_EQ(PacketBufferCopy(Pdu, 0, Pdu->TotalSize, (UINT8 *)Out.data()), Pdu->TotalSize);
  return Out;
}

class PduTest : public ::testing::Test {
 protected:
  // Runs after each test, so a body that forgets to free a packet fails here even when its own
  // checks passed.
  void TearDown() override {
    EXPECT_EQ(Fake.BadFrees, 0u);
    EXPECT_TRUE(Fake.Live.empty()) << Fake.Live.size() << " allocations leaked";
  }
  FakePool Fake;
};

TEST_F(PduTest, CreateReservesAZeroedHeaderAndLeavesTheRoomAfterIt) {
  PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 100);
  ASSERT_NE(Pdu, nullptr);
  EXPECT_EQ(Pdu->TotalSize, ISCSI_BHS_SIZE);
  EXPECT_EQ(Bytes(Pdu), std::string(48, '\0'));
  ISCSI_BASIC_HEADER *Header = PduHeader(Pdu);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ((UINT8 *)Header, Pdu->Views[0].Head);
  // The 100 bytes asked for are room behind the header: they can be taken in full, and after that
  // not one byte more.
  EXPECT_NE(PacketBufferAllocateSpace(Pdu, 100, FALSE), nullptr);
  EXPECT_EQ(PacketBufferAllocateSpace(Pdu, 1, FALSE), nullptr);
  PacketBufferFree(Pdu);

  // With 0 the very next allocation fails. The first packet is already freed, so TearDown also
  // shows that the failed create kept nothing.
  Fake.FailAfter = 0;
  EXPECT_EQ(PduCreate(ISCSI_BHS_SIZE, 100), nullptr);
}

TEST_F(PduTest, KeyValuesAppendTextAndCountItInTheHeader) {
  PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 64);
  ASSERT_NE(Pdu, nullptr);
  ASSERT_EQ(PduAppendKeyValue(Pdu, "HeaderDigest", "None"), EFI_SUCCESS);
  ASSERT_EQ(PduAppendKeyValue(Pdu, "A", ""), EFI_SUCCESS);
  // The length is given because the text holds NULs: "HeaderDigest=None" and its NUL are 18 bytes,
  // "A=" and its NUL are 3, together 21. An empty value still gets its '=' and its NUL.
  const std::string Text("HeaderDigest=None\0A=\0", 21);
  EXPECT_EQ(DataSegmentLengthOf(PduHeader(Pdu)), Text.size());
  EXPECT_EQ(Bytes(Pdu).substr(48), Text);

  // The pad goes on after the last key: its size comes from the finished text count, and later
  // text would sit behind pad bytes that the header does not count.
  ASSERT_EQ(PduAppendPad(Pdu, DataSegmentLengthOf(PduHeader(Pdu))), EFI_SUCCESS);
  EXPECT_EQ(Pdu->TotalSize, 48u + 24u) << "21 bytes of text padded to 24";
  EXPECT_EQ(Bytes(Pdu).substr(48 + 21), std::string(3, '\0'));
  EXPECT_EQ(DataSegmentLengthOf(PduHeader(Pdu)), 21u) << "the pad is not counted";
  PacketBufferFree(Pdu);
}

TEST_F(PduTest, KeyValueWithoutRoomOrWithoutHeaderAppendsNothing) {
  PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 8);
  ASSERT_NE(Pdu, nullptr);
  // "Key=Value" with its NUL needs 10 bytes and there are 8. Neither the packet nor the header's
  // count may move, or the two would disagree about the text.
  EXPECT_EQ(PduAppendKeyValue(Pdu, "Key", "Value"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pdu->TotalSize, 48u);
  EXPECT_EQ(DataSegmentLengthOf(PduHeader(Pdu)), 0u);
  EXPECT_EQ(PduAppendKeyValue(Pdu, "K", "12345"), EFI_SUCCESS) << "exactly 8 bytes fit";
  EXPECT_EQ(PduAppendPad(Pdu, 0), EFI_SUCCESS) << "no pad, no room needed";
  // The room is used up by now, and a length of 1 needs 3 pad bytes.
  EXPECT_EQ(PduAppendPad(Pdu, 1), EFI_OUT_OF_RESOURCES);
  PacketBufferFree(Pdu);

  // At 47 bytes the packet is one short of a header, so there is no length field to count the text
  // in. The 17 bytes of room left would hold the 10 bytes of text, so the status is about the
  // header and not about space.
  PACKET_BUFFER *Short = PacketBufferAllocate(64);
  ASSERT_NE(Short, nullptr);
  ASSERT_NE(PacketBufferAllocateSpace(Short, 47, FALSE), nullptr);
  EXPECT_EQ(PduAppendKeyValue(Short, "Key", "Value"), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Short->TotalSize, 47u);
  PacketBufferFree(Short);
}

TEST_F(PduTest, PadLengthRoundsUpToFour) {
  const UINT32 Pads[] = {0, 3, 2, 1, 0, 3};
  for (UINT32 Length = 0; Length < 6; Length++) {
    EXPECT_EQ(PadLength(Length), Pads[Length]) << Length;
  }
  // 0xFFFFFFFF leaves 3 when divided by four, so the pad is 1, although the padded length itself
  // no longer fits in 32 bits.
  EXPECT_EQ(PadLength(0xFFFFFFFF), 1u);
}

// Caller data is viewed in place, padded from a constant zero area, and left
// alone when the PDU goes.
TEST_F(PduTest, DataFromBufferViewsTheCallersBytesAndPadsThem) {
  // No data at all, a whole word, a pad of 3 and a pad of 1. Length 0 must still give a packet, an
  // empty one, and not a null that reads as a failure.
  for (UINT32 Length : {0u, 4u, 5u, 7u}) {
    std::vector<UINT8> Data(Length, 0x5A);
    PACKET_BUFFER *Pdu = PduDataFromBuffer(Data.data(), Length);
    ASSERT_NE(Pdu, nullptr);
    EXPECT_EQ(Pdu->TotalSize, Length + PadLength(Length)) << Length;
    if (Length != 0) {
      EXPECT_EQ(Pdu->Views[0].Head, Data.data()) << "no copy of " << Length << " bytes";
    }
    EXPECT_EQ(Bytes(Pdu), std::string(Length, 0x5A) + std::string(PadLength(Length), '\0'));
    PacketBufferFree(Pdu);
    EXPECT_EQ(Data, std::vector<UINT8>(Length, 0x5A));
  }
}

TEST_F(PduTest, JoinKeepsThePartsAliveUntilTheJoinedPduGoes) {
  PACKET_BUFFER *Header = PduCreate(ISCSI_BHS_SIZE, 0);
  ASSERT_NE(Header, nullptr);
  PduHeader(Header)->OpCode = ISCSI_OPCODE_SCSI_DATA_OUT;
  UINT8 Data[6] = {1, 2, 3, 4, 5, 6};
  // The join takes over both parts: the data packet is handed in without a name, and the test
  // frees only the joined PDU. TearDown then shows that the parts went with it.
  PACKET_BUFFER *Joined = PduJoin(Header, PduDataFromBuffer(Data, sizeof(Data)));
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Joined->TotalSize, 48u + 8u);
  std::string Expected(48, '\0');
  Expected[0] = ISCSI_OPCODE_SCSI_DATA_OUT;
  Expected += std::string("\1\2\3\4\5\6\0\0", 8);
  EXPECT_EQ(Bytes(Joined), Expected);
  ASSERT_NE(PduHeader(Joined), nullptr);
  PacketBufferFree(Joined);
}

// A join that cannot be made still releases both parts, so callers never
// have to.
TEST_F(PduTest, FailedJoinReleasesBothParts) {
  // Each round lets one more allocation of the join succeed before one fails. A join that needs
  // fewer than that succeeds, and its result is freed like any other.
  for (int Fail = 0; Fail < 3; Fail++) {
    PACKET_BUFFER *Header = PduCreate(ISCSI_BHS_SIZE, 0);
    UINT8 Data[4] = {};
    PACKET_BUFFER *Part = PduDataFromBuffer(Data, sizeof(Data));
    ASSERT_NE(Header, nullptr);
    ASSERT_NE(Part, nullptr);
    Fake.FailAfter = Fail;
    PACKET_BUFFER *Joined = PduJoin(Header, Part);
    // Failures are switched off again so that the next round can build its two parts.
    Fake.FailAfter = -1;
    if (Joined != nullptr) {
      PacketBufferFree(Joined);
    }
    EXPECT_TRUE(Fake.Live.empty()) << "allocation " << Fail << " failed";
  }
}

TEST(Sequence, CheckMovesOnlyOnTheExpectedNumber) {
  struct CASE {
    UINT32 Expected;
    UINT32 Received;
    EFI_STATUS Status;
    UINT32 After;
  };
  // A match moves the expected number on by one, from 0xFFFFFFFF to 0 at the wrap. A number ahead
  // (7 for 5) is a gap and one behind (4 for 5) is old; the statuses differ so that a caller can
  // tell them apart, and neither moves the expected number.
  const CASE Cases[] = {
      {5, 5, EFI_SUCCESS, 6},
      {5, 7, EFI_PROTOCOL_ERROR, 5},
      {5, 4, EFI_NOT_READY, 5},
      {0xFFFFFFFF, 0xFFFFFFFF, EFI_SUCCESS, 0},
      {0xFFFFFFFF, 0, EFI_PROTOCOL_ERROR, 0xFFFFFFFF},
      {0, 0xFFFFFFFF, EFI_NOT_READY, 0},
      {0, 0x80000000, EFI_PROTOCOL_ERROR, 0},  // cannot be ordered: a gap
  };
  for (const CASE &Case : Cases) {
    UINT32 Expected = Case.Expected;
    EXPECT_EQ(SequenceCheck(&Expected, Case.Received), Case.Status)
        << "expected " << Case.Expected << ", received " << Case.Received;
    EXPECT_EQ(Expected, Case.After)
        << "expected " << Case.Expected << ", received " << Case.Received;
  }
}

TEST(Sequence, SerialComparison) {
  EXPECT_TRUE(SequenceGreater(1, 0));
  EXPECT_TRUE(SequenceGreater(0, 0xFFFFFFFF));
  // 0x7FFFFFFF is the furthest a number can be ahead. At a distance of 0x80000000 neither of the
  // two is greater, whichever way round they are compared.
  EXPECT_TRUE(SequenceGreater(0x7FFFFFFF, 0));
  EXPECT_FALSE(SequenceGreater(0x80000000, 0));
  EXPECT_FALSE(SequenceGreater(0, 0x80000000));
  EXPECT_FALSE(SequenceGreater(3, 3));
  EXPECT_FALSE(SequenceGreater(0xFFFFFFFF, 0));
}

TEST(Sequence, WindowMovesForwardOnlyAndIgnoresAClosedOne) {
  struct CASE {
    UINT32 MaxCmdSN, ExpCmdSN;  // the session's
    UINT32 NewMax, NewExp;      // the target's
    UINT32 AfterMax, AfterExp;
  };
  // The two numbers move separately: in the third case 5 is older than 10 and MaxCmdSN stays,
  // while ExpCmdSN goes on to 6. An invalid pair is dropped whole, so in the fourth case the newer
  // ExpCmdSN 6 is not taken either. In the last case 2 counts as later than 0xFFFFFFFF.
  const CASE Cases[] = {
      {10, 5, 12, 6, 12, 6},
      {10, 5, 9, 4, 10, 5},                  // both older: kept
      {10, 5, 5, 6, 10, 6},                  // MaxCmdSN = ExpCmdSN - 1: an empty window, valid
      {10, 5, 4, 6, 10, 5},                  // MaxCmdSN < ExpCmdSN - 1: ignored
      {0xFFFFFFFF, 0xFFFFFFF0, 2, 1, 2, 1},  // across the wrap
  };
  for (const CASE &Case : Cases) {
    ISCSI_SESSION_CONTEXT Session = {};
    Session.MaxCmdSN = Case.MaxCmdSN;
    Session.ExpCmdSN = Case.ExpCmdSN;
    SequenceUpdateWindow(&Session, Case.NewMax, Case.NewExp);
    EXPECT_EQ(Session.MaxCmdSN, Case.AfterMax) << "window " << Case.NewExp << ".." << Case.NewMax;
    EXPECT_EQ(Session.ExpCmdSN, Case.AfterExp) << "window " << Case.NewExp << ".." << Case.NewMax;
  }
}

TEST(ScsiCommandAhs, SizesInWholeWords) {
  struct CASE {
    UINT32 CdbLength;
    BOOLEAN Bidirectional;
    UINT32 Bytes;
  };
  // The basic header holds 16 CDB bytes; the rest goes into an AHS with 4 bytes of its own header,
  // rounded up to whole words. 17 bytes give 4 + 1 = 5, so 8; 21 give 4 + 5 = 9, so 12. A
  // bidirectional command adds 8: for 260 bytes, 4 + 244 + 8 = 256.
  const CASE Cases[] = {
      {6, FALSE, 0},    {16, FALSE, 0},  {17, FALSE, 8}, {20, FALSE, 8},
      {21, FALSE, 12},  {32, FALSE, 20}, {6, TRUE, 8},   {32, TRUE, 28},  // TotalAHSLength 7
      {260, TRUE, 256},
  };
  for (const CASE &Case : Cases) {
    UINT32 Bytes = ScsiCommandAhsSize(Case.CdbLength, Case.Bidirectional);
    EXPECT_EQ(Bytes, Case.Bytes) << Case.CdbLength << "-byte CDB"
                                 << (Case.Bidirectional ? ", bidirectional" : "");
    // The header counts the AHS in four-byte words, so a remainder could not be expressed.
    EXPECT_EQ(Bytes % 4, 0u);
  }
}

TEST(DataSegmentLength, TwentyFourBitsBigEndian) {
  ISCSI_BASIC_HEADER Header = {};
  DataSegmentLengthSet(&Header, 0x123456);
  EXPECT_EQ(Header.DataSegmentLength[0], 0x12);
  EXPECT_EQ(Header.DataSegmentLength[1], 0x34);
  EXPECT_EQ(Header.DataSegmentLength[2], 0x56);
  EXPECT_EQ(DataSegmentLengthOf(&Header), 0x123456u);
  // The length lies in bytes 5 to 7. A store of a full 32-bit word would spill into one of the
  // neighbouring fields checked here.
  EXPECT_EQ(Header.TotalAhsLength, 0) << "byte 4 untouched";
  EXPECT_EQ(Header.Lun[0], 0) << "byte 8 untouched";
}

}  // namespace
