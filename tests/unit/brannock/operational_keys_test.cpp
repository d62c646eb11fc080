// The operational stage: the keys offered, and every rule by which the
// target's answers are checked and adopted, as one table.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/brannock/text_keys.h"
#include "tests/unit/brannock/login_keys_fixture.h"

namespace {

// Everything the check may adopt.
struct OUTCOME {
  // The defaults of this struct spell out the state expected after the agreeing answer has been
  // checked, so a table row only writes the fields in which its own result differs.
  UINT32 HeaderDigest = ISCSI_DIGEST_NONE;
  UINT32 DataDigest = ISCSI_DIGEST_NONE;
  // The default session offers 0, so an answer of 1 still leaves 0; a row that wants a higher
  // level has to raise the offer first.
  UINT8 ErrorRecoveryLevel = 0;
  BOOLEAN InitialR2T = FALSE;
  BOOLEAN ImmediateData = TRUE;
  // This is what the target declares, not a negotiated minimum: the request announces 65536 for
  // our own side, yet the target's 262144 is expected here unchanged.
  UINT32 MaxRecvDataSegmentLength = 262144;
  UINT32 MaxBurstLength = 262144;
  UINT32 FirstBurstLength = 65536;
  // With 1 on offer, even the largest legal answer, 65535, leaves 1, which is why that row expects
  // no difference.
  UINT32 MaxConnections = 1;
  BOOLEAN DataPDUInOrder = TRUE;
  BOOLEAN DataSequenceInOrder = TRUE;
  UINT32 DefaultTime2Wait = 2;
  UINT32 DefaultTime2Retain = 20;
  UINT16 MaxOutstandingR2T = 1;
  // The defaulted comparison covers a newly added field by itself. The stream operator below and
  // Outcome() list the fields by hand and must be extended along with the struct.
  bool operator==(const OUTCOME &) const = default;
};

// GoogleTest finds this operator and uses it to print both sides of a failed comparison. The casts
// to int matter for the one-byte fields, which a stream would otherwise write as raw characters: a
// recovery level of 2 would come out as a control character.
std::ostream &operator<<(std::ostream &Out, const OUTCOME &O) {
  return Out << "{digests " << O.HeaderDigest << "/" << O.DataDigest << ", ERL "
             << (int)O.ErrorRecoveryLevel << ", InitialR2T " << (int)O.InitialR2T
             << ", ImmediateData " << (int)O.ImmediateData << ", MRDSL "
             << O.MaxRecvDataSegmentLength << ", MaxBurst " << O.MaxBurstLength << ", FirstBurst "
             << O.FirstBurstLength << ", MaxConnections " << O.MaxConnections << ", PDUInOrder "
             << (int)O.DataPDUInOrder << ", SequenceInOrder " << (int)O.DataSequenceInOrder
             << ", Time2Wait " << O.DefaultTime2Wait << ", Time2Retain " << O.DefaultTime2Retain
             << ", MaxR2T " << O.MaxOutstandingR2T << "}";
}

// A target that agrees with everything offered (and declares a larger
// receive limit), in the order tgtd answers.
const std::vector<std::pair<std::string, std::string>> Agreeing = {
    {"HeaderDigest", "None"},       {"DataDigest", "None"},
    {"ErrorRecoveryLevel", "0"},    {"InitialR2T", "No"},
    {"ImmediateData", "Yes"},       {"MaxRecvDataSegmentLength", "262144"},
    {"MaxBurstLength", "262144"},   {"FirstBurstLength", "65536"},
    {"MaxConnections", "1"},        {"DataPDUInOrder", "Yes"},
    {"DataSequenceInOrder", "Yes"}, {"DefaultTime2Wait", "2"},
    {"DefaultTime2Retain", "20"},   {"MaxOutstandingR2T", "1"},
};

struct RULE_CASE {
  // Goes into the failure messages, since all rows run inside a single test and nothing else tells
  // them apart.
  const char *Name;
  // Keys changed in the agreeing answer: a value replaces it (or is added at the
  // end), nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> Changes;
  // The result expected from OperationalKeysCheck. The outcome is compared for failing rows as
  // well, so a row with an error status still has to describe exactly what was adopted before the
  // error.
  EFI_STATUS Status;
  // What the outcome differs in from the agreeing one (values adopted before a
  // failure stay).
  void (*Expect)(OUTCOME &);
  // What the session offers differently, before the answer.
  void (*Offer)(ISCSI_SESSION_CONTEXT &) = nullptr;
};

// For rows that end with the starting expectation untouched. It also suits failures at keys
// checked after the receive limit: with "MaxConnections" at 0, the target's 262144 has already
// been adopted.
void Same(OUTCOME &) {}
// A failure before "MaxRecvDataSegmentLength" is read leaves the default.
void DefaultReceiveLimit(OUTCOME &O) {
  // 8192 is the protocol's default for this key. It has to be written explicitly because the
  // expectation starts from the agreeing answer's 262144.
  O.MaxRecvDataSegmentLength = 8192;
}

// The first row must stay the agreeing answer, because other tests take RuleCases[0] as their
// valid text. The order of the remaining rows carries no meaning, since EveryRule restores its
// state after each one.
const RULE_CASE RuleCases[] = {
    {"agreeing answer", {}, EFI_SUCCESS, Same},
    {"answer in a different order",
     {{"HeaderDigest", std::nullopt}, {"HeaderDigest", "None"}},
     EFI_SUCCESS,
     Same},
    // Digests: either value offered, as the target chose it; nothing else.
    {"HeaderDigest CRC32C",
     {{"HeaderDigest", "CRC32C"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.HeaderDigest = ISCSI_DIGEST_CRC32C; }},
    {"DataDigest CRC32C",
     {{"DataDigest", "CRC32C"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DataDigest = ISCSI_DIGEST_CRC32C; }},
    {"both digests CRC32C",
     {{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.HeaderDigest = O.DataDigest = ISCSI_DIGEST_CRC32C; }},
    {"HeaderDigest CRC32", {{"HeaderDigest", "CRC32"}}, EFI_PROTOCOL_ERROR, DefaultReceiveLimit},
    {"HeaderDigest crc32c", {{"HeaderDigest", "crc32c"}}, EFI_PROTOCOL_ERROR, DefaultReceiveLimit},
    {"HeaderDigest list",
     {{"HeaderDigest", "None,CRC32C"}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    {"DataDigest list of what was offered",
     {{"DataDigest", "None,CRC32C"}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    {"HeaderDigest missing",
     {{"HeaderDigest", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    {"DataDigest CRC32", {{"DataDigest", "CRC32"}}, EFI_PROTOCOL_ERROR, DefaultReceiveLimit},
    {"DataDigest missing", {{"DataDigest", std::nullopt}}, EFI_PROTOCOL_ERROR, DefaultReceiveLimit},
    // ErrorRecoveryLevel: at most 2, the smaller wins.
    {"ErrorRecoveryLevel 1", {{"ErrorRecoveryLevel", "1"}}, EFI_SUCCESS, Same},
    {"ErrorRecoveryLevel 2 offered 2",
     {{"ErrorRecoveryLevel", "2"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.ErrorRecoveryLevel = 2; },
     [](ISCSI_SESSION_CONTEXT &S) { S.ErrorRecoveryLevel = 2; }},
    {"ErrorRecoveryLevel 1 offered 2",
     {{"ErrorRecoveryLevel", "1"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.ErrorRecoveryLevel = 1; },
     [](ISCSI_SESSION_CONTEXT &S) { S.ErrorRecoveryLevel = 2; }},
    {"ErrorRecoveryLevel 3",
     {{"ErrorRecoveryLevel", "3"}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    {"ErrorRecoveryLevel missing",
     {{"ErrorRecoveryLevel", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    // InitialR2T: read while we offer No; the target's value stands.
    {"InitialR2T Yes",
     {{"InitialR2T", "Yes"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.InitialR2T = TRUE; }},
    {"InitialR2T missing", {{"InitialR2T", std::nullopt}}, EFI_PROTOCOL_ERROR, DefaultReceiveLimit},
    {"InitialR2T neither Yes nor No",
     {{"InitialR2T", "Irrelevant"}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    {"InitialR2T not read when offered Yes",
     {{"InitialR2T", "No"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.InitialR2T = TRUE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.InitialR2T = TRUE; }},
    {"InitialR2T may be absent when offered Yes",
     {{"InitialR2T", std::nullopt}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.InitialR2T = TRUE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.InitialR2T = TRUE; }},
    // ImmediateData: Yes only when both say Yes.
    {"ImmediateData No",
     {{"ImmediateData", "No"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.ImmediateData = FALSE; }},
    {"ImmediateData Yes offered No",
     {},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.ImmediateData = FALSE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.ImmediateData = FALSE; }},
    {"ImmediateData missing",
     {{"ImmediateData", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    {"ImmediateData lower case",
     {{"ImmediateData", "yes"}},
     EFI_PROTOCOL_ERROR,
     DefaultReceiveLimit},
    // MaxRecvDataSegmentLength: optional, RFC 3720's range.
    {"MaxRecvDataSegmentLength absent",
     {{"MaxRecvDataSegmentLength", std::nullopt}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 8192; }},
    {"MaxRecvDataSegmentLength 512",
     {{"MaxRecvDataSegmentLength", "512"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 512; }},
    {"MaxRecvDataSegmentLength 2^24-1",
     {{"MaxRecvDataSegmentLength", "16777215"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 16777215; }},
    {"MaxRecvDataSegmentLength 0",
     {{"MaxRecvDataSegmentLength", "0"}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 8192; }},
    {"MaxRecvDataSegmentLength 511",
     {{"MaxRecvDataSegmentLength", "511"}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 8192; }},
    {"MaxRecvDataSegmentLength 2^24",
     {{"MaxRecvDataSegmentLength", "16777216"}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 8192; }},
    {"MaxRecvDataSegmentLength 2^32+8192",
     {{"MaxRecvDataSegmentLength", "4294975488"}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.MaxRecvDataSegmentLength = 8192; }},
    // MaxBurstLength: the smaller wins.
    // The first burst is a burst too: no longer than MaxBurstLength.
    {"MaxBurstLength smaller",
     {{"MaxBurstLength", "16384"}},
     EFI_SUCCESS,
     [](OUTCOME &O) {
       // Offered 262144 and answered 16384, so the smaller value stands.
       O.MaxBurstLength = 16384;
       // The answer still says 65536 for "FirstBurstLength", which is also the offer; only the cap
       // by the new MaxBurstLength brings it down to 16384.
       O.FirstBurstLength = 16384;
     }},
    {"MaxBurstLength larger", {{"MaxBurstLength", "1048576"}}, EFI_SUCCESS, Same},
    {"MaxBurstLength missing", {{"MaxBurstLength", std::nullopt}}, EFI_PROTOCOL_ERROR, Same},
    {"MaxBurstLength not a number", {{"MaxBurstLength", "0x4000"}}, EFI_PROTOCOL_ERROR, Same},
    // FirstBurstLength: needed while unsolicited or immediate data may be sent.
    {"FirstBurstLength smaller",
     {{"FirstBurstLength", "8192"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.FirstBurstLength = 8192; }},
    {"FirstBurstLength missing", {{"FirstBurstLength", std::nullopt}}, EFI_PROTOCOL_ERROR, Same},
    {"FirstBurstLength needed for immediate data alone",
     {{"InitialR2T", "Yes"}, {"FirstBurstLength", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.InitialR2T = TRUE; }},
    {"FirstBurstLength not needed with InitialR2T Yes and ImmediateData No",
     {{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"FirstBurstLength", std::nullopt}},
     EFI_SUCCESS,
     [](OUTCOME &O) {
       // With no unsolicited and no immediate data there is no first burst to limit, so the
       // missing key is accepted and FirstBurstLength keeps the offered 65536.
       O.InitialR2T = TRUE;
       O.ImmediateData = FALSE;
     }},
    {"FirstBurstLength then discarded, not adopted",
     {{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"FirstBurstLength", "512"}},
     EFI_SUCCESS,
     [](OUTCOME &O) {
       // FirstBurstLength is deliberately left out of this expectation: had the answered 512 been
       // negotiated as usual, the smaller value would have replaced 65536.
       O.InitialR2T = TRUE;
       O.ImmediateData = FALSE;
     }},
    // MaxConnections: 1 to 65535.
    {"MaxConnections 0", {{"MaxConnections", "0"}}, EFI_PROTOCOL_ERROR, Same},
    {"MaxConnections 65535", {{"MaxConnections", "65535"}}, EFI_SUCCESS, Same},
    {"MaxConnections 65536", {{"MaxConnections", "65536"}}, EFI_PROTOCOL_ERROR, Same},
    {"MaxConnections missing", {{"MaxConnections", std::nullopt}}, EFI_PROTOCOL_ERROR, Same},
    // The in-order keys: read only while we offer No.
    {"DataPDUInOrder No while offered Yes is ignored",
     {{"DataPDUInOrder", "No"}},
     EFI_SUCCESS,
     Same},
    {"DataPDUInOrder offered No, answered Yes",
     {},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DataPDUInOrder = TRUE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.DataPDUInOrder = FALSE; }},
    {"DataPDUInOrder offered No, answered No",
     {{"DataPDUInOrder", "No"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DataPDUInOrder = FALSE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.DataPDUInOrder = FALSE; }},
    {"DataPDUInOrder offered No, missing",
     {{"DataPDUInOrder", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.DataPDUInOrder = FALSE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.DataPDUInOrder = FALSE; }},
    {"DataSequenceInOrder offered No, answered No",
     {{"DataSequenceInOrder", "No"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DataSequenceInOrder = FALSE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.DataSequenceInOrder = FALSE; }},
    {"DataSequenceInOrder offered No, missing",
     {{"DataSequenceInOrder", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.DataSequenceInOrder = FALSE; },
     [](ISCSI_SESSION_CONTEXT &S) { S.DataSequenceInOrder = FALSE; }},
    // DefaultTime2Wait: 0 overrides, else the longer wait; at most 3600.
    {"DefaultTime2Wait 0",
     {{"DefaultTime2Wait", "0"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DefaultTime2Wait = 0; }},
    {"DefaultTime2Wait 5",
     {{"DefaultTime2Wait", "5"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DefaultTime2Wait = 5; }},
    {"DefaultTime2Wait 1", {{"DefaultTime2Wait", "1"}}, EFI_SUCCESS, Same},
    {"DefaultTime2Wait 3600",
     {{"DefaultTime2Wait", "3600"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DefaultTime2Wait = 3600; }},
    {"DefaultTime2Wait 3601", {{"DefaultTime2Wait", "3601"}}, EFI_PROTOCOL_ERROR, Same},
    {"DefaultTime2Wait missing", {{"DefaultTime2Wait", std::nullopt}}, EFI_PROTOCOL_ERROR, Same},
    // DefaultTime2Retain: 0 overrides, else the shorter time; at most 3600.
    {"DefaultTime2Retain 0",
     {{"DefaultTime2Retain", "0"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DefaultTime2Retain = 0; }},
    {"DefaultTime2Retain 10",
     {{"DefaultTime2Retain", "10"}},
     EFI_SUCCESS,
     [](OUTCOME &O) { O.DefaultTime2Retain = 10; }},
    {"DefaultTime2Retain 30", {{"DefaultTime2Retain", "30"}}, EFI_SUCCESS, Same},
    {"DefaultTime2Retain 3601", {{"DefaultTime2Retain", "3601"}}, EFI_PROTOCOL_ERROR, Same},
    {"DefaultTime2Retain missing",
     {{"DefaultTime2Retain", std::nullopt}},
     EFI_PROTOCOL_ERROR,
     Same},
    // MaxOutstandingR2T: 1 to 65535, the smaller wins.
    {"MaxOutstandingR2T 4", {{"MaxOutstandingR2T", "4"}}, EFI_SUCCESS, Same},
    {"MaxOutstandingR2T 0", {{"MaxOutstandingR2T", "0"}}, EFI_PROTOCOL_ERROR, Same},
    {"MaxOutstandingR2T 65536", {{"MaxOutstandingR2T", "65536"}}, EFI_PROTOCOL_ERROR, Same},
    {"MaxOutstandingR2T missing", {{"MaxOutstandingR2T", std::nullopt}}, EFI_PROTOCOL_ERROR, Same},
    // What may come on top, and what may not.
    {"declarations discarded",
     {{"TargetAlias", "disk"}, {"SessionType", "Normal"}, {"TargetPortalGroupTag", "1"}},
     EFI_SUCCESS,
     Same},
    {"vendor key", {{"X-com.example.Cache", "On"}}, EFI_PROTOCOL_ERROR, Same},
    {"key never offered", {{"OFMarker", "No"}}, EFI_PROTOCOL_ERROR, Same},
    {"same key twice",
     {{"MaxBurstLength", "4096"}, {"MaxBurstLength", "4096"}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) { O.MaxBurstLength = 4096; }},
    {"TargetAlias twice", {{"TargetAlias", "a"}, {"TargetAlias", "b"}}, EFI_PROTOCOL_ERROR, Same},
    // Values adopted before a failure stay adopted.
    {"failure after adoptions",
     {{"ErrorRecoveryLevel", "0"},
      {"MaxRecvDataSegmentLength", "4096"},
      {"MaxBurstLength", "1024"},
      {"MaxConnections", "0"}},
     EFI_PROTOCOL_ERROR,
     [](OUTCOME &O) {
       // The limits of 4096 and 1024 are taken before "MaxConnections" fails on 0.
       // FirstBurstLength stays at 65536 although it now exceeds MaxBurstLength, so the cap seen
       // in the "MaxBurstLength smaller" row is not expected in an answer that fails here.
       O.MaxRecvDataSegmentLength = 4096;
       O.MaxBurstLength = 1024;
     }},
};

// The agreeing answer with the case's changes: the first change of a key the
// answer holds replaces its value, later ones (and new keys) are added at the
// end, and a removal takes the key out.
std::string AnswerText(const RULE_CASE &Case) {
  // Works on a copy, so the shared agreeing answer is intact for the next row.
  std::vector<std::pair<std::string, std::string>> Answer = Agreeing;
  // Remembers which keys this row has already touched. That is what lets a row build a duplicate:
  // the second "MaxBurstLength" finds the replaced entry, is no longer the first change, and is
  // appended as another entry.
  std::vector<std::string> Changed;
  for (const auto &Change : Case.Changes) {
    const std::string &Key = Change.first;
    const std::optional<std::string> &Value = Change.second;
    // Finds the first entry with exactly this key, letter case included. An earlier removal in the
    // same row makes the search come up empty.
    auto Found = std::find_if(Answer.begin(), Answer.end(),
                              [&](const auto &Entry) { return Entry.first == Key; });
    // Has to be worked out before the key is recorded on the next line; afterwards it would be
    // false for every change.
    bool First = std::find(Changed.begin(), Changed.end(), Key) == Changed.end();
    Changed.push_back(Key);
    if (!Value) {
      // A removal needs the key to be present at this point, because erase requires an iterator to
      // a real element.
      Answer.erase(Found);
    } else if (Found != Answer.end() && First) {
      // Replacing in place keeps the key's position, so such a row differs from the agreeing
      // answer in the value alone.
      Found->second = *Value;
    } else {
      // Reached for new keys, for repeated ones and for a key removed earlier in the row. The
      // "different order" row uses the last: "HeaderDigest" is taken out, then comes back behind
      // "MaxOutstandingR2T".
      Answer.emplace_back(Key, *Value);
    }
  }
  std::string Text;
  for (const auto &[Key, Value] : Answer) {
    // Each pair ends in a NUL, as iSCSI text requires. It is appended as a character, because a
    // string literal holding just a NUL would count as empty and add nothing.
    Text += Key + "=" + Value + '\0';
  }
  return Text;
}

// Adds to the login fixture a way to read the adopted values back in the same shape as a row's
// expectation, so that one comparison covers them all.
class OperationalKeysTest : public LoginKeysTest {
 protected:
  OUTCOME Outcome() const {
    // Every field is overwritten below. One left out would keep its default, which equals the
    // agreeing result, and could hide a wrong value.
    OUTCOME O;
    // The digests and the receive limit are kept per connection, the other values per session, so
    // the snapshot has to draw on both contexts.
    O.HeaderDigest = Connection.HeaderDigest;
    O.DataDigest = Connection.DataDigest;
    O.ErrorRecoveryLevel = Session.ErrorRecoveryLevel;
    O.InitialR2T = Session.InitialR2T;
    O.ImmediateData = Session.ImmediateData;
    O.MaxRecvDataSegmentLength = Connection.MaxRecvDataSegmentLength;
    O.MaxBurstLength = Session.MaxBurstLength;
    O.FirstBurstLength = Session.FirstBurstLength;
    O.MaxConnections = Session.MaxConnections;
    O.DataPDUInOrder = Session.DataPDUInOrder;
    O.DataSequenceInOrder = Session.DataSequenceInOrder;
    O.DefaultTime2Wait = Session.DefaultTime2Wait;
    O.DefaultTime2Retain = Session.DefaultTime2Retain;
    O.MaxOutstandingR2T = Session.MaxOutstandingR2T;
    return O;
  }
};

// Compares the whole text and not just single keys, so a changed order, an extra key or a missing
// one fails too.
TEST_F(OperationalKeysTest, OfferedKeysInOrder) {
  EFI_STATUS Status;
  std::string Text = RequestText(OperationalKeysAppend, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(
      Printable(Text),
      Printable(Keys({"HeaderDigest=None,CRC32C", "DataDigest=None,CRC32C", "ErrorRecoveryLevel=0",
                      "InitialR2T=No", "ImmediateData=Yes", "MaxRecvDataSegmentLength=65536",
                      "MaxBurstLength=262144", "FirstBurstLength=65536", "MaxConnections=1",
                      "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes", "DefaultTime2Wait=2",
                      "DefaultTime2Retain=20", "MaxOutstandingR2T=1"})));

  // The session's current values are what is offered.
  Session.InitialR2T = TRUE;
  // These settings differ from the ones in the first request, so a builder that wrote fixed text
  // would be caught.
  Session.ImmediateData = FALSE;
  Session.MaxBurstLength = 4096;
  Session.DataSequenceInOrder = FALSE;
  Text = RequestText(OperationalKeysAppend, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  for (const char *Entry : {"InitialR2T=Yes", "ImmediateData=No", "MaxBurstLength=4096",
                            "DataSequenceInOrder=No", "MaxRecvDataSegmentLength=65536"}) {
    // The terminating NUL is part of the search, so that "MaxBurstLength=4096" cannot match the
    // beginning of a longer number such as 40960.
    EXPECT_NE(Text.find(std::string(Entry) + '\0'), std::string::npos) << Entry;
  }
}

TEST_F(OperationalKeysTest, RequestWithoutRoomFails) {
  // With 100 bytes for the text, the first four entries take 25 + 23 + 21 + 14 = 83 including
  // their NULs; "ImmediateData=Yes" needs 18 more and would end at 101.
  PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 100);
  ASSERT_NE(Pdu, nullptr);
  EXPECT_EQ(OperationalKeysAppend(&Connection, Pdu), EFI_OUT_OF_RESOURCES);
  // The buffer still belongs to the caller after the failed append, so the test frees it.
  PacketBufferFree(Pdu);
}

// Runs each row from the same starting state: save, apply the offer, build the expectation, check
// the answer, compare, restore. Non-fatal expectations are used so that one bad row neither skips
// the restore nor hides the rows after it.
TEST_F(OperationalKeysTest, EveryRule) {
  for (const RULE_CASE &Case : RuleCases) {
    // Saved before the row's offer is applied, so the offer is undone together with whatever the
    // check adopts.
    ISCSI_SESSION_CONTEXT Start = Session;
    ISCSI_CONNECTION_CONTEXT StartConnection = Connection;
    if (Case.Offer != nullptr) {
      Case.Offer(Session);
    }
    OUTCOME Expected;
    // The fields an offer may change start from the session as offered, not from the struct's
    // defaults. This must come after the offer and before the check, which overwrites the session.
    Expected.ErrorRecoveryLevel = Session.ErrorRecoveryLevel;
    Expected.InitialR2T = Session.InitialR2T;
    Expected.ImmediateData = Session.ImmediateData;
    Expected.DataPDUInOrder = Session.DataPDUInOrder;
    Expected.DataSequenceInOrder = Session.DataSequenceInOrder;
    // Runs last so that the row has the final word: for "DataPDUInOrder offered No, answered Yes"
    // the copied FALSE is turned back into TRUE.
    Case.Expect(Expected);

    std::string Text = AnswerText(Case);
    QueueAnswer(Text);
    EXPECT_EQ(OperationalKeysCheck(&Connection), Case.Status)
        << Case.Name << ": " << Printable(Text);
    EXPECT_EQ(Outcome(), Expected) << Case.Name;
    // The queued answer is released before the saved connection is copied back; the copy
    // overwrites the queue's own bookkeeping, and the packets could then no longer be reached. It
    // also has to precede the check for live allocations.
    PacketQueueFlush(&Connection.ResponseQueue);
    EXPECT_TRUE(Fake.Live.empty()) << Case.Name;
    Session = Start;
    Connection = StartConnection;
  }
}

// The C bit splits an answer anywhere; the check reads the concatenation.
TEST_F(OperationalKeysTest, AnswerSplitOverSeveralResponses) {
  std::string Text = AnswerText(RuleCases[0]);
  // Several piece counts move the cuts to different places, so keys and values may be broken
  // across responses.
  for (size_t Pieces : {2, 3, 7}) {
    ISCSI_SESSION_CONTEXT Start = Session;
    QueueAnswer(Text, Pieces);
    // Confirms that the text really was split; otherwise the check could pass without joining
    // anything.
    EXPECT_EQ(Connection.ResponseQueue.BufferCount, Pieces);
    EXPECT_EQ(OperationalKeysCheck(&Connection), EFI_SUCCESS) << Pieces << " pieces";
    EXPECT_EQ(Connection.MaxRecvDataSegmentLength, 262144u);
    EXPECT_TRUE(Connection.OperationalKeysAnswered);
    Session = Start;
    // The flag is cleared by hand because only the session is restored here; left set, it would
    // let the next round's expectation pass without the check having set it.
    Connection.OperationalKeysAnswered = FALSE;
  }
}

TEST_F(OperationalKeysTest, AnswerThatDoesNotParse) {
  // The first text lacks the closing NUL and the second has no "=". The second is built with an
  // explicit length because the plain constructor would stop at the NUL and drop it.
  for (const std::string &Text :
       {std::string("HeaderDigest=None"), std::string("None\0", 5), std::string("", 0)}) {
    QueueAnswer(Text);
    EXPECT_EQ(OperationalKeysCheck(&Connection), EFI_PROTOCOL_ERROR) << Printable(Text);
  }
}

// Fails a later allocation on each round until the check gets through without meeting a failure,
// so each allocation it makes is failed once.
TEST_F(OperationalKeysTest, OutOfMemoryAnywhereLeavesNothing) {
  std::string Text = AnswerText(RuleCases[0]);
  QueueAnswer(Text);
  ISCSI_SESSION_CONTEXT Start = Session;
  // The answer is queued once and reused by all rounds, so its packets are the baseline: the check
  // must neither leak memory nor release what is queued, whether it fails or succeeds.
  size_t Queued = Fake.Live.size();
  for (int Fail = 0;; Fail++) {
    // A failed round may already have adopted values, so each round starts again from the saved
    // offers.
    Session = Start;
    Fake.FailAfter = Fail;
    EFI_STATUS Status = OperationalKeysCheck(&Connection);
    // Put back right after the call, so the injected failure is confined to the check itself.
    Fake.FailAfter = -1;
    EXPECT_EQ(Fake.Live.size(), Queued) << "allocation " << Fail << " failed";
    if (Status == EFI_SUCCESS) {
      // The only way out of the loop, which has no upper bound: it relies on the check succeeding
      // once the failure point lies beyond its last allocation.
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << Fail << " failed";
  }
}

}  // namespace
