// Fuzz target for the target's login answers: arbitrary text, or answers made
// of known keys with odd values, split over queued Login Responses as the C bit
// splits them, through KeyValueListParse, OperationalKeysCheck and every step
// of the CHAP answer check. Whatever the answer, nothing is read or written
// outside its buffers, nothing leaks, and what is adopted stays within what
// was offered and what the protocol allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/chap.h"
#include "drivers/brannock/connection.h"
#include "drivers/brannock/text_keys.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/support/fake_pool.h"

namespace {

// Operational and CHAP keys share one table, so either check can meet keys that belong to the
// other. The parser pass at the end also asks for each of these names in turn.
const char *const KnownKeys[] = {
    "HeaderDigest",
    "DataDigest",
    "ErrorRecoveryLevel",
    "InitialR2T",
    "ImmediateData",
    "MaxRecvDataSegmentLength",
    "MaxBurstLength",
    "FirstBurstLength",
    "MaxConnections",
    "DataPDUInOrder",
    "DataSequenceInOrder",
    "DefaultTime2Wait",
    "DefaultTime2Retain",
    "MaxOutstandingR2T",
    "TargetAlias",
    "SessionType",
    "TargetPortalGroupTag",
    "AuthMethod",
    "CHAP_A",
    "CHAP_I",
    "CHAP_C",
    "CHAP_N",
    "CHAP_R",
    "TargetAddress",
    "X-com.example.Vendor",
};

// Many numbers come in pairs around a limit, such as 511 and 512 or 3600 and 3601. 4294967296 no
// longer fits 32 bits and 18446744073709551616 no longer fits 64. The two long hex strings encode
// 16 and 15 bytes.
const char *const OddValues[] = {
    "None",
    "CRC32",
    "Yes",
    "No",
    "yes",
    "",
    "0",
    "1",
    "2",
    "3",
    "5",
    "7",
    "511",
    "512",
    "3600",
    "3601",
    "65535",
    "65536",
    "16777215",
    "16777216",
    "4294967295",
    "4294967296",
    "18446744073709551616",
    "0x10",
    "CHAP",
    "None,CRC32",
    "0x",
    "0x0",
    "0X0a1B",
    "0x000102030405060708090A0B0C0D0E0F",
    "0x000102030405060708090A0B0C0D0E",
    "Reject",
};

// An answer made of known keys with odd, long or random values.
std::string MadeAnswer(FuzzedDataProvider &Input) {
  std::string Text;
  size_t Entries = Input.ConsumeIntegralInRange<size_t>(0, 40);
  // Once the input runs out every draw returns its minimum, so going on would only repeat the
  // first key with the first value.
  for (size_t Index = 0; Index < Entries && Input.remaining_bytes() > 0; Index++) {
    Text += KnownKeys[Input.ConsumeIntegralInRange<size_t>(0, std::size(KnownKeys) - 1)];
    Text += '=';
    switch (Input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1:
        Text += OddValues[Input.ConsumeIntegralInRange<size_t>(0, std::size(OddValues) - 1)];
        break;
      case 2:
        // Up to 2100 digits encode 1050 bytes; an odd count leaves half a byte over.
        Text += "0x" + std::string(Input.ConsumeIntegralInRange<size_t>(0, 2100), 'A');
        break;
      default:
        // The random bytes may include NUL or '=', so one entry can reach the parser as several,
        // or as one without a key.
        Text += Input.ConsumeRandomLengthString(64);
        break;
    }
    Text += '\0';
  }
  return Text;
}

// The answer as Login Responses deliver it: data segments queued one after
// the other.
void QueueAnswer(PACKET_QUEUE *Queue, const std::string &Text, FuzzedDataProvider &Input) {
  size_t Offset = 0;
  // The body runs at least once, so an empty answer still queues one segment of length zero.
  do {
    size_t Length = Input.ConsumeIntegralInRange<size_t>(0, Text.size() - Offset);
    // With no input left the drawn length would be 0 each time and Offset would never advance;
    // taking the whole rest ends the loop.
    if (Input.remaining_bytes() == 0) {
      Length = Text.size() - Offset;
    }
    PACKET_BUFFER *Part = PacketBufferAllocate((UINT32)Length);
    CHECK(Part != nullptr);
    UINT8 *Bytes = PacketBufferAllocateSpace(Part, (UINT32)Length, FALSE);
    CHECK(Length == 0 || Bytes != nullptr);
    std::memcpy(Bytes, Text.data() + Offset, Length);
    PacketQueueAppend(Queue, Part);
    Offset += Length;
  } while (Offset < Text.size());
}

// Holds for a refused answer too, since the caller runs it whatever the status. Numbers may only
// go down from the offer. ImmediateData may only turn from yes to no, while InitialR2T and the two
// ordering flags may only turn from no to yes.
void CheckAdopted(const ISCSI_SESSION_CONTEXT &Offered, const ISCSI_SESSION_CONTEXT &Session,
                  const ISCSI_CONNECTION_CONTEXT &Connection) {
  CHECK(Connection.HeaderDigest == ISCSI_DIGEST_NONE && Connection.DataDigest == ISCSI_DIGEST_NONE);
  // The default is the value the connection starts with, so it stands when the answer changes
  // nothing.
  CHECK(Connection.MaxRecvDataSegmentLength == ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH ||
        (Connection.MaxRecvDataSegmentLength >= ISCSI_MIN_RECV_DATA_SEGMENT_LENGTH &&
         Connection.MaxRecvDataSegmentLength <= ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH));
  CHECK(Session.ErrorRecoveryLevel <= Offered.ErrorRecoveryLevel);
  CHECK(Session.MaxBurstLength <= Offered.MaxBurstLength);
  CHECK(Session.FirstBurstLength <= Offered.FirstBurstLength);
  CHECK(Session.MaxConnections >= 1 && Session.MaxConnections <= Offered.MaxConnections);
  CHECK(Session.MaxOutstandingR2T >= 1 && Session.MaxOutstandingR2T <= Offered.MaxOutstandingR2T);
  // These two are held to the limit of 3600 and not to the offer, so an adopted time may be longer
  // than the offered one.
  CHECK(Session.DefaultTime2Wait <= 3600 && Session.DefaultTime2Retain <= 3600);
  CHECK(!Session.ImmediateData || Offered.ImmediateData);
  CHECK(Session.InitialR2T || !Offered.InitialR2T);
  CHECK(Session.DataPDUInOrder || !Offered.DataPDUInOrder);
  CHECK(Session.DataSequenceInOrder || !Offered.DataSequenceInOrder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  FakePool Pool;

  ISCSI_SESSION_CONTEXT Session = {};
  Session.MaxBurstLength = Input.ConsumeIntegralInRange<UINT32>(0, 262144);
  Session.FirstBurstLength = Input.ConsumeIntegralInRange<UINT32>(0, 65536);
  Session.DefaultTime2Wait = Input.ConsumeIntegralInRange<UINT32>(0, 3600);
  Session.DefaultTime2Retain = Input.ConsumeIntegralInRange<UINT32>(0, 3600);
  // Starts at 1, as does MaxOutstandingR2T, because CheckAdopted demands at least 1 even when
  // nothing is adopted.
  Session.MaxConnections = Input.ConsumeIntegralInRange<UINT32>(1, 65535);
  Session.MaxOutstandingR2T = Input.ConsumeIntegralInRange<UINT16>(1, 65535);
  Session.ErrorRecoveryLevel = Input.ConsumeIntegralInRange<UINT8>(0, 2);
  Session.InitialR2T = Input.ConsumeBool();
  Session.ImmediateData = Input.ConsumeBool();
  Session.DataPDUInOrder = Input.ConsumeBool();
  Session.DataSequenceInOrder = Input.ConsumeBool();
  ISCSI_CHAP_SETTINGS &Chap = Session.AuthData.Config;
  Chap.ChapType = Input.ConsumeIntegralInRange<UINT8>(0, 3);
  std::strcpy(Chap.ChapSecret, "fuzzing-secret!");
  std::strcpy(Chap.ReverseChapSecret, Input.ConsumeBool() ? "reverse-secret" : "short");
  Session.AuthData.Exchange.OutChallengeLength = CHAP_OUT_CHALLENGE_LENGTH;
  // Copied after the last offered field is set and before any check runs, since the checks change
  // Session in place.
  const ISCSI_SESSION_CONTEXT Offered = Session;

  ISCSI_CONNECTION_CONTEXT Connection = {};
  Connection.Session = &Session;
  Connection.MaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
  // The CHAP check is entered directly at any of these steps, without the earlier ones having run.
  Connection.AuthStep = Input.ConsumeIntegralInRange<UINT8>(0, 5);
  PacketQueueInit(&Connection.ResponseQueue);

  bool Operational = Input.ConsumeBool();
  std::string Text =
      Input.ConsumeBool() ? MadeAnswer(Input) : Input.ConsumeRandomLengthString(4096);
  QueueAnswer(&Connection.ResponseQueue, Text, Input);
  // Allocation failures anywhere, or none.
  Pool.FailAfter = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<int>(0, 50) : -1;

  if (Operational) {
    EFI_STATUS Status = OperationalKeysCheck(&Connection);
    CHECK(Status == EFI_SUCCESS || Status == EFI_PROTOCOL_ERROR || Status == EFI_OUT_OF_RESOURCES);
    CheckAdopted(Offered, Session, Connection);
  } else {
    // Kept because the check may move AuthStep on, which it may do only when it succeeds.
    UINT8 Step = Connection.AuthStep;
    EFI_STATUS Status = ChapCheckAnswer(&Connection);
    CHECK(Status == EFI_SUCCESS || Status == EFI_PROTOCOL_ERROR || Status == EFI_OUT_OF_RESOURCES ||
          Status == EFI_SECURITY_VIOLATION);
    CHECK(Status != EFI_SECURITY_VIOLATION || Step == CHAP_STEP_VERIFY);
    CHECK(Session.AuthData.Exchange.InChallengeLength <= CHAP_CHALLENGE_SIZE);
    CHECK(Connection.AuthStep == Step || Status == EFI_SUCCESS);
    CHECK(std::strcmp(Chap.ChapSecret, "fuzzing-secret!") == 0);
  }

  // The parser on its own, over text of exactly its size.
  Pool.FailAfter = -1;
  // Unlike the string, this copy has no terminator behind its last byte, so the sanitizer sees a
  // read one byte too far.
  std::vector<CHAR8> Raw(Text.begin(), Text.end());
  KEY_VALUE_LIST *List = KeyValueListParse(Raw.data(), (UINT32)Raw.size());
  if (List != nullptr) {
    for (const char *Key : KnownKeys) {
      CHAR8 *Value = KeyValueListTake(List, Key);
      // Values point into Raw and are not copies, so Raw must outlive the list.
      CHECK(Value == nullptr || (Value >= Raw.data() && Value < Raw.data() + Raw.size()));
    }
    KeyValueListFree(List);
  }

  // Releases the segments still queued, which would otherwise count as leaks in the next check.
  PacketQueueFlush(&Connection.ResponseQueue);
  CHECK(Pool.Live.empty());
  CHECK(Pool.BadFrees == 0);
  return 0;
}
