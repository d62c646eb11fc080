// The platform's RNG protocol: what GetInfo reports, seeded runs repeat, the kernel's
// bytes vary, and the failure knob fails without writing.
#include "platform/rng.h"

#include <vector>

#include "platform_test.h"

namespace {

// Drives the RNG protocol through its function pointers, on a platform::Rng that each test builds
// over the fixture's firmware. The Bytes helper fills its buffer with a known pattern first, which
// tells a written buffer from an untouched one. Seed position, counters and injected failures are
// followed per Rng object, so a new object starts over.
constexpr EFI_GUID OTHER_ALGORITHM = {
    0xA7AF67CB, 0x603B, 0x4D42, {0xBA, 0x21, 0x70, 0xBF, 0xB6, 0x29, 0x3F, 0x96}};

class RngTest : public PlatformTest {
 protected:
  // Passes a null algorithm, which asks for the default one. The buffer is returned on failure
  // too, so callers can compare it with the 0xEE fill.
  std::vector<UINT8> Bytes(EFI_RNG_PROTOCOL *P, UINTN Length, EFI_STATUS Expected = EFI_SUCCESS) {
    std::vector<UINT8> Out(Length, 0xEE);
    EXPECT_STATUS(Expected, P->GetRNG(P, nullptr, Length, Out.data()));
    return Out;
  }
};

TEST_F(RngTest, GetInfoReportsTheAlgorithmsAndTheSizeTheyNeed) {
  platform::Rng Rng(Fw, {.Algorithms = {EFI_RNG_ALGORITHM_RAW, OTHER_ALGORITHM}});
  void *Found = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &Found));
  auto *P = static_cast<EFI_RNG_PROTOCOL *>(Found);
  ASSERT_EQ(P, Rng.Protocol());

  UINTN Size = 0;
  // The usual size query: no room and no buffer, answered with the size needed, 32 bytes for two
  // GUIDs.
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, P->GetInfo(P, &Size, nullptr));
  EXPECT_EQ(Size, 2 * sizeof(EFI_GUID));
  EFI_RNG_ALGORITHM List[2] = {};
  // Room for one GUID of the two is still too small.
  Size = sizeof(EFI_GUID);
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, P->GetInfo(P, &Size, List));
  // Set again because GetInfo writes to Size.
  Size = sizeof(List);
  ASSERT_STATUS(EFI_SUCCESS, P->GetInfo(P, &Size, List));
  EXPECT_EQ(platform::ToString(List[0]), platform::ToString(EFI_RNG_ALGORITHM_RAW));
  EXPECT_EQ(platform::ToString(List[1]), platform::ToString(OTHER_ALGORITHM));

  UINT8 Byte = 0;
  EXPECT_STATUS(EFI_SUCCESS, P->GetRNG(P, &OTHER_ALGORITHM, 1, &Byte));
  EFI_GUID Unknown = OTHER_ALGORITHM;
  // One changed field is enough to make an algorithm nobody offers.
  Unknown.Data1++;
  EXPECT_STATUS(EFI_UNSUPPORTED, P->GetRNG(P, &Unknown, 1, &Byte));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->GetRNG(P, nullptr, 0, &Byte));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, P->GetRNG(P, nullptr, 1, nullptr));
}

TEST_F(RngTest, SeededRunsRepeatAndKernelBytesDoNot) {
  std::vector<UINT8> First, Again, OtherSeed;
  {
    platform::Rng Rng(Fw, {.Seed = 7});
    First = Bytes(Rng.Protocol(), 13);
    std::vector<UINT8> Next = Bytes(Rng.Protocol(), 13);
    EXPECT_NE(First, Next);  // the generator moves on
    EXPECT_EQ(Rng.BytesServed(), 26u);
  }
  {
    // The earlier Rng ended with its block; this one must repeat First, not carry on after Next.
    platform::Rng Rng(Fw, {.Seed = 7});
    Again = Bytes(Rng.Protocol(), 13);
  }
  {
    platform::Rng Rng(Fw, {.Seed = 8});
    OtherSeed = Bytes(Rng.Protocol(), 13);
  }
  EXPECT_EQ(First, Again);
  EXPECT_NE(First, OtherSeed);

  platform::Rng Kernel(Fw);
  std::vector<UINT8> A = Bytes(Kernel.Protocol(), 32);
  std::vector<UINT8> B = Bytes(Kernel.Protocol(), 32);
  EXPECT_NE(A, B);
  EXPECT_NE(A, std::vector<UINT8>(32, 0xEE));  // written, every byte of 32 left alone is absurd
}

TEST_F(RngTest, FailuresWriteNothingAndEndAfterTheirCount) {
  platform::Rng Rng(Fw, {.Seed = 1});
  EFI_RNG_PROTOCOL *P = Rng.Protocol();
  // Fails the next two requests, after which the third succeeds.
  Rng.Fail(EFI_NOT_READY, 2);
  EXPECT_EQ(Bytes(P, 8, EFI_NOT_READY), std::vector<UINT8>(8, 0xEE));
  EXPECT_EQ(Bytes(P, 8, EFI_NOT_READY), std::vector<UINT8>(8, 0xEE));
  (void)Bytes(P, 8, EFI_SUCCESS);

  // Without a count the failure lasts until Fail(EFI_SUCCESS) clears it.
  Rng.Fail(EFI_DEVICE_ERROR);
  for (int Index = 0; Index < 5; Index++) {
    EXPECT_EQ(Bytes(P, 4, EFI_DEVICE_ERROR), std::vector<UINT8>(4, 0xEE));
  }
  Rng.Fail(EFI_SUCCESS);
  (void)Bytes(P, 4, EFI_SUCCESS);
  // Failed requests count here, 3 + 5 + 1, but serve no bytes: only 8 + 4 = 12 were delivered.
  EXPECT_EQ(Rng.Requests(), 9u);
  EXPECT_EQ(Rng.BytesServed(), 12u);
}

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  ++*static_cast<int *>(Context);
}

// Like a boot service, a protocol member is a call into the firmware: what fell due while it
// ran is delivered before it returns.
TEST_F(RngTest, AProtocolCallDeliversWhatFellDueWhileItRan) {
  platform::Rng Rng(Fw, {});
  int Ran = 0;
  EFI_EVENT Timer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                             CountNotify, &Ran, &Timer));
  // Timer units are 100 ns, so this is one second.
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerRelative, 10'000'000));
  Fw.Clock().PreemptAtCall(1);
  (void)Bytes(Rng.Protocol(), 4);
  EXPECT_TRUE(Fw.Clock().Preempted());
  // Read straight after GetRNG, so the notification must have run before that call returned.
  EXPECT_EQ(Ran, 1);
  EXPECT_STATUS(EFI_SUCCESS, Bs->CloseEvent(Timer));
}

}  // namespace
