// The iSCSI form's questions against the host platform's variables: what each
// changed question accepts, rejects (and with which message), keeps in the
// port entry and hands back to the browser; "Save Changes" and its rules; and
// records that no browser should send.
#include "drivers/brannock/config_form_questions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/initiator_name.h"
#include "platform/firmware.h"
#include "platform/names.h"
#include "support/image_frame.h"

// The support library's image frame refers to the image's own; a test
// executable has none.
const IMAGE_FRAME gImageFrame = {};

namespace {

// Both statuses are turned into text first, so a failed check prints the two statuses as text
// instead of two numbers. As a macro it reports the line of the calling test, and it hands gtest
// the actual value first.
#define EXPECT_STATUS(Expected, Actual) \
  EXPECT_EQ(platform::ToString(Actual), platform::ToString(Expected))

// The variable name under which a port's settings and CHAP records are looked up. Its six bytes
// match the ISID the fixture puts in the entry, so a port entry is consistent from the start.
constexpr CHAR16 kMacText[] = u"0A-BB-CC-DD-EE-FF";

// Fills a form field as the browser would. N comes from the array itself, so a field has to be
// passed as an array and not as a pointer.
template <size_t N>
void Put(CHAR16 (&Field)[N], const std::u16string &Text) {
  // The strict comparison keeps one unit free for the terminator. A failed ASSERT leaves only this
  // helper: the field keeps its old contents and the calling test goes on.
  ASSERT_LT(Text.size(), N);
  // Clearing the whole field both terminates the new text and removes the tail of a longer text
  // from an earlier case.
  std::memset(Field, 0, sizeof(Field));
  std::memcpy(Field, Text.data(), Text.size() * sizeof(CHAR16));
}

// Reads a field up to its terminator, but not past its end. A field without a terminator comes
// back with all N units, so an expected length of N - 1 also proves that the last unit is zero.
template <size_t N>
std::u16string Text(const CHAR16 (&Field)[N]) {
  size_t Length = 0;
  while (Length < N && Field[Length] != 0) {
    Length++;
  }
  return std::u16string(Field, Length);
}

// Each unit is cut down to one char, which is enough for the ASCII texts used here and would
// garble anything else.
std::string Narrow(const std::u16string &Text) {
  return std::string(Text.begin(), Text.end());
}

// Gives a missing message a printable form, so that tests can compare texts rather than pointers
// and treat "no rejection" as just another expected value.
std::string Message(const CHAR16 *Text) {
  return Text == nullptr ? "<none>" : Narrow(Text);
}

EFI_IPv4_ADDRESS Address(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return EFI_IPv4_ADDRESS{{A, B, C, D}};
}

// The fixture behind each test: a fresh simulated firmware, one port entry and one browser record.
// The code under test reaches the firmware through the global service tables, so those have to
// point at Fw before a question is handed over.
class QuestionTest : public ::testing::Test {
 protected:
  QuestionTest() {
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    gST = Fw.SystemTable();
    // Entry and Data are plain records without initialisers, so they start as zero bytes here.
    // Several tests compare whole records with memcmp and depend on every field having a known
    // value.
    std::memset(&Entry, 0, sizeof(Entry));
    std::memcpy(Entry.MacText, kMacText, sizeof(kMacText));
    const UINT8 Isid[] = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::memcpy(Entry.Settings.Isid, Isid, sizeof(Isid));
    std::memset(&Data, 0, sizeof(Data));
  }
  // The destructor body runs before the members are destroyed, so the globals are cleared while Fw
  // still exists and do not point at a dead object between tests.
  ~QuestionTest() override {
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  EFI_STATUS Change(UINT16 Question) { return QuestionChanged(&Entry, Question, &Data, &Outcome); }

  // True as soon as either record exists, so expecting false means that neither the settings nor
  // the CHAP record was written.
  bool Stored() {
    return Fw.Variables().Get(kMacText, ISCSI_SESSION_SETTINGS_GUID).has_value() ||
           Fw.Variables().Get(kMacText, ISCSI_CHAP_STORE_GUID).has_value();
  }

  // An enabled port with static addresses and a target, as saved.
  void Configured() {
    // The enabled flag goes into the browser's record, because Save takes it from there, while the
    // addresses and the target name go into the entry, where their own questions would already
    // have put them. The gateway stays zero, which the gateway rules let pass.
    Data.Enabled = 1;
    Entry.Settings.InitiatorAddress = Address(10, 0, 0, 5);
    Entry.Settings.InitiatorSubnetMask = Address(255, 255, 255, 0);
    Entry.Settings.TargetIpAddress = Address(10, 0, 0, 1);
    std::strcpy(Entry.Settings.TargetName, "iqn.2024-01.test:disk");
  }

  platform::Firmware Fw;
  ISCSI_PORT_FORM_ENTRY Entry;
  ISCSI_CONFIG_IFR_NVDATA Data;
  ISCSI_QUESTION_OUTCOME Outcome{};
};

// ---------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------

struct ADDRESS_CASE {
  UINT16 Question;
  const char16_t *Text;
  const char *Rejection;  // null: accepted
  EFI_IPv4_ADDRESS Stored;
};

TEST_F(QuestionTest, AddressQuestionsKeepOnlyWhatTheirRulesAllow) {
  const ADDRESS_CASE Cases[] = {
      {ISCSI_QUESTION_LOCAL_IP, u"10.0.0.5", nullptr, Address(10, 0, 0, 5)},
      {ISCSI_QUESTION_LOCAL_IP, u"192.168.1.20", nullptr, Address(192, 168, 1, 20)},
      {ISCSI_QUESTION_LOCAL_IP, u"0.0.0.0", "Invalid IP address!", {}},
      {ISCSI_QUESTION_LOCAL_IP, u"224.0.0.1", "Invalid IP address!", {}},
      {ISCSI_QUESTION_LOCAL_IP, u"10.255.255.255", "Invalid IP address!", {}},
      {ISCSI_QUESTION_LOCAL_IP, u"192.168.1.0", "Invalid IP address!", {}},
      {ISCSI_QUESTION_LOCAL_IP, u"1.2.3", "Invalid IP address!", {}},
      {ISCSI_QUESTION_LOCAL_IP, u"256.1.1.1", "Invalid IP address!", {}},
      {ISCSI_QUESTION_SUBNET_MASK, u"255.255.255.0", nullptr, Address(255, 255, 255, 0)},
      {ISCSI_QUESTION_SUBNET_MASK, u"0.0.0.0", nullptr, Address(0, 0, 0, 0)},
      {ISCSI_QUESTION_SUBNET_MASK, u"255.0.255.0", "Invalid Subnet Mask!", {}},
      {ISCSI_QUESTION_SUBNET_MASK, u"255.255", "Invalid Subnet Mask!", {}},
      {ISCSI_QUESTION_GATEWAY, u"0.0.0.0", nullptr, Address(0, 0, 0, 0)},
      {ISCSI_QUESTION_GATEWAY, u"10.0.1.1", nullptr, Address(10, 0, 1, 1)},
      {ISCSI_QUESTION_GATEWAY, u"255.255.255.255", "Invalid Gateway!", {}},
      {ISCSI_QUESTION_GATEWAY, u"x", "Invalid Gateway!", {}},
      {ISCSI_QUESTION_TARGET_IP, u"10.0.0.1", nullptr, Address(10, 0, 0, 1)},
      {ISCSI_QUESTION_TARGET_IP, u"0.0.0.0", "Invalid IP address!", {}},
  };
  const EFI_IPv4_ADDRESS Before = Address(9, 9, 9, 9);
  for (const ADDRESS_CASE &Case : Cases) {
    SCOPED_TRACE(Narrow(Case.Text) + " for question " + std::to_string(Case.Question));
    ISCSI_SESSION_SETTINGS &S = Entry.Settings;
    S.InitiatorAddress = S.InitiatorSubnetMask = S.InitiatorGateway = S.TargetIpAddress = Before;
    // Field and Kept have to choose by the same question: one is the text the browser sends, the
    // other the address it should end up in. The last branch stands for the target address, so a
    // new address question needs a branch in both.
    CHAR16 *Field = Case.Question == ISCSI_QUESTION_LOCAL_IP      ? Data.LocalIp
                    : Case.Question == ISCSI_QUESTION_SUBNET_MASK ? Data.SubnetMask
                    : Case.Question == ISCSI_QUESTION_GATEWAY     ? Data.Gateway
                                                                  : Data.TargetIp;
    EFI_IPv4_ADDRESS *Kept = Case.Question == ISCSI_QUESTION_LOCAL_IP      ? &S.InitiatorAddress
                             : Case.Question == ISCSI_QUESTION_SUBNET_MASK ? &S.InitiatorSubnetMask
                             : Case.Question == ISCSI_QUESTION_GATEWAY     ? &S.InitiatorGateway
                                                                           : &S.TargetIpAddress;
    // Field is a pointer here, so sizeof would give the size of the pointer; the length has to
    // come from the unit count.
    std::memset(Field, 0, ISCSI_FORM_IP_UNITS * sizeof(CHAR16));
    std::u16string Typed = Case.Text;
    std::memcpy(Field, Typed.data(), Typed.size() * sizeof(CHAR16));

    EFI_STATUS Status = Change(Case.Question);
    EFI_IPv4_ADDRESS Expected = Case.Rejection == nullptr ? Case.Stored : Before;
    EXPECT_STATUS(Case.Rejection == nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER, Status);
    EXPECT_EQ(Message(Outcome.Rejection), Case.Rejection == nullptr ? "<none>" : Case.Rejection);
    EXPECT_EQ(std::memcmp(Kept, &Expected, 4), 0);
  }
  EXPECT_FALSE(Stored()) << "nothing is stored before Save Changes";
}

// ---------------------------------------------------------------------------
// Names, LUN, CHAP texts, ISID
// ---------------------------------------------------------------------------

TEST_F(QuestionTest, TargetNameIsKeptLowerCasedAndOnlyWhenItIsAnIqnName) {
  Put(Data.TargetName, u"IQN.2024-01.Test:Disk");
  EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_TARGET_NAME));
  EXPECT_STREQ(Entry.Settings.TargetName, "iqn.2024-01.test:disk");

