// The key=value codec, the security-stage keys, redirection addresses and
// iSCSI names, against a pool that counts live allocations.
#include "drivers/brannock/text_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "drivers/brannock/pdu_formats.h"
#include "drivers/brannock/session.h"
#include "tests/unit/support/fake_pool.h"

namespace {

using PAIRS = std::vector<std::pair<std::string, std::string>>;

// Spells out each NUL as the two characters \0, so a failure message shows where an entry ends:
// "A=1" with its NUL prints as A=1\0. The other characters pass unchanged.
std::string Printable(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    Out += C == 0 ? std::string("\\0") : std::string(1, C);
  }
  return Out;
}

// Entries as the wire carries them: each followed by its NUL.
std::string Keys(std::initializer_list<const char *> Entries) {
  std::string Out;
  for (const char *Entry : Entries) {
    // Appending a C string stops at its first NUL, so an entry given here cannot hold one inside.
    // Texts that need a NUL in an odd place, or none at the end, are built from a literal and an
    // explicit length instead. An empty entry adds just its own NUL.
    Out += Entry;
    Out += '\0';
  }
  return Out;
}

// Copies the list into owned strings, in list order, so a whole result can be compared at once.
// Key and Value are read as C strings that lie in the parsed text, so the text must still exist
// when this runs.
PAIRS Pairs(KEY_VALUE_LIST *List) {
  PAIRS Out;
  for (KEY_VALUE_PAIR *Pair : LIST_VIEW<&KEY_VALUE_PAIR::Link>(&List->Pairs)) {
    Out.emplace_back(Pair->Key, Pair->Value);
  }
  return Out;
}

// gtest builds a new fixture, and with it a new FakePool, for each test, so a leak is charged to
// the test that caused it. TearDown also runs after an ASSERT has ended the body early; a list
// that was not freed by then shows up as a further failure.
class TextKeysTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(Fake.BadFrees, 0u);
    EXPECT_TRUE(Fake.Live.empty()) << Fake.Live.size() << " allocations leaked";
  }
  FakePool Fake;
};

// The first "=" splits an entry, and the value runs to the NUL, which the last entry needs too.
// Empty keys, empty values and repeated keys are accepted. One bad entry refuses the whole text,
// even when good ones come before it.
TEST_F(TextKeysTest, ParseSplitsEntriesInPlace) {
  struct CASE {
    std::string Text;
    bool Parses;
    PAIRS Expected;
  };
  // The explicit lengths matter: "A=1\0B" with length 5 keeps the NUL and the B, while without a
  // length the string would end after A=1. Keys({"A", "=1"}) is the bytes A, NUL, =, 1, NUL, so
  // the "=" belongs to the second entry and the first has none.
  const CASE Cases[] = {
      {Keys({"A=1", "B=two"}), true, {{"A", "1"}, {"B", "two"}}},
      {Keys({"A="}), true, {{"A", ""}}},
      {Keys({"=v"}), true, {{"", "v"}}},
      {Keys({"A=x=y"}), true, {{"A", "x=y"}}},
      {Keys({"A=1", "A=2"}), true, {{"A", "1"}, {"A", "2"}}},
      {"", true, {}},
      {std::string("A=1", 3), false, {}},     // value runs to the end
      {std::string("A=1\0B", 5), false, {}},  // entry without "="
      {Keys({"AB"}), false, {}},              // entry without "="
      {Keys({"A", "=1"}), false, {}},         // NUL before the "="
      {Keys({""}), false, {}},                // empty entry
      {Keys({"A=1", ""}), false, {}},         // a stray NUL after the last entry
  };
  for (const CASE &Case : Cases) {
    // The parser gets a writable copy, since cutting the key "A" out of "A=1" in place means
    // overwriting the "=". For the empty case the size is 0, and the result has to be an empty
    // list, not null.
    std::vector<CHAR8> Text(Case.Text.begin(), Case.Text.end());
    KEY_VALUE_LIST *List = KeyValueListParse(Text.data(), (UINT32)Text.size());
    ASSERT_EQ(List != nullptr, Case.Parses) << Printable(Case.Text);
    if (List != nullptr) {
      EXPECT_EQ(Pairs(List), Case.Expected) << Printable(Case.Text);
      for (KEY_VALUE_PAIR *Pair : LIST_VIEW<&KEY_VALUE_PAIR::Link>(&List->Pairs)) {
        // Within an entry the key comes before its value, so a lower bound on one and an upper
        // bound on the other are enough. For "A=" the value is the NUL at index 2 of 3 bytes,
        // which still lies inside.
        EXPECT_GE(Pair->Key, Text.data());
        EXPECT_LT(Pair->Value, Text.data() + Text.size()) << "values point into the text";
      }
      KeyValueListFree(List);
    }
    // Checked after each case, refused ones included, so that a leak is reported with the text
    // that caused it and not just at the end of the test.
    EXPECT_TRUE(Fake.Live.empty()) << Printable(Case.Text);
  }
}

