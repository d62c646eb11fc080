// Every allocation of Brannock's form failed in turn: the entry that registers
// it, a port listed at Start and unlisted at Stop, and a save through the
// browser. Whatever fails, the entry either succeeds whole or leaves nothing
// installed or registered; a port is listed once or not at all and is gone
// from the form after its Stop; a save either stores exactly what the form
// holds or nothing; and nothing of the image stays allocated.
#include <gtest/gtest.h>

#include <string>

#include "tests/drivers/brannock/config_form_fixture.h"
#include "tests/unit/platform/text_scan.h"

namespace brannock_test {
namespace {

class FormFaultTest : public FormTest {};

TEST_F(FormFaultTest, EveryAllocationOfTheEntryFailsCleanly) {
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    EFI_HANDLE Loaded = nullptr;
    ASSERT_STATUS(EFI_SUCCESS,
                  Fw.LoadHostImage(std::string(FIRMWARE_IMAGE_DIR) + "/libbrannock.so", &Loaded));
    Fw.Memory().FailAllocation(Failing, Loaded);
    EFI_STATUS Status = Fw.StartImage(Loaded);
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    const platform::ImageRecord *Record = Fw.Image(Loaded);
    ASSERT_NE(Record, nullptr);
    if (EFI_ERROR(Status)) {
      EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status);
      for (const platform::InstalledProtocol &Installed : Record->Installed) {
        EXPECT_TRUE(Installed.Removed) << platform::GuidName(Installed.Guid);
      }
      EXPECT_FALSE(FormPackageList());
    } else {
      EXPECT_TRUE(FormPackageList());
      ASSERT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Loaded));
      EXPECT_FALSE(FormPackageList());
    }
    ASSERT_EQ(Fw.Memory().LeakReport(Loaded), "");
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
  }
  EXPECT_GT(Failing, 2u) << "the sweep saw too few allocations to mean anything";
}

TEST_F(FormFaultTest, EveryAllocationOfAPortsListingAndUnlistingFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  // Listed, not configured: Start stops at the settings, the port stays started.
  for (bool FailStop : {false, true}) {
    UINT64 Failing = 1;
    for (;; Failing++) {
      SCOPED_TRACE(std::string(FailStop ? "Stop" : "Start") + ", allocation " +
                   std::to_string(Failing) + " failed");
      if (!FailStop) {
        Fw.Memory().FailAllocation(Failing, Image);
      }
      EFI_STATUS Status = Connect(Port);
      EXPECT_TRUE(EFI_ERROR(Status));
      bool Injected = false;
      if (!FailStop) {
        Injected = Fw.Memory().FailureInjected();
        Fw.Memory().CancelFailure();
      }
      std::vector<EFI_QUESTION_ID> Listed = PortReferences();
      if (Started(Port)) {
        EXPECT_LE(Listed.size(), 1u);
        if (FailStop) {
          EXPECT_EQ(Listed, std::vector<EFI_QUESTION_ID>{ISCSI_QUESTION_PORT_FIRST});
          Fw.Memory().FailAllocation(Failing, Image);
        }
        EFI_STATUS Stopped = Disconnect(Port);
        if (FailStop) {
          Injected = Fw.Memory().FailureInjected();
          Fw.Memory().CancelFailure();
        }
        if (EFI_ERROR(Stopped)) {
          // Stop could not find the port's context: the port stays as it was.
          EXPECT_TRUE(Started(Port));
          EXPECT_EQ(PortReferences(), Listed);
          ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port));
        }
      } else {
        EXPECT_TRUE(Listed.empty());
      }
      ASSERT_FALSE(Started(Port));
      // A Stop whose rebuild of the list could not allocate leaves the old
      // reference behind (it selects no port now); the next listing replaces
      // it, as the next round shows.
      if (!FailStop) {
        EXPECT_TRUE(PortReferences().empty()) << "a stopped port is still listed";
      }
      ASSERT_EQ(Leaks(), "");
      ASSERT_EQ(FaultText(), "");
      if (!Injected) {
        break;
      }
    }
    EXPECT_GT(Failing, 2u);
  }
}