  // A name in the eui form, a bare prefix and a name with a space. Each is refused, and the name
  // accepted above must still be in the entry afterwards.
  for (const char16_t *Bad : {u"eui.0123456789ABCDEF", u"iqn", u"iqn.2024 01"}) {
    SCOPED_TRACE(Narrow(Bad));
    Put(Data.TargetName, Bad);
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Change(ISCSI_QUESTION_TARGET_NAME));
    EXPECT_EQ(Message(Outcome.Rejection), "Invalid iSCSI Name!");
    EXPECT_STREQ(Entry.Settings.TargetName, "iqn.2024-01.test:disk");
  }
}

TEST_F(QuestionTest, BootLunIsKeptInItsStoredFormOrRejected) {
  Put(Data.BootLun, u"4752-3A4F-6b7e-2F99");
  EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_BOOT_LUN));
  // Each group of up to four hex digits gives two bytes, high byte first: "4752" becomes 47 52 and
  // "6b7e" becomes 6B 7E, whatever the letter case.
  const UINT8 Lun[] = {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99};
  EXPECT_EQ(std::memcmp(Entry.Settings.BootLun, Lun, sizeof(Lun)), 0);

  // In turn: a group of five digits, an empty group in the middle, an empty group at the start,
  // and five groups where eight bytes hold only four.
  for (const char16_t *Bad : {u"12345", u"1--2", u"-1", u"1-2-3-4-5"}) {
    SCOPED_TRACE(Narrow(Bad));
    Put(Data.BootLun, Bad);
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Change(ISCSI_QUESTION_BOOT_LUN));
    EXPECT_EQ(Message(Outcome.Rejection), "Invalid LUN string!");
    EXPECT_EQ(std::memcmp(Entry.Settings.BootLun, Lun, sizeof(Lun)), 0);
  }
}

