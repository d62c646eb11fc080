// Harrowen with every call it makes into the platform preempted in turn: the link
// watch's tick, the DHCP exchange's steps and completion and the consumer's
// restart run at every point of the binding's Start, a DHCP exchange, a link flap,
// a save of the form and the binding's Stop. Whatever runs where, nothing crashes,
// the interface ends configured (or told why not), and a Stop then leaves nothing.
#include <gtest/gtest.h>

#include <string>

#include "platform/browser.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"
#include "tests/fault/preemption_sweep.h"

namespace harrowen_test {
namespace {

using fault_test::SweepPreemptions;

class HarrowenPreemptionTest : public HarrowenTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    Dhcp = &AddDhcp(*Port);
  }

  // Started, and configured by DHCP: the link watch runs.
  void StartConfigured() {
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
    ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
    ASSERT_TRUE(Stack.WaitConfigured(5 * kSecond));
    ASSERT_STATUS(EFI_SUCCESS, Stack.Current()->Status);
  }

  // The consumer holds a configuration that came from DHCP, or the status it was told.
  void ExpectConsumerSettled() {
    platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
    ASSERT_TRUE(Stack.WaitConfigured(5 * kSecond)) << "a started exchange always reports";
    EFI_STATUS Result = Stack.Current()->Status;
    if (Result == EFI_SUCCESS) {
      EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
    } else {
      EXPECT_STATUS(EFI_TIMEOUT, Result);
    }
  }

  // The firmware's disconnect takes all of it away; the next run starts afresh.
  void ExpectCleanStop() {
    (void)Consumer(Port->Handle()).End();
    ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port->Handle()));
    ASSERT_EQ(Ip4Config(Port->Handle()), nullptr);
    ASSERT_EQ(Port->MnpChildCount(), 0u);
    ASSERT_TRUE(Dhcp->Children().empty());
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
  }

  platform::Nic *Port = nullptr;
  platform::Dhcp4Service *Dhcp = nullptr;
};

TEST_F(HarrowenPreemptionTest, StartAndADhcpExchangeSurviveEveryPreemption) {
  SweepPreemptions(
      Fw, 20,
      [&] {
        EFI_STATUS Status = Connect(*Port);
        if (EFI_ERROR(Status)) {
          return Status;
        }
        return Consumer(Port->Handle()).Begin();
      },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ExpectConsumerSettled();
        ExpectCleanStop();
      },
      [] {});
}

TEST_F(HarrowenPreemptionTest, ALinkFlapSurvivesEveryPreemption) {
  size_t Before = 0;
  SweepPreemptions(
      Fw, 10,
      [&] {
        Before = Consumer(Port->Handle()).ReconfigCount();
        StartConfigured();
        Port->SetMediaPresent(false);
        Fw.Clock().Advance(2 * kSecond);
        Port->SetMediaPresent(true);
        Fw.Clock().Advance(2 * kSecond);
        return EFI_SUCCESS;
      },
      [&](EFI_STATUS, bool) {
        ExpectConsumerSettled();
        EXPECT_EQ(Consumer(Port->Handle()).ReconfigCount(), Before + 1) << "told once";
        ExpectCleanStop();
      },
      [] {});
}

// The cable is pulled at any call of Start and of the exchange that renews a kept
// DHCP record, and plugged in again two seconds later: the link watch restarts the
// consumer, and DHCP configures the interface.
TEST_F(HarrowenPreemptionTest, ALinkLostAtAnyCallOfAnExchangeComesBackConfigured) {
  size_t Before = 0;
  SweepPreemptions(
      Fw, 20,
      [&] {
        StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true));
        Before = Consumer(Port->Handle()).ReconfigCount();
        EFI_STATUS Status = Connect(*Port);
        if (EFI_ERROR(Status)) {
          return Status;
        }
        return Consumer(Port->Handle()).Begin();
      },
      [&](EFI_STATUS Status, bool Preempted) {
        platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
        if (Preempted) {
          Fw.Clock().Advance(2 * kSecond);
          Port->SetMediaPresent(true);
          Fw.Clock().Advance(2 * kSecond);
        }
        if (Status == EFI_NO_MEDIA) {
          // Refused at once without a cable: the stack asks again once its adapter
          // reports the link back.
          ASSERT_TRUE(Preempted);
          ASSERT_STATUS(EFI_SUCCESS, Port->Snp()->GetStatus(Port->Snp(), nullptr, nullptr));
          ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
        } else {
          ASSERT_STATUS(EFI_SUCCESS, Status);
          if (Preempted) {
            EXPECT_EQ(Stack.ReconfigCount(), Before + 1) << "the link's return is told once";
          }
        }
        ASSERT_TRUE(Stack.WaitConfigured(5 * kSecond));
        EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
        ExpectCleanStop();
      },
      [] {}, [&] { Port->SetMediaPresent(false); });
}

