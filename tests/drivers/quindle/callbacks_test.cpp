// Callbacks on writes: who is called, with what, in which order, and when not.
#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

constexpr const char *Watched = R"(
space W 6F708192-A3B4-4C56-9778-899AABBCCDDE
pei W.Local16 local uint16 value=0x1616
dxe W.Local32 local uint32 value=0x3232
dxe W.Buf     local buffer max=4 value={1}
dxe W.Ext16   ext=0x77 uint16 value=0x7777
)";

// What one callback saw.
struct CALL {
  int Who;
  const EFI_GUID *Guid;
  UINTN Token;
  UINT64 Data;  // the first bytes offered
  UINTN Size;
  UINT64 Stored;  // the value the database held while the callback ran
};

std::vector<CALL> gCalls;
CONFIG_VALUE_PROTOCOL *gCv;
UINTN gStoredToken;  // read inside the callbacks, to see that the lock is not held

UINT64 FirstBytes(const VOID *Data, UINTN Size) {
  UINT64 Value = 0;
  std::memcpy(&Value, Data, Size < 8 ? Size : 8);
  return Value;
}

void Record(int Who, const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  gCalls.push_back({Who, Guid, Token, FirstBytes(Data, Size), Size,
                    gStoredToken != 0 ? gCv->GetToken32(gStoredToken) : 0});
}

VOID EFIAPI First(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(1, Guid, Token, Data, Size);
}
VOID EFIAPI Second(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(2, Guid, Token, Data, Size);
}
VOID EFIAPI Third(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(3, Guid, Token, Data, Size);
}

// Cancels itself and the callback after it while the run is going on.
EFI_GUID gSpace;
VOID EFIAPI CancelsItselfAndSecond(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(4, Guid, Token, Data, Size);
  EXPECT_EQ(gCv->CancelCallback(nullptr, Token, CancelsItselfAndSecond), EFI_SUCCESS);
  EXPECT_EQ(gCv->CancelCallback(nullptr, Token, Second), EFI_SUCCESS);
}

// Cancels itself and registers again while the run is going on.
VOID EFIAPI RegistersItselfAgain(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(5, Guid, Token, Data, Size);
  EXPECT_EQ(gCv->CancelCallback(nullptr, Token, RegistersItselfAgain), EFI_SUCCESS);
  EXPECT_EQ(gCv->CallbackOnSet(nullptr, Token, RegistersItselfAgain), EFI_SUCCESS);
}

VOID EFIAPI CancelsItself(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(6, Guid, Token, Data, Size);
  EXPECT_EQ(gCv->CancelCallback(nullptr, Token, CancelsItself), EFI_SUCCESS);
}

// A notification that cancels Second, signalled from inside FreePool: firmware
// runs pending notifications whenever a service restores the TPL, so one may run
// on return from any FreePool of the driver's.
UINTN gCancelToken;
EFI_EVENT gCancelEvent;
EFI_FREE_POOL gRealFreePool;
bool gSignalOnFree;

VOID EFIAPI CancelSecond(EFI_EVENT, VOID *) {
  EXPECT_EQ(gCv->CancelCallback(nullptr, gCancelToken, Second), EFI_SUCCESS);
}

EFI_STATUS EFIAPI FreePoolThenNotify(VOID *Buffer) {
  EFI_STATUS Status = gRealFreePool(Buffer);
  if (gSignalOnFree) {
    gSignalOnFree = false;
    platform::Firmware::Current()->BootServices()->SignalEvent(gCancelEvent);
  }
  return Status;
}

class QuindleCallbacks : public QuindleTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Start(Watched), EFI_SUCCESS);
    gCalls.clear();
    gCv = Cv;
    gStoredToken = 0;
    gSpace = Space("W");
  }
  std::vector<int> Callers() const {
    std::vector<int> Who;
    for (const CALL &Call : gCalls)
      Who.push_back(Call.Who);
    return Who;
  }
};