TEST_F(QuestionTest, ChapNamesAreKeptAsTypedWithNothingAfterThem) {
  // With every byte set to 'x' beforehand, a copy that stops at the terminator leaves visible
  // bytes behind it, which zeroed memory would hide.
  std::memset(&Entry.ChapSettings, 'x', sizeof(Entry.ChapSettings));
  Put(Data.ChapName, u"initiator-user");
  Put(Data.ReverseChapName, u"target-user");
  // What the browser's copy holds for a secret is never taken: only the browser's
  // password flow hands one over.
  Put(Data.ChapSecret, u"twelve-chars");
  Put(Data.ReverseChapSecret, u"sixteen-chars-16");
  // The two secret questions report success as well, although they leave the entry's secrets as
  // they were.
  for (UINT16 Question : {ISCSI_QUESTION_CHAP_NAME, ISCSI_QUESTION_CHAP_SECRET,
                          ISCSI_QUESTION_REVERSE_CHAP_NAME, ISCSI_QUESTION_REVERSE_CHAP_SECRET}) {
    EXPECT_STATUS(EFI_SUCCESS, Change(Question));
  }
  // The records are stored whole: nothing but zeros follows a text.
  ISCSI_CHAP_SETTINGS Expected;
  // Expected starts from the same 'x' bytes and only the two names are replaced. The comparison of
  // the whole record therefore also proves that the secrets and the CHAP type were not touched.
  std::memset(&Expected, 'x', sizeof(Expected));
  std::memset(Expected.ChapName, 0, sizeof(Expected.ChapName));
  std::memset(Expected.ReverseChapName, 0, sizeof(Expected.ReverseChapName));
  std::strcpy(Expected.ChapName, "initiator-user");
  std::strcpy(Expected.ReverseChapName, "target-user");
  EXPECT_EQ(std::memcmp(&Entry.ChapSettings, &Expected, sizeof(Expected)), 0);
}