TEST_F(HarrowenPreemptionTest, AFormSaveSurvivesEveryPreemption) {
  const std::vector<UINT8> After =
      StaticRecord(kFirstMac, "192.168.1.10", "255.255.255.0", "192.168.1.1");
  Fw.Console().In().OnKeyWanted([this] { Fw.Console().In().PushKey(0, u'\r'); });
  platform::Browser Browser(Hii);
  SweepPreemptions(
      Fw, 20,
      [&] {
        StartConfigured();
        EFI_STATUS Status = Browser.Open("IPv4 Network Configuration");
        if (EFI_ERROR(Status)) {
          return Status;
        }
        (void)Browser.Toggle("Enable DHCP");
        (void)Browser.Type("Local IP Address", u"192.168.1.10");
        (void)Browser.Type("Local NetMask", u"255.255.255.0");
        (void)Browser.Type("Local Gateway", u"192.168.1.1");
        Status = Browser.Select("Save Changes and Exit");
        Browser.Close();
        return Status;
      },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        EXPECT_EQ(RecordVariable(kFirstMac), After);
        platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
        ASSERT_TRUE(Stack.WaitConfigured(5 * kSecond));
        EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.10/255.255.255.0 via 192.168.1.1");
        ExpectCleanStop();
      },
      [] {});
}

TEST_F(HarrowenPreemptionTest, StopWhileConfiguredSurvivesEveryPreemption) {
  SweepPreemptions(
      Fw, 10,
      [&] {
        StartConfigured();
        return Disconnect(Port->Handle());
      },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ASSERT_EQ(Ip4Config(Port->Handle()), nullptr);
        ASSERT_EQ(Port->MnpChildCount(), 0u);
        ASSERT_TRUE(Dhcp->Children().empty());
        ASSERT_EQ(Leaks(), "");
        ASSERT_EQ(FaultText(), "");
        Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
      },
      [] {});
}

// The exchange renews a kept DHCP record and waits for its second try: the record
// in force is freed while the exchange may still end.
TEST_F(HarrowenPreemptionTest, StopDuringADhcpExchangeSurvivesEveryPreemption) {
  SweepPreemptions(
      Fw, 10,
      [&] {
        StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true));
        Dhcp->DropDiscovers(1);  // the exchange waits for its second try
        EFI_STATUS Status = Connect(*Port);
        if (EFI_ERROR(Status)) {
          return Status;
        }
        (void)Consumer(Port->Handle()).Begin();
        return Disconnect(Port->Handle());
      },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        ASSERT_EQ(Ip4Config(Port->Handle()), nullptr);
        ASSERT_EQ(Port->MnpChildCount(), 0u);
        ASSERT_TRUE(Dhcp->Children().empty());
        ASSERT_EQ(Leaks(), "");
        ASSERT_EQ(FaultText(), "");
        Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
      },
      [] {});
}

// The image's unload stops each port in turn while the other's link watch still runs.
TEST_F(HarrowenPreemptionTest, UnloadWithTwoConfiguredPortsSurvivesEveryPreemption) {
  platform::Nic &Second = AddNic(kSecondMac);
  platform::Dhcp4Service &SecondDhcp = AddDhcp(Second);
  SecondDhcp.SetOffers({Offer(21)});
  auto LoadAndConfigure = [&] {
    if (Image == nullptr) {
      ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    }
    for (platform::Nic *Nic : {Port, &Second}) {
      ASSERT_STATUS(EFI_SUCCESS, Connect(*Nic));
      platform::Ip4ConfigConsumer &Stack = Consumer(Nic->Handle());
      ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
      ASSERT_TRUE(Stack.WaitConfigured(5 * kSecond));
      ASSERT_STATUS(EFI_SUCCESS, Stack.Current()->Status);
    }
  };
  LoadAndConfigure();
  SweepPreemptions(
      Fw, 20, [&] { return UnloadDriver(); },
      [&](EFI_STATUS Status, bool) {
        ASSERT_STATUS(EFI_SUCCESS, Status);
        for (platform::Nic *Nic : {Port, &Second}) {
          ASSERT_EQ(Ip4Config(Nic->Handle()), nullptr);
          ASSERT_EQ(Nic->MnpChildCount(), 0u);
        }
        ASSERT_TRUE(Dhcp->Children().empty());
        ASSERT_TRUE(SecondDhcp.Children().empty());
        ASSERT_EQ(Leaks(), "");
        ASSERT_EQ(FaultText(), "");
        Image = nullptr;
      },
      LoadAndConfigure);
}

}  // namespace
}  // namespace harrowen_test
