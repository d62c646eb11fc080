// Every allocation of Harrowen's image failed in turn over the binding's Start, a DHCP
// exchange and the binding's Stop. Whatever fails, nothing crashes and nothing is left
// allocated; the interface is then either started (configured, or told why not) or left
// as it was, and the firmware's disconnect takes all of it away.
#include <gtest/gtest.h>

#include <string>

#include "tests/drivers/harrowen/harrowen_fixture.h"

namespace harrowen_test {
namespace {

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
    Fw.Memory().CancelFailure();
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
    StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, false));
  }
  EXPECT_GT(Failing, 3u) << "the sweep saw too few allocations to mean anything";
}

TEST_F(HarrowenFaultTest, EveryAllocationOfADhcpExchangeFailsCleanly) {
  StoreHostName({'h', 'o', 's', 't'});
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE("allocation " + std::to_string(Failing) + " failed");
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
    Fw.Memory().FailAllocation(Failing, Image);
    EFI_STATUS Status = Stack.Begin();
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

TEST_F(HarrowenFaultTest, EveryAllocationOfTheBindingsStopFailsCleanly) {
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
    if (EFI_ERROR(Status)) {
      ASSERT_NE(Ip4Config(Port->Handle()), nullptr) << "a failed stop leaves it started";
      ASSERT_STATUS(EFI_SUCCESS, Disconnect(Port->Handle()));
    }
    ASSERT_EQ(Ip4Config(Port->Handle()), nullptr);
    ASSERT_TRUE(Dhcp->Children().empty());
    ASSERT_EQ(Leaks(), "");
    ASSERT_EQ(FaultText(), "");
    if (!Injected) {
      ASSERT_STATUS(EFI_SUCCESS, Status);
      break;
    }
  }
}

}  // namespace
}  // namespace harrowen_test