TEST_F(QuestionTest, ATypedSecretOfTwelveToSixteenCharactersIsKeptAndOnlyItsMarkShown) {
  const std::u16string Mark = ISCSI_SECRET_SET_MARK;
  // The cases run in order and build on each other: the texts of 11 and 17 characters are refused,
  // so the entry must still hold the 16-character secret of the case before them. An empty text is
  // accepted and removes the secret, and the mark with it.
  struct CASE {
    const char16_t *Typed;
    const char *Rejection;  // null: taken
    const char *Kept;       // the entry's secret afterwards
    std::u16string Shown;   // the field afterwards
  } const Cases[] = {
      {u"twelve-chars", nullptr, "twelve-chars", Mark},
      {u"sixteen-chars-16", nullptr, "sixteen-chars-16", Mark},
      {u"eleven-char", "The minimum length is 12 bytes and the maximum length is 16 bytes.",
       "sixteen-chars-16", Mark},
      {u"seventeen-chars-1", "The minimum length is 12 bytes and the maximum length is 16 bytes.",
       "sixteen-chars-16", Mark},
      {u"", nullptr, "", u""},
  };
  for (UINT16 Question : {ISCSI_QUESTION_CHAP_SECRET, ISCSI_QUESTION_REVERSE_CHAP_SECRET}) {
    bool Reverse = Question == ISCSI_QUESTION_REVERSE_CHAP_SECRET;
    // Done once per question and not once per case, because the cases depend on the secret left by
    // the one before.
    std::memset(&Entry.ChapSettings, 'x', sizeof(Entry.ChapSettings));
    Put(Reverse ? Data.ReverseChapSecret : Data.ChapSecret, Mark);
    for (const CASE &Case : Cases) {
      SCOPED_TRACE(Narrow(Case.Typed) + (Reverse ? " (reverse)" : ""));
      // A copy of the record before the call, used below to show that nothing but the typed secret
      // changed.
      ISCSI_CHAP_SETTINGS Before = Entry.ChapSettings;
      EFI_STATUS Status = SecretTyped(&Entry, Question, Case.Typed, &Data, &Outcome);
      EXPECT_EQ(Message(Outcome.Rejection), Case.Rejection == nullptr ? "<none>" : Case.Rejection);
      EXPECT_STATUS(Case.Rejection == nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER, Status);
      // A reference to the array rather than a pointer keeps sizeof(Kept) equal to the full field
      // size, which the loop and the copy below rely on.
      const CHAR8(&Kept)[ISCSI_CHAP_SECRET_SIZE] =
          Reverse ? Entry.ChapSettings.ReverseChapSecret : Entry.ChapSettings.ChapSecret;
      EXPECT_STREQ(Kept, Case.Kept);
      if (Case.Rejection == nullptr) {
        // Nothing but zeros follows it, and the other fields are untouched.
        for (size_t Index = std::strlen(Case.Kept); Index < sizeof(Kept); Index++) {
          EXPECT_EQ(Kept[Index], 0);
        }
        // The accepted secret is carried over into the copy, so the comparison that follows covers
        // the rest of the record. After a rejection the copy stays as it was, and the whole record
        // has to be unchanged.
        std::memcpy(Reverse ? Before.ReverseChapSecret : Before.ChapSecret, Kept, sizeof(Kept));
      }
      EXPECT_EQ(std::memcmp(&Before, &Entry.ChapSettings, sizeof(Before)), 0);
      // The field is refreshed after a rejection too: it shows the mark again because the earlier
      // secret is still set.
      EXPECT_EQ(Text(Reverse ? Data.ReverseChapSecret : Data.ChapSecret), Case.Shown);
    }
  }
  // The secret itself is valid here, so the missing port entry is the only reason left for the
  // failure.
  EXPECT_STATUS(EFI_NOT_FOUND,
                SecretTyped(nullptr, ISCSI_QUESTION_CHAP_SECRET, u"twelve-chars", &Data, &Outcome));
}

struct ISID_CASE {
  const char16_t *Typed;
  const char *Rejection;
  const char16_t *Shown;  // the field afterwards, the entry's ISID
};

TEST_F(QuestionTest, IsidTakesSixHexDigitsForItsLastThreeBytes) {
  // The first three bytes stay fixed: 0A BB CC with F07901 typed gives 0ABBCCF07901. Only six
  // digits are taken, so even the complete twelve-digit ISID that the field shows is refused when
  // sent back.
  const ISID_CASE Cases[] = {
      {u"F07901", nullptr, u"0ABBCCF07901"},
      {u"f07901", nullptr, u"0ABBCCF07901"},
      {u"F0790", "Error! Input is incorrect, please input 6 hex numbers!\n", u"0ABBCCDDEEFF"},
      {u"F079011", "Error! Input is incorrect, please input 6 hex numbers!\n", u"0ABBCCDDEEFF"},
      {u"0ABBCCF07901", "Error! Input is incorrect, please input 6 hex numbers!\n",
       u"0ABBCCDDEEFF"},
      {u"F0790G", "Error! Input is incorrect, please input 6 hex numbers!\n", u"0ABBCCDDEEFF"},
  };
  for (const ISID_CASE &Case : Cases) {
    SCOPED_TRACE(Narrow(Case.Typed));
    const UINT8 Isid[] = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // An accepted case changes the entry, so each one starts again from the same ISID.
    std::memcpy(Entry.Settings.Isid, Isid, sizeof(Isid));
    Put(Data.IsId, Case.Typed);
    // The field always shows the entry's ISID again, so the change goes through.
    EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_ISID));
    EXPECT_EQ(Message(Outcome.Rejection), Case.Rejection == nullptr ? "<none>" : Case.Rejection);
    EXPECT_EQ(Narrow(Text(Data.IsId)), Narrow(Case.Shown));
  }
}

TEST_F(QuestionTest, IsidTextConversionsRefuseNullPointers) {
  UINT8 Isid[6] = {};
  CHAR16 Out[ISCSI_FORM_ISID_UNITS];
  EXPECT_STATUS(EFI_INVALID_PARAMETER, IsidFromText(nullptr, Isid));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, IsidFromText(u"123456", nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, IsidToText(nullptr, Isid));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, IsidToText(Out, nullptr));
  // Bytes below 0x10 need their leading zero: 0x01 must give "01" and 0x0A "0A", or the text would
  // be shorter than twelve digits. Out is not initialised, so the check below also depends on the
  // conversion writing the terminator.
  const UINT8 Small[] = {0x00, 0x01, 0x0A, 0x10, 0xFF, 0x09};
  EXPECT_STATUS(EFI_SUCCESS, IsidToText(Out, Small));
  EXPECT_EQ(Narrow(Out), "00010A10FF09");
}

// ---------------------------------------------------------------------------
// Records no browser should send
// ---------------------------------------------------------------------------

struct FIELD_CASE {
  UINT16 Question;
  size_t Offset;  // of the field in the record
  size_t Units;
};