TEST_F(TextKeysTest, ParseThatRunsOutOfMemoryLeavesNothing) {
  const std::string Source("A=1\0B=2\0C=3\0", 12);
  // All four counts must make the parse fail, so three entries take at least four allocations,
  // which fits one for the list and one for each pair. The higher the count, the more has already
  // been allocated and must be given back.
  for (int Fail = 0; Fail < 4; Fail++) {
    // A fresh copy for each round, because a parse that fails halfway may already have cut up the
    // entries before it.
    std::vector<CHAR8> Text(Source.begin(), Source.end());
    Fake.FailAfter = Fail;
    EXPECT_EQ(KeyValueListParse(Text.data(), (UINT32)Text.size()), nullptr) << Fail;
    EXPECT_TRUE(Fake.Live.empty()) << "allocation " << Fail << " failed";
  }
}

// A taken pair leaves the list, so asking for "Key" again finds the third entry, "3". The returned
// value points into Text and not into the pair, which is why it can still be compared after the
// pair is gone.
TEST_F(TextKeysTest, TakeReturnsTheFirstMatchAndUnlinksIt) {
  std::string Source("Key=1\0key=2\0Key=3\0", 18);
  std::vector<CHAR8> Text(Source.begin(), Source.end());
  KEY_VALUE_LIST *List = KeyValueListParse(Text.data(), (UINT32)Text.size());
  ASSERT_NE(List, nullptr);
  EXPECT_STREQ(KeyValueListTake(List, "Key"), "1");
  EXPECT_EQ(KeyValueListTake(List, "KEY"), nullptr) << "keys are case-sensitive";
  EXPECT_EQ(KeyValueListTake(List, "Ke"), nullptr) << "whole keys only";
  EXPECT_STREQ(KeyValueListTake(List, "Key"), "3");
  EXPECT_EQ(KeyValueListTake(List, "Key"), nullptr);
  // Only "key=2" is left here. The misses for "KEY" and "Ke" must not have removed it, and the
  // next take proves that it is still whole.
  EXPECT_FALSE(KeyValueListIsEmpty(List));
  EXPECT_STREQ(KeyValueListTake(List, "key"), "2");
  EXPECT_TRUE(KeyValueListIsEmpty(List));
  // An emptied list still has to be freed by its owner, or TearDown reports it. Freeing null is
  // allowed and does nothing.
  KeyValueListFree(List);
  KeyValueListFree(nullptr);
}

// The text must be decimal digits from start to end, with at least one; signs, blanks and a hex
// prefix are refused, leading zeros are not. The maximum is inclusive: with 65535, "65535" reads
// and "65536" does not.
TEST(KeyNumberRead, DigitsOnlyWithinTheMaximum) {
  struct CASE {
    const char *Text;
    UINT64 Maximum;
    bool Reads;
    UINT64 Value;
  };
  // The twenty-digit number is 2^64 + 1. Comparing the finished value with the maximum would be
  // too late, as the wrapped 1 is within it; the overflow has to be noticed while the digits are
  // added up.
  const CASE Cases[] = {
      {"0", 10, true, 0},
      {"8192", 0xFFFFFFFF, true, 8192},
      {"007", 10, true, 7},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"18446744073709551617", 0xFFFFFFFF, false, 0},  // would wrap to 1
      {"", 10, false, 0},
      {"5 ", 10, false, 0},
      {" 5", 10, false, 0},
      {"-1", 10, false, 0},
      {"0x10", 100, false, 0},
      {"Yes", 10, false, 0},
  };
  for (const CASE &Case : Cases) {
    // No case expects 12345, so a call that reports success without storing a value is caught.
    // What is in Value after a failure is left open.
    UINT64 Value = 12345;
    EXPECT_EQ((bool)KeyNumberRead(Case.Text, Case.Maximum, &Value), Case.Reads) << Case.Text;
    if (Case.Reads) {
      EXPECT_EQ(Value, Case.Value) << Case.Text;
    }
  }
}

