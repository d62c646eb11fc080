// Quindle with its allocations failed one at a time: its entry fails with a clean
// status and leaves nothing behind; a service whose allocation fails reports it
// (or does without) and changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace {

// Two kinds of failure tests share this description. The first starts the driver on fresh firmware
// with allocation N failing, for N = 1, 2, 3 and on until a start completes untouched. The others
// start it once per test and fail only the next allocation of a single service call: SetUp records
// how many allocations the running image holds, FailNext arms the failure, and ExpectNothingLeft
// compares. FailNext has to stand right before the call under test, or another allocation of the
// image could take the failure.
constexpr const char *Text = R"(
space F D6E7F809-1A2B-43C4-9EEF-F00112233445
pei F.P local uint32 value=1
pei F.PExt ext=1 uint8 value=2
dxe F.D local uint32 value=3
dxe F.Var local buffer max=8 value={1,2} variable=L"FaultVar" guid=F
dxe F.DExt ext=2 uint16 value=4
)";

configdb::Images Built(configdb::Description &Description) {
  Description = configdb::Parse(Text);
  configdb::BuildOptions Options;
  Options.Names = true;
  return configdb::Build(Description, Options);
}

TEST(QuindleFault, EveryAllocationOfTheEntryFailedInTurn) {
  configdb::Description Description;
  configdb::Images Images = Built(Description);
  // The loop has no bound of its own; it ends when a start finishes with the failure still
  // pending.
  for (UINT64 N = 1;; N++) {
    SCOPED_TRACE("allocation " + std::to_string(N) + " failed");
    platform::Firmware Fw;
    configdb::PlatformDatabases Databases(Fw, Images);
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(Databases.Volume().LoadImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Image),
              EFI_SUCCESS);
    // Armed after LoadImage, so that N = 1 is an allocation of the entry and not of the loading.
    Fw.Memory().FailAllocation(N, Image);
    EFI_STATUS Status = Fw.StartImage(Image);
    if (!Fw.Memory().FailureInjected()) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      // An untouched start at N means N - 1 allocations were made, so N > 3 demands at least
      // three.
      EXPECT_GT(N, 3u) << "the entry allocates the section, the copy and its bookkeeping";
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID).empty());
    EXPECT_TRUE(Fw.HandlesWith(EFI_PCD_PROTOCOL_GUID).empty());
    EXPECT_EQ(Fw.Memory().LeakReport(Image), "");
    ASSERT_LT(N, 50u);
  }
}

class QuindleServiceFault : public quindle_test::QuindleTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Start(Text), EFI_SUCCESS);
    Live = Fw.Memory().LiveAllocations(Image).size();
  }
  void FailNext() { Fw.Memory().FailAllocation(1, Image); }
  void ExpectNothingLeft() {
    // Without this check, a service that never allocated would pass unnoticed.
    EXPECT_TRUE(Fw.Memory().FailureInjected());
    EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live) << Leaks();
  }
  size_t Live = 0;
};

VOID EFIAPI Watch(const EFI_GUID *, UINTN, VOID *, UINTN) {}

TEST_F(QuindleServiceFault, ACallbackThatCannotBeRecordedIsNotRegistered) {
  UINTN Token = Number("F", "D");
  FailNext();
  EXPECT_EQ(Cv->CallbackOnSet(nullptr, Token, Watch), EFI_OUT_OF_RESOURCES);
  ExpectNothingLeft();
  // Cancelling is the way to look: it would succeed if the callback had been registered after all.
  EXPECT_EQ(Cv->CancelCallback(nullptr, Token, Watch), EFI_INVALID_PARAMETER);
}

TEST_F(QuindleServiceFault, AVariableWriteWithoutMemoryChangesNothing) {
  UINTN Token = Number("F", "Var");
  EFI_GUID Vendor = Space("F");
  // The absent case runs first, because the variable set in the second round stays.
  for (bool Exists : {false, true}) {
    SCOPED_TRACE(Exists ? "variable exists" : "no variable yet");
    if (Exists) {
      Fw.Variables().Set(u"FaultVar", Vendor, 7, std::vector<UINT8>{1, 2});
    }
    UINT8 Data[4] = {9, 9, 9, 9};
    UINTN Size = sizeof(Data);
    FailNext();
    EXPECT_EQ(Cv->SetTokenPtr(Token, &Size, Data), EFI_OUT_OF_RESOURCES);
    ExpectNothingLeft();
    // Default and stored value are both two bytes long, so a size of 4 would betray the failed
    // write.
    EXPECT_EQ(Cv->GetTokenSize(Token), 2u);
    auto Variable = Fw.Variables().Get(u"FaultVar", Vendor);
    EXPECT_EQ(Variable.has_value(), Exists);
    if (Exists) {
      EXPECT_EQ(Variable->Data, (std::vector<UINT8>{1, 2}));
    }
  }
}

TEST_F(QuindleServiceFault, AReadWithoutMemoryForTheVariableGivesTheDefault) {
  // Three bytes unlike the default {1,2}, so the value returned shows where it came from.
  Fw.Variables().Set(u"FaultVar", Space("F"), 7, std::vector<UINT8>{5, 6, 7});
  FailNext();
  const UINT8 *Value = static_cast<const UINT8 *>(Cv->GetTokenPtr(Number("F", "Var")));
  ExpectNothingLeft();
  ASSERT_NE(Value, nullptr);
  EXPECT_EQ(Value[0], 1);
  EXPECT_EQ(Value[1], 2);
}

TEST_F(QuindleServiceFault, InfoWithoutMemoryForTheNameHasNoName) {
  EFI_PCD_INFO Record{};
  FailNext();
  EXPECT_EQ(Info->GetTokenInfo(Number("F", "D"), &Record), EFI_SUCCESS);
  ExpectNothingLeft();
  EXPECT_EQ(Record.PcdName, nullptr);
  EXPECT_EQ(Record.PcdSize, 4u);
}

}  // namespace