TEST_F(QuindleCallbacks, CallbacksRunInRegistrationOrderBeforeTheWrite) {
  UINTN Token = Number("W", "Local32");
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, Second), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, Third), EFI_SUCCESS);
  gStoredToken = Token;

  ASSERT_EQ(Cv->SetToken32(Token, 0xABCD), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{2, 1, 3}));
  for (const CALL &Call : gCalls) {
    EXPECT_EQ(Call.Guid, nullptr);
    EXPECT_EQ(Call.Token, Token);
    EXPECT_EQ(Call.Data, 0xABCDu);
    EXPECT_EQ(Call.Size, 4u);
    // Called before the write, and free to read values.
    EXPECT_EQ(Call.Stored, 0x3232u);
  }
  EXPECT_EQ(Cv->GetToken32(Token), 0xABCDu);

  // A callback is only called for its own token, a PEI token like any other.
  gCalls.clear();
  ASSERT_EQ(Cv->SetToken16(Number("W", "Local16"), 1), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Number("W", "Local16"), First), EFI_SUCCESS);
  ASSERT_EQ(Cv->SetToken16(Number("W", "Local16"), 2), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1}));
}

TEST_F(QuindleCallbacks, RegisteringTwiceChangesNothingAndCancelTakesItAway) {
  UINTN Token = Number("W", "Local32");
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->SetToken32(Token, 1), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1}));

  ASSERT_EQ(Cv->CancelCallback(nullptr, Token, First), EFI_SUCCESS);
  gCalls.clear();
  ASSERT_EQ(Cv->SetToken32(Token, 2), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Cv->CancelCallback(nullptr, Token, First), EFI_INVALID_PARAMETER);

  // A missing callback, and tokens the database does not have.
  EXPECT_EQ(Cv->CallbackOnSet(nullptr, Token, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cv->CancelCallback(nullptr, Token, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cv->CancelCallback(nullptr, Token, Second), EFI_INVALID_PARAMETER);
  for (UINTN Outside : {UINTN(0), UINTN(Description.Tokens.size() + 1)}) {
    EXPECT_EQ(Cv->CallbackOnSet(nullptr, Outside, First), EFI_NOT_FOUND);
    EXPECT_EQ(Cv->CancelCallback(nullptr, Outside, First), EFI_NOT_FOUND);
  }
  EXPECT_EQ(Pcd->CallbackOnSet(&gSpace, 0x78, First), EFI_NOT_FOUND);
}

TEST_F(QuindleCallbacks, ALocalWriteOfTheWrongSizeCallsNoCallback) {
  UINTN Local32 = Number("W", "Local32");
  UINTN Buf = Number("W", "Buf");
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Local32, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Buf, First), EFI_SUCCESS);
  EXPECT_EQ(Cv->SetToken16(Local32, 1), EFI_INVALID_PARAMETER);
  UINT8 Large[5] = {};
  UINTN Size = sizeof(Large);
  EXPECT_EQ(Cv->SetTokenPtr(Buf, &Size, Large), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(QuindleCallbacks, ATokenSpaceWriteCallsTheCallbacksBeforeTheSizeCheck) {
  ASSERT_EQ(Pcd->CallbackOnSet(&gSpace, 0x77, First), EFI_SUCCESS);
  // The 4-byte value is offered to the callbacks, then refused for the 2-byte token.
  EXPECT_EQ(Cv->SetSpaceToken32(&gSpace, 0x77, 0x12345678), EFI_INVALID_PARAMETER);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Guid, &gSpace);
  EXPECT_EQ(gCalls[0].Token, 0x77u);
  EXPECT_EQ(gCalls[0].Data, 0x12345678u);
  EXPECT_EQ(gCalls[0].Size, 4u);
  EXPECT_EQ(Pcd->Get16(&gSpace, 0x77), 0x7777u);

  // A fitting write: one call, with the token space and the extended number.
  gCalls.clear();
  ASSERT_EQ(Pcd->Set16(&gSpace, 0x77, 0x4242), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Guid, &gSpace);
  EXPECT_EQ(gCalls[0].Data, 0x4242u);
}