// ---------------------------------------------------------------------------
// Security stage
// ---------------------------------------------------------------------------

class SecurityKeysTest : public TextKeysTest {
 protected:
  // The rest of Session stays zero, so the two names are all the request has to work with until a
  // test chooses a CHAP type.
  void SetUp() override {
    std::strcpy(Session.InitiatorName, "iqn.2024-01.org.example:initiator");
    std::strcpy(Session.SessionSettings.TargetName, "iqn.2024-01.org.example:disk");
  }

  // Returns what SecurityKeysAppend put behind the header, or "status N" when it failed, so that a
  // test compares either outcome with one string. The PDU is freed here on both paths; a failed
  // append leaves it with the caller.
  std::string Request() {
    PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 1024);
    EXPECT_NE(Pdu, nullptr);
    EFI_STATUS Status = SecurityKeysAppend(&Session, Pdu);
    std::string Text;
    if (Status == EFI_SUCCESS) {
      // TotalSize counts the header as well, so the text is what remains after ISCSI_BHS_SIZE, and
      // the copy starts at that offset.
      Text.resize(Pdu->TotalSize - ISCSI_BHS_SIZE);
      PacketBufferCopy(Pdu, ISCSI_BHS_SIZE, (UINT32)Text.size(), (UINT8 *)Text.data());
    } else {
      // UEFI error codes have their top bit set; the low byte leaves the small number that is easy
      // to write in an expectation.
      Text = "status " + std::to_string(Status & 0xFF);
    }
    PacketBufferFree(Pdu);
    return Text;
  }

  // Plays the target's answer to SecurityKeysCheck. The parameter hides the Keys helper inside
  // this method. The text has to parse, as a null list is reported but does not stop the call. The
  // list stays the caller's and is freed before the text it points into.
  EFI_STATUS Answer(const std::string &Keys) {
    std::vector<CHAR8> Text(Keys.begin(), Keys.end());
    KEY_VALUE_LIST *List = KeyValueListParse(Text.data(), (UINT32)Text.size());
    EXPECT_NE(List, nullptr);
    EFI_STATUS Status = SecurityKeysCheck(&Session, List);
    KeyValueListFree(List);
    return Status;
  }

  ISCSI_SESSION_CONTEXT Session = {};
};

TEST_F(SecurityKeysTest, FirstRequestNamesBothEndsAndTheMethod) {
  const std::string Names = Keys({"InitiatorName=iqn.2024-01.org.example:initiator",
                                  "SessionType=Normal", "TargetName=iqn.2024-01.org.example:disk"});
  // 7 is none of the named types and must be treated like no CHAP. One-way and mutual CHAP ask for
  // the same method, so the request does not show which of them is configured.
  for (UINT8 Type : {ISCSI_CHAP_NONE, ISCSI_CHAP_UNI, ISCSI_CHAP_MUTUAL, (UINT8)7}) {
    Session.AuthData.Config.ChapType = Type;
    bool Chap = Type == ISCSI_CHAP_UNI || Type == ISCSI_CHAP_MUTUAL;
    EXPECT_EQ(Printable(Request()),
              Printable(Names + (Chap ? Keys({"AuthMethod=CHAP"}) : Keys({"AuthMethod=None"}))))
        << "CHAP type " << (int)Type;
  }
}

// A stored name that fills its whole field has no terminator; read as text it
// would run on into the next field.
TEST_F(SecurityKeysTest, UnterminatedNamesAreRefused) {
  std::memset(Session.SessionSettings.TargetName, 'a', sizeof(Session.SessionSettings.TargetName));
  // EFI_PROTOCOL_ERROR is 24 below the error bit, which gives "status 24".
  EXPECT_EQ(Request(), "status 24");
  // The target name is made valid again, so that the second refusal can come only from the
  // initiator name.
  std::strcpy(Session.SessionSettings.TargetName, "iqn.x");
  std::memset(Session.InitiatorName, 'a', sizeof(Session.InitiatorName));
  EXPECT_EQ(Request(), "status 24");
}

