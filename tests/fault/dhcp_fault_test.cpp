// Every allocation of the initiator's DHCP acquisition failed in turn, against the
// platform's scripted server: each run ends with a clean status, leaves no child, lease
// or allocation behind, and a run that still succeeds has the right settings.
#include <gtest/gtest.h>

#include <string>

#include "drivers/brannock/dhcp.h"
#include "tests/unit/brannock/dhcp_fixture.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

using namespace dhcp_test;

class DhcpFaultTest : public DhcpFixture {
 protected:
  // Fails allocation 1, 2, ... of one acquisition until a run makes no more; returns how
  // many allocations the acquisition makes.
  UINT64 Sweep(bool TargetFromDhcp) {
    UINT64 Failing = 1;
    for (;; Failing++) {
      std::string What = "allocation " + std::to_string(Failing);
      Mark(Session.get());
      Fw.Memory().FailAllocation(Failing);
      EFI_STATUS Status = Acquire(TargetFromDhcp);
      bool Injected = Fw.Memory().FailureInjected();
      Fw.Memory().CancelFailure();
      ExpectReleased(What);
      if (Status == EFI_SUCCESS) {
        // A lost offer check costs only time: the offer comes again.
        const ISCSI_SESSION_SETTINGS &Settings = Session->SessionSettings;
        EXPECT_EQ(Text(Settings.InitiatorAddress), "192.168.1.21") << What;
        EXPECT_EQ(Text(Session->PrimaryDnsServer), "192.168.1.53") << What;
        if (TargetFromDhcp) {
          EXPECT_STREQ(Settings.TargetName, "iqn.2001-04.test:disk1") << What;
          EXPECT_EQ(UINT16{Settings.TargetPort}, 3261) << What;
        }
      } else {
        EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_TIMEOUT)
            << What << ": " << platform::ToString(Status);
        EXPECT_TRUE(Injected) << What << " failed with nothing injected";
      }
      if (!Injected) {
        EXPECT_STATUS(EFI_SUCCESS, Status);
        return Failing - 1;
      }
    }
  }
};

TEST_F(DhcpFaultTest, AcquisitionWithTheTargetFromTheRootPath) {
  Dhcp.SetOffers({Offer(20, nullptr), Offer(21, ROOT_PATH)});
  // The request list, a list per offer check, a root-path copy per parse, the ack's list.
  EXPECT_GE(Sweep(true), 6u);
}

TEST_F(DhcpFaultTest, AcquisitionOfTheAddressesOnly) {
  Dhcp.SetOffers({Offer(21, ROOT_PATH)});
  EXPECT_EQ(Sweep(false), 2u);  // the request list and the ack's list
}

}  // namespace
