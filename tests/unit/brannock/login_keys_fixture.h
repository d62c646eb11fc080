// A session and its connection as a login leaves them before the keys are
// checked, and the target's answer queued the way Login Responses queue it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "drivers/brannock/connection.h"
#include "drivers/brannock/pdu_formats.h"
#include "tests/unit/support/fake_pool.h"

// Entries as the wire carries them: each followed by its NUL.
inline std::string Keys(std::initializer_list<std::string> Entries) {
  std::string Out;
  for (const std::string &Entry : Entries) {
    Out += Entry;
    Out += '\0';
  }
  return Out;
}

class LoginKeysTest : public ::testing::Test {
 protected:
  LoginKeysTest() {
    Session.Signature = ISCSI_SESSION_SIGNATURE;
    // What every new or reinstated session offers.
    Session.MaxBurstLength = 262144;
    Session.FirstBurstLength = 65536;
    Session.DefaultTime2Wait = 2;
    Session.DefaultTime2Retain = 20;
    Session.MaxConnections = 1;
    Session.InitialR2T = FALSE;
    Session.ImmediateData = TRUE;
    Session.MaxOutstandingR2T = 1;
    Session.DataPDUInOrder = TRUE;
    Session.DataSequenceInOrder = TRUE;
    Session.ErrorRecoveryLevel = 0;
    Connection.Signature = ISCSI_CONNECTION_SIGNATURE;
    Connection.Session = &Session;
    Connection.NextStage = ISCSI_STAGE_OPERATIONAL;
    Connection.MaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
    PacketQueueInit(&Connection.ResponseQueue);
  }

  void TearDown() override {
    PacketQueueFlush(&Connection.ResponseQueue);
    EXPECT_EQ(Fake.BadFrees, 0u);
    EXPECT_TRUE(Fake.Live.empty()) << Fake.Live.size() << " allocations leaked";
  }

  // Queues Text as Login Responses would: in Pieces data segments (the C bit
  // splits an answer anywhere, even inside a key).
  void QueueAnswer(const std::string &Text, size_t Pieces = 1) {
    PacketQueueFlush(&Connection.ResponseQueue);
    size_t Step = Pieces > 1 ? Text.size() / Pieces + 1 : Text.size();
    size_t Offset = 0;
    do {
      size_t Length = std::min(Step, Text.size() - Offset);
      PACKET_BUFFER *Part = PacketBufferAllocate((UINT32)Length);
      ASSERT_NE(Part, nullptr);
      UINT8 *Bytes = PacketBufferAllocateSpace(Part, (UINT32)Length, FALSE);
      ASSERT_TRUE(Length == 0 || Bytes != nullptr);
      std::memcpy(Bytes, Text.data() + Offset, Length);
      PacketQueueAppend(&Connection.ResponseQueue, Part);
      Offset += Length;
    } while (Offset < Text.size());
  }

  // The key text of a request built by Append, secrets masked.
  template <class APPEND>
  std::string RequestText(APPEND Append, EFI_STATUS *Status, UINT8 *Flags = nullptr) {
    PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 8192);
    EXPECT_NE(Pdu, nullptr);
    *Status = Append(&Connection, Pdu);
    std::string Text(Pdu->TotalSize - ISCSI_BHS_SIZE, '\0');
    PacketBufferCopy(Pdu, ISCSI_BHS_SIZE, (UINT32)Text.size(), (UINT8 *)Text.data());
    if (Flags != nullptr) {
      *Flags = PduHeader(Pdu)->Flags;
    }
    EXPECT_EQ(DataSegmentLengthOf(PduHeader(Pdu)), Text.size());
    PacketBufferFree(Pdu);
    return Text;
  }

  // Failure messages never show a secret.
  std::string Printable(std::string Text) const {
    for (const char *Secret :
         {Session.AuthData.Config.ChapSecret, Session.AuthData.Config.ReverseChapSecret}) {
      std::string Value(Secret, strnlen(Secret, ISCSI_CHAP_SECRET_SIZE));
      for (size_t At; !Value.empty() && (At = Text.find(Value)) != std::string::npos;) {
        Text.replace(At, Value.size(), "<secret>");
      }
    }
    std::string Out;
    for (char C : Text) {
      Out += C == 0 ? std::string("\\0") : std::string(1, C);
    }
    return Out;
  }

  FakePool Fake;
  ISCSI_SESSION_CONTEXT Session = {};
  ISCSI_CONNECTION_CONTEXT Connection = {};
};