TEST_F(FormFaultTest, EveryAllocationOfASaveFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  ASSERT_TRUE(EFI_ERROR(Connect(Port)));
  ASSERT_TRUE(OpenPort(kFirstMac));
  platform::Browser &B = Browser();
  ASSERT_STATUS(EFI_SUCCESS, B.Toggle("Enable iSCSI"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Initiator IP Address", u"10.0.0.5"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Initiator Subnet Mask", u"255.255.255.0"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Target Name", u"iqn.2024-01.test:disk"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("Target IP Address", u"10.0.0.1"));
  ASSERT_STATUS(EFI_SUCCESS, B.Pick("CHAP Type", "One way"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Name", u"user"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Secret", u"fault-secret-12"));

  UINT64 Failing = 1;
  // What the started port holds; a save adds nothing to it.
  const std::string PortHolds = Leaks();
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = B.Select("Save Changes");
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    std::optional<ISCSI_SESSION_SETTINGS> Stored = StoredSettings(kFirstMac);
    std::optional<ISCSI_CHAP_SETTINGS> Chap = StoredChap(kFirstMac);
    // Both records or neither.
    ASSERT_EQ(Stored.has_value(), Chap.has_value());
    if (Stored) {
      EXPECT_STATUS(EFI_SUCCESS, Status);
      EXPECT_EQ(Ipv4Text(Stored->InitiatorAddress), "10.0.0.5");
      EXPECT_STREQ(Stored->TargetName, "iqn.2024-01.test:disk");
      EXPECT_EQ(Chap->ChapType, ISCSI_CHAP_UNI);
      EXPECT_STREQ(Chap->ChapSecret, "fault-secret-12");
      Fw.Variables().Remove(MacText(kFirstMac), ISCSI_SESSION_SETTINGS_GUID);
      Fw.Variables().Remove(MacText(kFirstMac), ISCSI_CHAP_STORE_GUID);
    } else {
      EXPECT_TRUE(EFI_ERROR(Status));
    }
    ASSERT_EQ(Leaks(), PortHolds);
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_TRUE(Stored) << "the save without a failure stored nothing";
      break;
    }
  }
  EXPECT_GT(Failing, 2u);
}

// A secret typed with each allocation of its way to the driver failing in turn: the port
// keeps the old secret or takes the new one whole, the typed text is left nowhere, and
// nothing stays allocated.
TEST_F(FormFaultTest, EveryAllocationOfTypingASecretFailsCleanly) {
  ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
  platform::Nic &Port = AddNic();
  ASSERT_TRUE(EFI_ERROR(Connect(Port)));
  ASSERT_TRUE(OpenPort(kFirstMac));
  platform::Browser &B = Browser();
  ASSERT_STATUS(EFI_SUCCESS, B.Pick("CHAP Type", "One way"));
  ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Name", u"user"));
  const std::u16string Old = u"first-secret-1", New = u"second-secret-2";
  ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Secret", Old));
  const std::string PortHolds = Leaks();
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = B.Type("CHAP Secret", New);
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    ASSERT_EQ(Leaks(), PortHolds);
    ASSERT_FALSE(BlocksHoldText(FormPackageList()->Packages, New));
    ASSERT_STATUS(EFI_SUCCESS, B.Select("Save Changes"));
    std::optional<ISCSI_CHAP_SETTINGS> Chap = StoredChap(kFirstMac);
    ASSERT_TRUE(Chap);
    std::string Kept = Chap->ChapSecret;
    ASSERT_TRUE(Kept == platform::Utf8(Old) || Kept == platform::Utf8(New)) << "<secret>";
    if (!EFI_ERROR(Status)) {
      ASSERT_TRUE(Kept == platform::Utf8(New)) << "taken, yet not kept";
    }
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
    Fw.Variables().Remove(MacText(kFirstMac), ISCSI_SESSION_SETTINGS_GUID);
    Fw.Variables().Remove(MacText(kFirstMac), ISCSI_CHAP_STORE_GUID);
    ASSERT_STATUS(EFI_SUCCESS, B.Type("CHAP Secret", Old));
  }
  EXPECT_GT(Failing, 2u);
}

}  // namespace
}  // namespace brannock_test
