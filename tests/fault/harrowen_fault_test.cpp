// Every allocation of Harrowen's image failed in turn over the binding's Start, a DHCP
// exchange, a save of the form and the binding's Stop. Whatever fails, nothing crashes and nothing
// is left allocated; the interface is then either started (configured, or told why not) or left as
// it was, and the firmware's disconnect takes all of it away.
#include <gtest/gtest.h>

#include <string>

#include "platform/browser.h"
#include "tests/drivers/harrowen/harrowen_fixture.h"

namespace harrowen_test {
namespace {

// Runs one operation of the driver over and over, failing allocation 1, then 2, and so on, until a
// round ends with no failure injected; that round must succeed and closes the sweep. The fixture
// loads the driver and adds one port with a DHCP service. The rounds of a test share this port, so
// each round has to bring it back to its starting state before the next failure is armed.
class HarrowenFaultTest : public HarrowenTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    Dhcp = &AddDhcp(*Port);
  }

  platform::Nic *Port = nullptr;
  platform::Dhcp4Service *Dhcp = nullptr;
};

TEST_F(HarrowenFaultTest, EveryAllocationOfTheBindingsStartFailsCleanly) {
  StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, false));
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Binding()->Start(Binding(), Port->Handle(), nullptr);
    bool Injected = Fw.Memory().FailureInjected();
    // Disarmed before the clean-up: in a round that makes fewer allocations than Failing, the
    // pending failure would otherwise hit the disconnect below.
    Fw.Memory().CancelFailure();
    // The installed interface decides which outcome is checked, so a status that disagrees with it
    // fails the test either way.
    if (Ip4Config(Port->Handle()) != nullptr) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port->Handle()));
    } else {
      EXPECT_TRUE(EFI_ERROR(Status));
    }
    ASSERT_EQ(Ip4Config(Port->Handle()), nullptr);
    ASSERT_EQ(Port->MnpChildCount(), 0u);
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
    // Stored again so that the next Start meets the same record, whatever this round did to it.
    StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, false));
  }
  // If Start made three allocations, rounds 1 to 3 would inject and round 4 would end the loop, so
  // Failing is 4, the least accepted.
  EXPECT_GT(Failing, 3u) << "the sweep saw too few allocations to mean anything";
}

TEST_F(HarrowenFaultTest, EveryAllocationOfADhcpExchangeFailsCleanly) {
  StoreHostName({'h', 'o', 's', 't'});
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  // The port stays connected through the sweep and may hold memory, so rounds are compared with
  // this count instead of with zero.
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    // A record left by an earlier round must not affect how Begin configures the port.
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Stack.Begin();
    // The wait lies inside the armed window, so allocations made after Begin has returned are
    // failed too. Configured means that a result was reported, which may itself be an error.
    bool Configured = !EFI_ERROR(Status) && Stack.WaitConfigured(2 * kSecond);
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    if (!EFI_ERROR(Status)) {
      ASSERT_TRUE(Configured) << "a started exchange always reports";
      EFI_STATUS Result = Stack.Current()->Status;
      EXPECT_TRUE(Result == EFI_SUCCESS || Result == EFI_OUT_OF_RESOURCES)
          << platform::ToString(Result);
      ASSERT_STATUS(EFI_SUCCESS, Stack.End());
    } else {
      // A Begin that failed must leave nothing for End to stop.
      EXPECT_STATUS(EFI_NOT_STARTED, Stack.End());
    }
    ASSERT_TRUE(Dhcp->Children().empty());
    ASSERT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live);
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Stack.Current()->Status);
      break;
    }
  }
  EXPECT_GT(Failing, 2u);
}

TEST_F(HarrowenFaultTest, EveryAllocationOfAFormSaveFailsCleanly) {
  const std::vector<UINT8> Before = StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1");
  const std::vector<UINT8> After =
      StaticRecord(kFirstMac, "192.168.1.10", "255.255.255.0", "192.168.1.1");
  // Answers Enter whenever a key is wanted, so a prompt during the save cannot hold up the test.
  Fw.Console().In().OnKeyWanted([this] { Fw.Console().In().PushKey(0, u'\r'); });
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  platform::Browser Browser(Hii);
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    // The old record goes in before Begin, so the consumer starts from it even if the last round
    // saved the new one.
    StoreRecordVariable(kFirstMac, Before);
    (void)Stack.End();
    ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("IPv4 Network Configuration"));
    ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local IP Address", u"192.168.1.10"));
    ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local NetMask", u"255.255.255.0"));
    ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Local Gateway", u"192.168.1.1"));
    // Counted once the form is open and filled in, so that only the save is measured and failed.
    size_t Live = Fw.Memory().LiveAllocations(Image).size();
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Browser.Select("Save Changes and Exit");
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    Browser.Close();
    auto Stored = RecordVariable(kFirstMac);
    ASSERT_TRUE(Stored == Before || Stored == After) << "a record half written";
    // An error may come with either record, but success requires the new one.
    if (!EFI_ERROR(Status)) {
      ASSERT_EQ(Stored, After);
    }
    // Whatever the save did, the consumer holds a configuration that was stored.
    ASSERT_TRUE(Stack.WaitConfigured(kSecond));
    ASSERT_STATUS(EFI_SUCCESS, Stack.Current()->Status);
    ASSERT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live);
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
  }
  ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port->Handle()));
  EXPECT_EQ(Leaks(), "");
}

TEST_F(HarrowenFaultTest, EveryAllocationOfTheBindingsStopFailsCleanly) {
  // Unanswered discovers keep the exchange pending, so Stop has to tear it down.
  Dhcp->DropDiscovers(1000);  // stopped in the middle of an exchange
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
    ASSERT_STATUS(EFI_SUCCESS, Consumer(Port->Handle()).Begin());
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Disconnect(Port->Handle());
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    // The second disconnect runs with no failure armed and must finish what the first could not.
    if (EFI_ERROR(Status)) {
      ASSERT_NE(Ip4Config(Port->Handle()), nullptr) << "a failed stop leaves it started";
      ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port->Handle()));
    }
    ASSERT_EQ(Ip4Config(Port->Handle()), nullptr);
    ASSERT_TRUE(Dhcp->Children().empty());
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
    // A Stop that allocates nothing ends the sweep in round 1, so no minimum is checked
    // afterwards.
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
  }
}

}  // namespace
}  // namespace harrowen_test