// Unlike a typing mistake, a field without a terminator is answered with an error status and no
// message, and the entry stays as it was. The secret fields are not in the table because their
// questions do not take the record's text, and the ISID has a test of its own.
TEST_F(QuestionTest, TextWithoutTerminatorInItsFieldChangesNothing) {
  const FIELD_CASE Cases[] = {
      {ISCSI_QUESTION_INITIATOR_NAME, offsetof(ISCSI_CONFIG_IFR_NVDATA, InitiatorName), 224},
      {ISCSI_QUESTION_LOCAL_IP, offsetof(ISCSI_CONFIG_IFR_NVDATA, LocalIp), 16},
      {ISCSI_QUESTION_SUBNET_MASK, offsetof(ISCSI_CONFIG_IFR_NVDATA, SubnetMask), 16},
      {ISCSI_QUESTION_GATEWAY, offsetof(ISCSI_CONFIG_IFR_NVDATA, Gateway), 16},
      {ISCSI_QUESTION_TARGET_IP, offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetIp), 16},
      {ISCSI_QUESTION_TARGET_NAME, offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetName), 224},
      {ISCSI_QUESTION_BOOT_LUN, offsetof(ISCSI_CONFIG_IFR_NVDATA, BootLun), 21},
      {ISCSI_QUESTION_CHAP_NAME, offsetof(ISCSI_CONFIG_IFR_NVDATA, ChapName), 127},
      {ISCSI_QUESTION_REVERSE_CHAP_NAME, offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseChapName), 127},
  };
  for (const FIELD_CASE &Case : Cases) {
    SCOPED_TRACE("question " + std::to_string(Case.Question));
    // The record is followed by more text, as a field running into the next one would be.
    std::vector<UINT8> Record(sizeof(Data) + 64, '1');
    std::memset(Record.data(), 0, sizeof(Data));
    CHAR16 *Field = reinterpret_cast<CHAR16 *>(Record.data() + Case.Offset);
    // Digits and dots pass every character check, so only the length can fail.
    for (size_t Index = 0; Index < Case.Units; Index++) {
      Field[Index] = Index % 2 == 0 ? u'1' : u'.';
    }
    // A copy of the whole entry, so that a change to any field is noticed and not just one to the
    // field in question.
    ISCSI_PORT_FORM_ENTRY Before = Entry;
    EFI_STATUS Status =
        QuestionChanged(&Entry, Case.Question,
                        reinterpret_cast<ISCSI_CONFIG_IFR_NVDATA *>(Record.data()), &Outcome);
    EXPECT_STATUS(EFI_INVALID_PARAMETER, Status);
    EXPECT_EQ(Outcome.Rejection, nullptr);
    EXPECT_EQ(std::memcmp(&Before, &Entry, sizeof(Entry)), 0);
  }
  // The initiator name goes straight to its variable and not into the entry, so the comparison
  // above would not notice it being stored.
  EXPECT_FALSE(
      Fw.Variables().Get(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID));
}

// The ISID question differs from the other texts: the call succeeds, a message is set and the
// field is written anew from the entry. Every unit is a valid hex digit, so only the length can be
// at fault.
TEST_F(QuestionTest, IsidFieldWithoutTerminatorIsRejectedAndShownAgain) {
  for (CHAR16 &Unit : Data.IsId) {
    Unit = u'A';
  }
  EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_ISID));
  EXPECT_NE(Outcome.Rejection, nullptr);
  EXPECT_EQ(Narrow(Text(Data.IsId)), "0ABBCCDDEEFF");
}

// Questions that work on a port need an entry. The DHCP switch only touches the browser's record,
// so it succeeds without one.
TEST_F(QuestionTest, PortQuestionsWithoutASelectedPortAreNotFound) {
  Put(Data.LocalIp, u"10.0.0.5");
  for (UINT16 Question : {ISCSI_QUESTION_LOCAL_IP, ISCSI_QUESTION_SAVE, ISCSI_QUESTION_ISID}) {
    EXPECT_STATUS(EFI_NOT_FOUND, QuestionChanged(nullptr, Question, &Data, &Outcome));
  }
  EXPECT_STATUS(EFI_SUCCESS,
                QuestionChanged(nullptr, ISCSI_QUESTION_INITIATOR_FROM_DHCP, &Data, &Outcome));
  EXPECT_FALSE(Stored());
}

// ---------------------------------------------------------------------------
// The initiator name and DHCP
// ---------------------------------------------------------------------------