// Both keys are needed, in either order. The method must be exactly the one that was asked for: a
// target answering CHAP to a session without it is refused just like the reverse, and "chap" does
// not count as "CHAP".
TEST_F(SecurityKeysTest, AnswerNeedsThePortalGroupTagAndAFittingMethod) {
  struct CASE {
    UINT8 ChapType;
    std::string Keys;
    EFI_STATUS Status;
  };
  // The tag has to fit 16 bits. 65536 is the first that does not; cut down to 16 bits it would
  // pass as tag 0.
  const CASE Cases[] = {
      {ISCSI_CHAP_NONE, Keys({"TargetPortalGroupTag=7", "AuthMethod=None"}), EFI_SUCCESS},
      {ISCSI_CHAP_UNI, Keys({"AuthMethod=CHAP", "TargetPortalGroupTag=7"}), EFI_SUCCESS},
      {ISCSI_CHAP_MUTUAL, Keys({"TargetPortalGroupTag=7", "AuthMethod=CHAP"}), EFI_SUCCESS},
      {ISCSI_CHAP_NONE, Keys({"TargetPortalGroupTag=7", "AuthMethod=CHAP"}), EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_UNI, Keys({"TargetPortalGroupTag=7", "AuthMethod=None"}), EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_UNI, Keys({"TargetPortalGroupTag=7", "AuthMethod=chap"}), EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_NONE, Keys({"AuthMethod=None"}), EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_NONE, Keys({"TargetPortalGroupTag=7"}), EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_NONE, Keys({"TargetPortalGroupTag=65536", "AuthMethod=None"}),
       EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_NONE, Keys({"TargetPortalGroupTag=", "AuthMethod=None"}), EFI_PROTOCOL_ERROR},
  };
  for (const CASE &Case : Cases) {
    Session.AuthData.Config.ChapType = Case.ChapType;
    // Reset for each case, so that a 7 can only come from this answer and not from the one before.
    Session.TargetPortalGroupTag = 0;
    EXPECT_EQ(Answer(Case.Keys), Case.Status)
        << Printable(Case.Keys) << " with CHAP type " << (int)Case.ChapType;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Session.TargetPortalGroupTag, 7) << Printable(Case.Keys);
    }
  }
}

// ---------------------------------------------------------------------------
// Redirection
// ---------------------------------------------------------------------------

