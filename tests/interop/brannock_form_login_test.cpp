// A port configured through Brannock's form in the setup browser, saved, and
// connected again: the next Start logs in to a real target (tgtd) with exactly
// what the form stored, one-way and mutual CHAP included, and the target sees
// the initiator from the address and with the name and ISID the user gave.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/programs.h"
#include "support/tgt_target.h"
#include "tests/drivers/brannock/config_form_fixture.h"

namespace brannock_test {
namespace {

using interop::AccountDirection;
using interop::TgtTarget;

constexpr const char *kTargetName = "iqn.2024-01.test.brannock:form";
constexpr const char *kInitiatorUser = "form-initiator";
constexpr const char *kTargetUser = "form-target";
// Wide strings, because they are typed into the form as they stand; the target's accounts and the
// expected record take the UTF-8 form of the same constants. The two secrets differ, so exchanging
// them would be noticed.
constexpr const char16_t *kInitiatorSecret = u"form-in-secret-1";
constexpr const char16_t *kTargetSecret = u"form-out-secret";

// The parameter is the CHAP type. It decides which accounts the target demands, which fields are
// filled in and which record is expected, and these three must stay in step.
class FormLoginTest : public FormTest, public ::testing::WithParamInterface<UINT8> {
 protected:
  FormLoginTest() : FormTest(RealTime()) {}

  // The accounts have to exist on the target before the login, and the initiator name is stored
  // before the driver is loaded. A target failure returns early, with no driver loaded.
  void SetUp() override {
    try {
      interop::RequireTgt();
      Target = std::make_unique<TgtTarget>();
      Target->CreateTarget(1, kTargetName);
      Target->AddLun(1, 1, 1 << 20);
      Target->BindInitiatorAddress(1, interop::kInitiatorAddress);
      if (GetParam() != ISCSI_CHAP_NONE) {
        Target->AddAccount(kInitiatorUser, platform::Utf8(kInitiatorSecret));
        // Incoming is the initiator proving itself to the target; the outgoing account below is
        // the target's proof in return, so mutual CHAP needs both.
        Target->BindAccount(1, kInitiatorUser, AccountDirection::Incoming);
      }
      if (GetParam() == ISCSI_CHAP_MUTUAL) {
        Target->AddAccount(kTargetUser, platform::Utf8(kTargetSecret));
        Target->BindAccount(1, kTargetUser, AccountDirection::Outgoing);
      }
    } catch (const interop::PeerError &Error) {
      FAIL() << "the iSCSI target could not be set up: " << Error.what();
    }
    StoreInitiatorName();
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  }