TEST_F(QuestionTest, InitiatorNameIsStoredAtOnceThroughTheService) {
  Put(Data.InitiatorName, u"IQN.2024-01.Test:Host");
  // The null entry is deliberate: the name belongs to the host and not to a port, so the question
  // works with no port selected.
  EXPECT_STATUS(EFI_SUCCESS,
                QuestionChanged(nullptr, ISCSI_QUESTION_INITIATOR_NAME, &Data, &Outcome));
  EXPECT_TRUE(Outcome.Apply);
  auto Stored =
      Fw.Variables().Get(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  ASSERT_TRUE(Stored);
  // The variable holds the lower-cased name as 8-bit characters, including the terminator.
  EXPECT_EQ(std::string(Stored->Data.begin(), Stored->Data.end()),
            std::string("iqn.2024-01.test:host") + '\0');

  Put(Data.InitiatorName, u"host");
  // Any error status will do here; the message and the unchanged variable are what the test pins
  // down.
  EXPECT_TRUE(EFI_ERROR(QuestionChanged(nullptr, ISCSI_QUESTION_INITIATOR_NAME, &Data, &Outcome)));
  EXPECT_EQ(Message(Outcome.Rejection), "Invalid iSCSI Name!");
  EXPECT_TRUE(Outcome.Apply);
  Stored =
      Fw.Variables().Get(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  ASSERT_TRUE(Stored);
  // The size tells the two names apart: the earlier name takes 22 bytes with its terminator, while
  // "host" would take 5.
  EXPECT_EQ(Stored->Data.size(), sizeof("iqn.2024-01.test:host"));
}

// A target from DHCP depends on the initiator using DHCP. Switching that off clears the target
// flag in the browser's record, while switching it on leaves the flag as the user set it.
TEST_F(QuestionTest, TurningDhcpOffAlsoTurnsOffTheTargetFromDhcp) {
  Data.InitiatorInfoFromDhcp = 0;
  Data.TargetInfoFromDhcp = 1;
  EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_INITIATOR_FROM_DHCP));
  EXPECT_EQ(Data.TargetInfoFromDhcp, 0);
  Data.InitiatorInfoFromDhcp = 1;
  Data.TargetInfoFromDhcp = 1;
  EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_INITIATOR_FROM_DHCP));
  EXPECT_EQ(Data.TargetInfoFromDhcp, 1);
}

// ---------------------------------------------------------------------------
// Save Changes
// ---------------------------------------------------------------------------

struct SAVE_CASE {
  const char *Name;
  void (*Arrange)(ISCSI_PORT_FORM_ENTRY &, ISCSI_CONFIG_IFR_NVDATA &);
  const char *Rejection;  // null: stored
};