TEST_F(TextKeysTest, TargetAddressTakesTheFirstUsableValue) {
  struct CASE {
    std::string Keys;
    EFI_STATUS Status;
    UINT8 Address[4];
    UINT16 Port;
  };
  // A value is a dotted address, then optionally a port, then optionally a tag after the port.
  // Without a port 3260 is used, the registered iSCSI port. A host name, a bracketed IPv6 address
  // or a tag without a port makes a value unusable, and the next TargetAddress is tried.
  // EFI_NOT_FOUND means that the text parsed but held no usable value; text that does not parse
  // gives EFI_PROTOCOL_ERROR.
  const CASE Cases[] = {
      {Keys({"TargetAddress=10.0.0.9:3261,1"}), EFI_SUCCESS, {10, 0, 0, 9}, 3261},
      {Keys({"TargetAddress=10.0.0.9"}), EFI_SUCCESS, {10, 0, 0, 9}, 3260},
      {Keys({"TargetAddress=10.0.0.9:3262"}), EFI_SUCCESS, {10, 0, 0, 9}, 3262},
      {Keys({"TargetAddress=10.0.0.9,1", "TargetAddress=10.1.1.1:3261"}),
       EFI_SUCCESS,
       {10, 1, 1, 1},
       3261},
      {Keys({"TargetAddress=target.example:3260", "TargetAddress=10.1.1.1"}),
       EFI_SUCCESS,
       {10, 1, 1, 1},
       3260},
      {Keys({"TargetAlias=x", "TargetAddress=[::1]:3260", "TargetAddress=1.2.3.4:99"}),
       EFI_SUCCESS,
       {1, 2, 3, 4},
       99},
      {Keys({"TargetAddress=10.0.0.9:65536"}), EFI_NOT_FOUND, {}, 0},
      {Keys({"TargetAddress=10.0.0.9:99999999999999999999"}), EFI_NOT_FOUND, {}, 0},
      {Keys({"TargetAddress=10.0.0.9:"}), EFI_NOT_FOUND, {}, 0},
      {Keys({"TargetAddress=10.0.0.256:3260"}), EFI_NOT_FOUND, {}, 0},
      {Keys({"TargetAddress=10.0.0:3260"}), EFI_NOT_FOUND, {}, 0},
      {Keys({"TargetAddress=10.0.0.9,1"}), EFI_NOT_FOUND, {}, 0},
      {Keys({"TargetName=iqn.x"}), EFI_NOT_FOUND, {}, 0},
      {"", EFI_NOT_FOUND, {}, 0},
      {std::string("TargetAddress", 13), EFI_PROTOCOL_ERROR, {}, 0},  // does not parse
  };
  for (const CASE &Case : Cases) {
    ISCSI_SESSION_CONTEXT Session = {};
    // None of the cases redirects to this address, so writing the new portal over the settings
    // would show.
    Session.SessionSettings.TargetIpAddress = {{192, 168, 0, 1}};
    Session.SessionSettings.TargetPort = 3260;
    std::vector<CHAR8> Text(Case.Keys.begin(), Case.Keys.end());
    EXPECT_EQ(TargetAddressAdopt(&Session, Text.data(), (UINT32)Text.size()), Case.Status)
        << Printable(Case.Keys);
    // The portal is for the next login; the settings keep the configured one.
    const UINT8 Configured[4] = {192, 168, 0, 1};
    EXPECT_EQ(std::memcmp(Session.SessionSettings.TargetIpAddress.Addr, Configured, 4), 0)
        << Printable(Case.Keys);
    EXPECT_EQ(UINT16(Session.SessionSettings.TargetPort), 3260) << Printable(Case.Keys);
    // The flag tells whether RedirectAddress and RedirectPort mean anything, so they are compared
    // only after a success.
    EXPECT_EQ(Session.Redirected, Case.Status == EFI_SUCCESS) << Printable(Case.Keys);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(Session.RedirectAddress.Addr, Case.Address, 4), 0)
          << Printable(Case.Keys);
      EXPECT_EQ(Session.RedirectPort, Case.Port) << Printable(Case.Keys);
    }
    EXPECT_TRUE(Fake.Live.empty()) << Printable(Case.Keys);
  }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(IqnNameNormalize, LowerCasesAndChecks) {
  struct CASE {
    const char *Name;
    EFI_STATUS Status;
    const char *After;
  };
  // A name must start with "iqn." and go on with letters, digits, "-", "." or ":". The eui and naa
  // forms of iSCSI names are refused here, as are "_", blanks and the two UTF-8 bytes above ASCII.
  // Nothing has to follow the prefix. A null After leaves open how much of a refused name was
  // already lower-cased.
  const CASE Cases[] = {
      {"IQN.2024-01.ORG.Example:Disk-1.a", EFI_SUCCESS, "iqn.2024-01.org.example:disk-1.a"},
      {"iqn.", EFI_SUCCESS, "iqn."},
      {"iqn", EFI_PROTOCOL_ERROR, "iqn"},
      {"eui.0123456789ABCDEF", EFI_PROTOCOL_ERROR, nullptr},
      {"iqn.2024-01.org.example:disk_1", EFI_PROTOCOL_ERROR, nullptr},
      {"iqn.2024 01", EFI_PROTOCOL_ERROR, nullptr},
      {"iqn.\xC3\xA9", EFI_PROTOCOL_ERROR, nullptr},
      {"naa.52004567BA64678D", EFI_PROTOCOL_ERROR, nullptr},
      {"", EFI_PROTOCOL_ERROR, ""},
  };
  for (const CASE &Case : Cases) {
    // The name is changed in place, so it needs a writable copy. The length passed does not count
    // the terminator.
    std::string Name = Case.Name;
    EXPECT_EQ(IqnNameNormalize(Name.data(), Name.size()), Case.Status) << Case.Name;
    if (Case.After != nullptr) {
      EXPECT_EQ(Name, Case.After) << Case.Name;
    }
  }
  // Only the given length is looked at.
  char Name[] = "IQN.abc_DEF";
  // Seven characters cover "IQN.abc". The "_" behind them would be refused and "DEF" would be
  // lower-cased if the function went on to the terminator.
  EXPECT_EQ(IqnNameNormalize(Name, 7), EFI_SUCCESS);
  EXPECT_STREQ(Name, "iqn.abc_DEF");
}

}  // namespace
