// The platform's deferred-call service: what a dispatch runs, in which order and at which
// level, calls queued while dispatching, and what the protocol refuses.
#include "platform/net/deferred_calls.h"

#include <string>
#include <vector>

#include "platform_test.h"

namespace {

using DeferredCallsTest = PlatformTest;

// Queues calls at different task priority levels, dispatches them from two levels and compares the
// order they leave behind. Protocol calls go through Traced, which appends its context string to
// the vector gTrace points at; a callable queued on the platform object writes to the same vector.
// A test must therefore set gTrace before the first dispatch and clear it before its local vector
// goes away.
std::vector<std::string> *gTrace = nullptr;

VOID EFIAPI Traced(VOID *Context) {
  gTrace->push_back(static_cast<const char *>(Context));
}

TEST_F(DeferredCallsTest, ADispatchRunsWhatIsAtOrAboveTheCallersLevelHighestFirst) {
  platform::DeferredCalls Calls(Fw);
  DEFERRED_CALL_PROTOCOL *Protocol = Fw.Protocol<DEFERRED_CALL_PROTOCOL>(Calls.Handle());
  ASSERT_EQ(Protocol, Calls.Protocol());
  std::vector<std::string> Trace;
  gTrace = &Trace;
  char Low[] = "callback", High[] = "notify", Later[] = "callback, later";
  ASSERT_STATUS(EFI_SUCCESS, Protocol->QueueCall(TPL_CALLBACK, Traced, Low));
  ASSERT_STATUS(EFI_SUCCESS, Protocol->QueueCall(TPL_NOTIFY, Traced, High));
  std::vector<EFI_TPL> Levels;
  Calls.Queue(TPL_CALLBACK, [&] {
    Levels.push_back(Fw.CurrentTpl());
    Trace.push_back("platform");
    // Queued while dispatching: runs in the same dispatch.
    (void)Protocol->QueueCall(TPL_CALLBACK, Traced, Later);
  });
  // Low, High and the lambda; Later is not queued until the lambda runs.
  EXPECT_EQ(Calls.Pending(), 3u);

  // From TPL_NOTIFY, only the notify call is due.
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_STATUS(EFI_SUCCESS, Protocol->DispatchCalls());
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Trace, (std::vector<std::string>{"notify"}));

  // Back at TPL_APPLICATION everything left is due. Equal levels run in queueing order, so Later,
  // queued last, comes last.
  EXPECT_STATUS(EFI_SUCCESS, Protocol->DispatchCalls());
  EXPECT_EQ(Trace, (std::vector<std::string>{"notify", "callback", "platform", "callback, later"}));
  // The lambda ran at the level it was queued for, not at the caller's TPL_APPLICATION.
  EXPECT_EQ(Levels, (std::vector<EFI_TPL>{TPL_CALLBACK}));
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_STATUS(EFI_NOT_FOUND, Protocol->DispatchCalls()) << "nothing left";
  EXPECT_EQ(Calls.Ran(), 4u);
  // The dispatch that found nothing is counted too, though it ran no call.
  EXPECT_EQ(Calls.Dispatches(), 3u);
  gTrace = nullptr;
}

TEST_F(DeferredCallsTest, QueueingRefusesNoProcedureAndLevelsOutOfRange) {
  platform::DeferredCalls Calls(Fw);
  DEFERRED_CALL_PROTOCOL *Protocol = Calls.Protocol();
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Protocol->QueueCall(TPL_CALLBACK, nullptr, nullptr));
  // One below the lowest level and, next, one above the highest: both ends of the range are
  // themselves valid.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Protocol->QueueCall(TPL_APPLICATION - 1, Traced, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Protocol->QueueCall(TPL_HIGH_LEVEL + 1, Traced, nullptr));
  EXPECT_EQ(Calls.Pending(), 0u);
}

}  // namespace