TEST_F(QuestionTest, SaveStoresOnlyAConsistentEnabledPort) {
  const SAVE_CASE Cases[] = {
      {"as configured", [](ISCSI_PORT_FORM_ENTRY &, ISCSI_CONFIG_IFR_NVDATA &) {}, nullptr},
      {"gateway outside the subnet",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &) {
         E.Settings.InitiatorGateway = Address(10, 0, 1, 1);
       },
       "Local IP and Gateway are not in the same subnet."},
      {"gateway inside a wider subnet",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &) {
         E.Settings.InitiatorGateway = Address(10, 0, 1, 1);
         E.Settings.InitiatorSubnetMask = Address(255, 255, 0, 0);
       },
       nullptr},
      {"gateway without a mask",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &) {
         // A zero mask makes any two addresses look like one subnet, so the subnet comparison
         // alone would let this pass; it needs a rule and a message of its own.
         E.Settings.InitiatorGateway = Address(10, 0, 0, 1);
         E.Settings.InitiatorSubnetMask = Address(0, 0, 0, 0);
       },
       "Gateway address is set but subnet mask is zero."},
      {"gateway rules do not apply to DHCP",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         // The same gateway and mask that were refused above, so only the DHCP flag can make the
         // difference.
         E.Settings.InitiatorGateway = Address(10, 0, 1, 1);
         D.InitiatorInfoFromDhcp = 1;
       },
       nullptr},
      {"no target address",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &) {
         E.Settings.TargetIpAddress = Address(0, 0, 0, 0);
       },
       "Target IP is invalid!"},
      {"no target name",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &) { E.Settings.TargetName[0] = 0; },
       "iSCSI target name is NULL!"},
      {"target from DHCP needs neither",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         E.Settings.TargetIpAddress = Address(0, 0, 0, 0);
         E.Settings.TargetName[0] = 0;
         D.InitiatorInfoFromDhcp = 1;
         D.TargetInfoFromDhcp = 1;
       },
       nullptr},
      {"one-way CHAP without a secret",
       [](ISCSI_PORT_FORM_ENTRY &, ISCSI_CONFIG_IFR_NVDATA &D) {
         D.ChapType = ISCSI_CHAP_UNI;
         Put(D.ChapName, u"user");
       },
       "CHAP Name or CHAP Secret is invalid!"},
      {"one-way CHAP with a secret only in the browser's copy",
       [](ISCSI_PORT_FORM_ENTRY &, ISCSI_CONFIG_IFR_NVDATA &D) {
         // The secret is only in the browser's record and the entry has none, so Save has to
         // refuse. It judges secrets by the entry alone.
         D.ChapType = ISCSI_CHAP_UNI;
         Put(D.ChapName, u"user");
         Put(D.ChapSecret, u"secret-12345");
       },
       "CHAP Name or CHAP Secret is invalid!"},
      {"one-way CHAP",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         D.ChapType = ISCSI_CHAP_UNI;
         // The name is set only in the browser's record and the secret only in the entry, which
         // shows where Save looks for each of them.
         Put(D.ChapName, u"user");
         std::strcpy(E.ChapSettings.ChapSecret, "secret-12345");
       },
       nullptr},
      {"mutual CHAP without the reverse name",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         D.ChapType = ISCSI_CHAP_MUTUAL;
         Put(D.ChapName, u"user");
         std::strcpy(E.ChapSettings.ChapSecret, "secret-12345");
         std::strcpy(E.ChapSettings.ReverseChapSecret, "secret-67890");
       },
       "Reverse CHAP Name or Reverse CHAP Secret is invalid!"},
      // One secret both ways would let a reflection pass for the target.
      {"mutual CHAP with the same secret both ways",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         D.ChapType = ISCSI_CHAP_MUTUAL;
         Put(D.ChapName, u"user");
         Put(D.ChapSecret, u"secret-12345");
         Put(D.ReverseChapName, u"target");
         Put(D.ReverseChapSecret, u"secret-12345");
         std::strcpy(E.ChapSettings.ChapSecret, "secret-12345");
         std::strcpy(E.ChapSettings.ReverseChapSecret, "secret-12345");
       },
       "Reverse CHAP Secret must differ from CHAP Secret!"},
      {"mutual CHAP with two secrets",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         D.ChapType = ISCSI_CHAP_MUTUAL;
         Put(D.ChapName, u"user");
         Put(D.ChapSecret, u"secret-12345");
         Put(D.ReverseChapName, u"target");
         Put(D.ReverseChapSecret, u"secret-67890");
         std::strcpy(E.ChapSettings.ChapSecret, "secret-12345");
         std::strcpy(E.ChapSettings.ReverseChapSecret, "secret-67890");
       },
       nullptr},
      {"one-way CHAP may leave an old reverse secret alike",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         // The same equal secrets that mutual CHAP refuses. The reverse secret is not used one
         // way, so they do not stop the save.
         D.ChapType = ISCSI_CHAP_UNI;
         Put(D.ChapName, u"user");
         Put(D.ChapSecret, u"secret-12345");
         std::strcpy(E.ChapSettings.ChapSecret, "secret-12345");
         std::strcpy(E.ChapSettings.ReverseChapSecret, "secret-12345");
       },
       nullptr},
      {"a disabled port is not checked",
       [](ISCSI_PORT_FORM_ENTRY &E, ISCSI_CONFIG_IFR_NVDATA &D) {
         // No target address, and mutual CHAP without names or secrets: each would be refused on
         // an enabled port, but a disabled one is stored as it is.
         D.Enabled = 0;
         E.Settings.TargetIpAddress = Address(0, 0, 0, 0);
         D.ChapType = ISCSI_CHAP_MUTUAL;
       },
       nullptr},
  };
  for (const SAVE_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A record left by an earlier case would make a rejected save look stored, so both are removed
    // before each case.
    Fw.Variables().Remove(kMacText, ISCSI_SESSION_SETTINGS_GUID);
    Fw.Variables().Remove(kMacText, ISCSI_CHAP_STORE_GUID);
    std::memset(&Data, 0, sizeof(Data));
    std::memset(&Entry.Settings, 0, sizeof(Entry.Settings));
    std::memset(&Entry.ChapSettings, 0, sizeof(Entry.ChapSettings));
    Configured();
    // Not the port that Save fills in for zero, so finding it in the entry proves that it came
    // from the record.
    Data.TargetPort = 3261;
    // Has to come after Configured, whose values it overrides.
    Case.Arrange(Entry, Data);

    EFI_STATUS Status = Change(ISCSI_QUESTION_SAVE);
    EXPECT_EQ(Message(Outcome.Rejection), Case.Rejection == nullptr ? "<none>" : Case.Rejection);
    if (Case.Rejection != nullptr) {
      EXPECT_STATUS(EFI_INVALID_PARAMETER, Status);
      EXPECT_FALSE(Stored());
      continue;
    }
    EXPECT_STATUS(EFI_SUCCESS, Status);
    EXPECT_TRUE(Outcome.Apply);
    auto Settings = Fw.Variables().Get(kMacText, ISCSI_SESSION_SETTINGS_GUID);
    auto Chap = Fw.Variables().Get(kMacText, ISCSI_CHAP_STORE_GUID);
    // ASSERT and not EXPECT, because the lines below look inside both records and must not run
    // without them.
    ASSERT_TRUE(Settings && Chap);
    EXPECT_EQ(Settings->Attributes, ISCSI_VARIABLE_ATTRIBUTES);
    ASSERT_EQ(Settings->Data.size(), sizeof(ISCSI_SESSION_SETTINGS));
    ASSERT_EQ(Chap->Data.size(), sizeof(ISCSI_CHAP_SETTINGS));
    // The stored variable has to be the exact bytes of the entry's record, so the layout of the
    // struct is also the layout of what is stored.
    EXPECT_EQ(std::memcmp(Settings->Data.data(), &Entry.Settings, sizeof(Entry.Settings)), 0);
    EXPECT_EQ(std::memcmp(Chap->Data.data(), &Entry.ChapSettings, sizeof(Entry.ChapSettings)), 0);
    EXPECT_EQ(Entry.Settings.IscsiEnabled, Data.Enabled);
    // The conversion hands gtest a value of its own instead of a reference to the field in the
    // record.
    EXPECT_EQ(UINT16(Entry.Settings.TargetPort), 3261);
  }
}