  std::unique_ptr<TgtTarget> Target;
};

TEST_P(FormLoginTest, NextStartLogsInWithWhatTheFormStored) {
  platform::Nic &Port = AddNic();
  // Not configured yet: listed in the form, not logged in.
  ASSERT_TRUE(EFI_ERROR(Connect(Port)));
  // With no session there is no pass-thru child, so the one found at the end must come from the
  // login with the stored settings.
  ASSERT_EQ(PassThru(Port), nullptr);

  ASSERT_TRUE(OpenPort(kFirstMac));
  platform::Browser &B = Browser();
  ASSERT_STATUS(EFI_SUCCESS, B.Toggle("Enable iSCSI"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Initiator IP Address", u"127.0.0.2"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Initiator Subnet Mask", u"255.0.0.0"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Target Name", platform::Utf16(kTargetName)));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Target IP Address", platform::Utf16(Target->PortalAddress())));
  ASSERT_STATUS(EFI_SUCCESS, B.SetNumber("Target Port", Target->Port()));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Boot LUN", u"1"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("ISID", u"F07901"));
  if (GetParam() != ISCSI_CHAP_NONE) {
    ASSERT_STATUS(EFI_SUCCESS,
                  B.Pick("CHAP Type", GetParam() == ISCSI_CHAP_MUTUAL ? "Mutual" : "One way"));
    ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Name", platform::Utf16(kInitiatorUser)));
    ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Secret", kInitiatorSecret));
  }
  if (GetParam() == ISCSI_CHAP_MUTUAL) {
    ASSERT_STATUS(EFI_SUCCESS, B.Type("Reverse CHAP Name", platform::Utf16(kTargetUser)));
    ASSERT_STATUS(EFI_SUCCESS, B.Type("Reverse CHAP Secret", kTargetSecret));
  }
  ASSERT_EQ(SelectAndReadPopUp("Save Changes"), "");
  B.Close();

  // Exactly what the form holds, in the stored records.
  ISCSI_SESSION_SETTINGS Expected = StaticSettings(kFirstMac, "127.0.0.2", Target->PortalAddress(),
                                                   Target->Port(), kTargetName, 1);
  // The six digits typed as the ISID are its last three bytes, so F07901 becomes F0, 79 and 01;
  // the first three stay as StaticSettings made them.
  Expected.Isid[3] = 0xF0;
  Expected.Isid[4] = 0x79;
  Expected.Isid[5] = 0x01;
  std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
  ASSERT_TRUE(Stored);
  // The whole record is compared, so a field that the form changed without being asked would show
  // up too.
  EXPECT_EQ(std::memcmp(&*Stored, &Expected, sizeof(Expected)), 0);
  ISCSI_CHAP_SETTINGS ExpectedChap =
      GetParam() == ISCSI_CHAP_NONE
          ? ChapSettings()
          : ChapSettings(GetParam(), kInitiatorUser, platform::Utf8(kInitiatorSecret),
                         GetParam() == ISCSI_CHAP_MUTUAL ? kTargetUser : "",
                         GetParam() == ISCSI_CHAP_MUTUAL ? platform::Utf8(kTargetSecret) : "");
  std::optional<ISCSI_CHAP_SETTINGS> Chap = StoredChap(kFirstMac);
  ASSERT_TRUE(Chap);
  // Only the result of the comparison is reported, which keeps the secrets out of the test log.
  EXPECT_EQ(std::memcmp(&*Chap, &ExpectedChap, sizeof(ExpectedChap)), 0)
      << "CHAP settings differ (secrets not shown)";

  // The next Start takes them.
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  ASSERT_STATUS(EFI_SUCCESS, Connect(Port));
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Disk = PassThru(Port);
  ASSERT_NE(Disk, nullptr) << Target->Log();
  std::vector<interop::TgtConnection> Connections = Target->Connections(1);
  ASSERT_EQ(Connections.size(), 1u);
  EXPECT_EQ(Connections[0].Initiator, kInitiatorName);
  EXPECT_EQ(Connections[0].Address, interop::kInitiatorAddress);
  ScsiDisk Lun(Disk, LunOf(Expected));
  // This sends commands to the LUN, so the login is shown to give a usable disk and not just a
  // connection in the target's list.
  EXPECT_TRUE(Lun.ClearUnitAttention());
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
  EXPECT_TRUE(Target->WaitForConnectionCount(1, 0));
}

// Runs the whole test once for each CHAP type, with a fresh target and driver every time.
INSTANTIATE_TEST_SUITE_P(Chap, FormLoginTest,
                         ::testing::Values(ISCSI_CHAP_NONE, ISCSI_CHAP_UNI, ISCSI_CHAP_MUTUAL),
                         [](const ::testing::TestParamInfo<UINT8> &Info) {
                           // Test names must be unique and may contain only letters, digits and
                           // underscores, so each type gets a plain word; a type added to the
                           // values without a branch here would also be called MutualChap.
                           return Info.param == ISCSI_CHAP_NONE  ? std::string("WithoutChap")
                                  : Info.param == ISCSI_CHAP_UNI ? std::string("OneWayChap")
                                                                 : std::string("MutualChap");
                         });

}  // namespace
}  // namespace brannock_test