TEST_F(QuindleCallbacks, OneListPerTokenWhicheverWayItIsNamed) {
  UINTN System = Number("W", "Ext16");
  ASSERT_EQ(Pcd->CallbackOnSet(&gSpace, 0x77, First), EFI_SUCCESS);
  // The same callback by system number is the same registration.
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, System, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, System, Second), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set16(&gSpace, 0x77, 5), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1, 2}));

  // Callbacks belong to token-space writes of an extended token; a write by system
  // number is not one.
  gCalls.clear();
  ASSERT_EQ(Cv->SetToken16(System, 6), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Pcd->Get16(&gSpace, 0x77), 6u);

  ASSERT_EQ(Pcd->CancelCallback(&gSpace, 0x77, Second), EFI_SUCCESS);
  EXPECT_EQ(Cv->CancelCallback(nullptr, System, Second), EFI_INVALID_PARAMETER);
}

TEST_F(QuindleCallbacks, ACallbackMayCancelItselfAndOthersWhileTheyRun) {
  UINTN Token = Number("W", "Local32");
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, CancelsItselfAndSecond), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, Second), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, Third), EFI_SUCCESS);

  ASSERT_EQ(Cv->SetToken32(Token, 1), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1, 4, 3}));

  gCalls.clear();
  ASSERT_EQ(Cv->SetToken32(Token, 2), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1, 3}));
  // Both cancelled ones are gone for good, and may come back.
  EXPECT_EQ(Cv->CancelCallback(nullptr, Token, Second), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, Second), EFI_SUCCESS);
  gCalls.clear();
  ASSERT_EQ(Cv->SetToken32(Token, 3), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1, 3, 2}));
}

TEST_F(QuindleCallbacks, ACallbackThatRegistersItselfAgainRunsOncePerWrite) {
  UINTN Token = Number("W", "Local32");
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, RegistersItselfAgain), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, Token, First), EFI_SUCCESS);
  ASSERT_EQ(Cv->SetToken32(Token, 1), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{5, 1}));
  // Registered again, it now comes last, still once.
  gCalls.clear();
  ASSERT_EQ(Cv->SetToken32(Token, 2), EFI_SUCCESS);
  EXPECT_EQ(Callers(), (std::vector<int>{1, 5}));
}

TEST_F(QuindleCallbacks, ANotificationDuringTheSweepOfCancelledCallbacksLosesNothing) {
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  gCancelToken = Number("W", "Local32");
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CancelSecond, nullptr, &gCancelEvent),
            EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, gCancelToken, CancelsItself), EFI_SUCCESS);
  ASSERT_EQ(Cv->CallbackOnSet(nullptr, gCancelToken, Second), EFI_SUCCESS);
  gRealFreePool = Bs->FreePool;
  Bs->FreePool = FreePoolThenNotify;
  // The run ends with CancelsItself's node to free; the notification comes on
  // return from that FreePool and cancels Second while the sweep is under way.
  gSignalOnFree = true;
  EXPECT_EQ(Cv->SetToken32(gCancelToken, 1), EFI_SUCCESS);
  Bs->FreePool = gRealFreePool;
  EXPECT_FALSE(gSignalOnFree) << "no FreePool followed the run";
  EXPECT_EQ(Callers(), (std::vector<int>{6, 2}));
  // Both are gone, once each.
  EXPECT_EQ(Cv->CancelCallback(nullptr, gCancelToken, Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cv->CancelCallback(nullptr, gCancelToken, CancelsItself), EFI_INVALID_PARAMETER);
  gCalls.clear();
  ASSERT_EQ(Cv->SetToken32(gCancelToken, 2), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Bs->CloseEvent(gCancelEvent), EFI_SUCCESS);
}

TEST_F(QuindleCallbacks, ATokenSpaceWriteWithoutDataTellsNoCallback) {
  ASSERT_EQ(Cv->CallbackOnSet(&gSpace, 0x77, First), EFI_SUCCESS);
  UINTN Size = 2;
  EXPECT_EQ(Cv->SetSpaceTokenPtr(&gSpace, 0x77, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pcd->SetPtr(&gSpace, 0x77, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pcd->SetPtr(&gSpace, 0x77, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
}

}  // namespace
}  // namespace quindle_test