// Zero in the port field stands for "use the default", and 3260 is the registered port for iSCSI.
TEST_F(QuestionTest, SaveWithPortZeroStoresTheIscsiPort) {
  Configured();
  Data.TargetPort = 0;
  EXPECT_STATUS(EFI_SUCCESS, Change(ISCSI_QUESTION_SAVE));
  auto Settings = Fw.Variables().Get(kMacText, ISCSI_SESSION_SETTINGS_GUID);
  ASSERT_TRUE(Settings);
  ISCSI_SESSION_SETTINGS Stored;
  std::memcpy(&Stored, Settings->Data.data(), sizeof(Stored));
  EXPECT_EQ(UINT16(Stored.TargetPort), 3260);
}

// Save copies the plain values into the entry before it checks the rules, and a rejection does not
// take them back. One-way CHAP without a name or secret causes the rejection here.
TEST_F(QuestionTest, RejectedSaveKeepsThePlainValuesItTook) {
  Configured();
  Data.TargetPort = 3262;
  Data.ChapType = ISCSI_CHAP_UNI;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Change(ISCSI_QUESTION_SAVE));
  EXPECT_EQ(UINT16(Entry.Settings.TargetPort), 3262);
  EXPECT_EQ(Entry.ChapSettings.ChapType, ISCSI_CHAP_UNI);
  EXPECT_FALSE(Stored());
}

// An unknown CHAP type, by contrast, has to be caught before anything is copied: the whole entry
// stays the same, and there is no message because a browser cannot offer such a value.
TEST_F(QuestionTest, SaveWithAChapTypeNoOneOfOffersChangesNothing) {
  Configured();
  Data.ChapType = 3;
  ISCSI_PORT_FORM_ENTRY Before = Entry;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Change(ISCSI_QUESTION_SAVE));
  EXPECT_EQ(Outcome.Rejection, nullptr);
  EXPECT_EQ(std::memcmp(&Before, &Entry, sizeof(Entry)), 0);
  EXPECT_FALSE(Stored());
}

// ---------------------------------------------------------------------------
// The entry as the varstore
// ---------------------------------------------------------------------------

TEST_F(QuestionTest, EntryIsShownAsTexts) {
  Configured();
  Entry.Settings.IscsiEnabled = 1;
  Entry.Settings.TargetPort = 3260;
  // Sets the low byte of the first group, giving 0005. The form drops the leading zeros and the
  // empty groups after it, so the text is just "5".
  Entry.Settings.BootLun[1] = 5;
  Entry.ChapSettings.ChapType = ISCSI_CHAP_UNI;
  std::strcpy(Entry.ChapSettings.ChapName, "user");
  PortEntryToForm(&Entry, &Data);
  EXPECT_EQ(Data.Enabled, 1);
  EXPECT_EQ(Narrow(Text(Data.LocalIp)), "10.0.0.5");
  EXPECT_EQ(Narrow(Text(Data.SubnetMask)), "255.255.255.0");
  EXPECT_EQ(Narrow(Text(Data.Gateway)), "0.0.0.0");
  EXPECT_EQ(Narrow(Text(Data.TargetIp)), "10.0.0.1");
  EXPECT_EQ(Narrow(Text(Data.TargetName)), "iqn.2024-01.test:disk");
  EXPECT_EQ(Data.TargetPort, 3260);
  EXPECT_EQ(Narrow(Text(Data.BootLun)), "5");
  EXPECT_EQ(Narrow(Text(Data.IsId)), "0ABBCCDDEEFF");
  EXPECT_EQ(Data.ChapType, ISCSI_CHAP_UNI);
  EXPECT_EQ(Narrow(Text(Data.ChapName)), "user");
}

// Fills each stored text to its last byte, as a damaged variable might. The conversion has to stop
// at the size of the field and cut the text to leave room for a terminator: 223 of 224 units for
// the target name and 126 of 127 for the CHAP names.
TEST_F(QuestionTest, StoredTextsWithoutTerminatorStayInsideTheirFields) {
  std::memset(Entry.Settings.TargetName, 'a', sizeof(Entry.Settings.TargetName));
  std::memset(Entry.ChapSettings.ChapName, 'b', sizeof(Entry.ChapSettings.ChapName));
  std::memset(Entry.ChapSettings.ChapSecret, 'c', sizeof(Entry.ChapSettings.ChapSecret));
  std::memset(Entry.ChapSettings.ReverseChapName, 'd', sizeof(Entry.ChapSettings.ReverseChapName));
  std::memset(Entry.ChapSettings.ReverseChapSecret, 'e',
              sizeof(Entry.ChapSettings.ReverseChapSecret));
  PortEntryToForm(&Entry, &Data);
  EXPECT_EQ(Text(Data.TargetName), std::u16string(223, u'a'));
  EXPECT_EQ(Text(Data.TargetIp), u"0.0.0.0");
  EXPECT_EQ(Text(Data.ChapName), std::u16string(126, u'b'));
  EXPECT_EQ(Text(Data.ReverseChapName), std::u16string(126, u'd'));
  // A secret is never shown, only that one is set.
  EXPECT_EQ(Text(Data.ChapSecret), ISCSI_SECRET_SET_MARK);
  EXPECT_EQ(Text(Data.ReverseChapSecret), ISCSI_SECRET_SET_MARK);
  EXPECT_EQ(Narrow(Text(Data.IsId)), "0ABBCCDDEEFF");
}

}  // namespace
