// Quindle's entry: what it installs, and how it fails when the platform does not
// give it its databases, leaving nothing behind.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/drivers/quindle/quindle_fixture.h"

namespace quindle_test {
namespace {

constexpr const char *Small = R"(
space E C5D6E7F8-091A-42B3-8DDE-EFF001122334
pei E.P local uint32 value=7
pei E.PExt ext=1 uint8 value=8
dxe E.D local uint32 value=9
dxe E.DExt ext=2 uint16 value=10
)";

EFI_GUID FileGuid() {
  return ToEfiGuid(configdb::DatabaseFileGuid);
}

void Put32(std::vector<uint8_t> &Image, size_t At, uint32_t Value) {
  std::memcpy(Image.data() + At, &Value, sizeof(Value));
}
uint32_t Load32(const std::vector<uint8_t> &Image, size_t At) {
  uint32_t Value;
  std::memcpy(&Value, Image.data() + At, sizeof(Value));
  return Value;
}
void Put16(std::vector<uint8_t> &Image, size_t At, uint16_t Value) {
  std::memcpy(Image.data() + At, &Value, sizeof(Value));
}

class QuindleEntry : public QuindleTest {
 protected:
  configdb::Images Images() {
    Description = configdb::Parse(Small);
    configdb::BuildOptions Options;
    Options.Names = true;
    return configdb::Build(Description, Options);
  }
  // The entry failed with Status, installed nothing and left nothing allocated.
  void ExpectCleanFailure(EFI_STATUS Status) {
    EXPECT_EQ(Fw.StartImage(Image), Status);
    const platform::ImageRecord *Record = Fw.Image(Image);
    ASSERT_NE(Record, nullptr);
    for (const platform::InstalledProtocol &Installed : Record->Installed) {
      EXPECT_TRUE(Installed.Removed) << platform::GuidName(Installed.Guid) << " left installed";
    }
    EXPECT_TRUE(Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID).empty());
    EXPECT_EQ(Leaks(), "");
  }
};

TEST_F(QuindleEntry, InstallsBothFamiliesOnOneNewHandle) {
  ASSERT_EQ(StartImages(Images()), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Handles = Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID);
  ASSERT_EQ(Handles.size(), 1u);
  EXPECT_NE(Handles[0], Image);
  EXPECT_EQ(Fw.HandlesWith(EFI_PCD_PROTOCOL_GUID), Handles);
  EXPECT_EQ(Fw.HandlesWith(CONFIG_VALUE_INFO_PROTOCOL_GUID), Handles);
  EXPECT_EQ(Fw.HandlesWith(EFI_GET_PCD_INFO_PROTOCOL_GUID), Handles);
  // The DXE database was copied out of the section; the section buffer is gone.
  EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), 2u) << Leaks();
  EXPECT_EQ(Databases->Volume().ReadCount(), 1u);
  EXPECT_EQ(Cv->GetToken32(1), 7u);
  EXPECT_EQ(Cv->GetToken32(3), 9u);
}

struct FAILURE_CASE {
  const char *Name;
  EFI_STATUS Status;
  // Spoils the platform (after Quindle is loaded) or the images (before).
  std::function<void(configdb::Images &)> SpoilImages;
  std::function<void(QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &)> Spoil;
};

void NoImageChange(configdb::Images &) {}
void NoPlatformChange(QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &) {}

const FAILURE_CASE FailureCases[] = {
    {"NotLoadedFromAVolume", EFI_NOT_FOUND, NoImageChange,
     [](QuindleTest &T, platform::Firmware &Fw, configdb::PlatformDatabases &) {
       Fw.LoadedImage(Fw.Images().back()->Handle)->DeviceHandle = nullptr;
     }},
    {"VolumeWithoutTheFile", EFI_NOT_FOUND, NoImageChange,
     [](QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &D) {
       D.Volume().RemoveFile(FileGuid());
     }},
    {"FileWithoutARawSection", EFI_NOT_FOUND, NoImageChange,
     [](QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &D) {
       platform::FfsFile File = *D.Volume().File(FileGuid());
       File.Sections.pop_back();
       D.Volume().AddFile(File);
     }},
    {"VolumeReadError", EFI_DEVICE_ERROR, NoImageChange,
     [](QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &D) {
       D.Volume().FailReads(EFI_DEVICE_ERROR);
     }},
    {"VolumeNotReadable", EFI_ACCESS_DENIED, NoImageChange,
     [](QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &D) {
       D.Volume().SetReadable(false);
     }},
    {"DxeShorterThanItsHeaderSays", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { I.Dxe.resize(I.Dxe.size() - 1); }, NoPlatformChange},
    {"DxeSectionSmallerThanAHeader", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { I.Dxe.resize(40); }, NoPlatformChange},
    {"DxeTokenTableOutside", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { Put32(I.Dxe, 28, uint32_t(I.Dxe.size()) - 4); }, NoPlatformChange},
    {"DxeNameListOutside", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { Put32(I.Dxe, 52, uint32_t(I.Dxe.size())); }, NoPlatformChange},
    {"DxeHugeZeroPart", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { Put32(I.Dxe, 24, 0xFFFFFFF0); }, NoPlatformChange},
    {"PeiMoreExtendedThanTokens", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { Put16(I.Pei, 58, 3); }, NoPlatformChange},
    {"PeiGuidListOutside", EFI_VOLUME_CORRUPTED,
     [](configdb::Images &I) { Put16(I.Pei, 60, 0x4000); }, NoPlatformChange},
    {"MalformedHob", EFI_VOLUME_CORRUPTED, NoImageChange,
     [](QuindleTest &, platform::Firmware &, configdb::PlatformDatabases &D) {
       // A HOB of length 0 before the database's: a walk that trusted it would never end.
       EFI_HOB_GENERIC_HEADER Bad{EFI_HOB_TYPE_UNUSED, 0, 0};
       auto *List = static_cast<UINT8 *>(const_cast<void *>(D.Hobs().Address()));
       std::memcpy(List + sizeof(EFI_HOB_HANDOFF_INFO_TABLE), &Bad, sizeof(Bad));
     }},
};

class QuindleFailingEntry : public QuindleEntry,
                            public ::testing::WithParamInterface<FAILURE_CASE> {};

TEST_P(QuindleFailingEntry, FailsCleanly) {
  configdb::Images Built = Images();
  GetParam().SpoilImages(Built);
  Load(Built);
  ASSERT_NE(Image, nullptr);
  GetParam().Spoil(*this, Fw, *Databases);
  ExpectCleanFailure(GetParam().Status);
}

INSTANTIATE_TEST_SUITE_P(Platforms, QuindleFailingEntry, ::testing::ValuesIn(FailureCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// One damaged entry of an extended map costs that entry alone: the database is
// served without it (a walk from 0 would hand out 0 again, a repeated pair twice),
// and the debug output says which entry was left out.
struct DAMAGED_ENTRY_CASE {
  const char *Name;
  uint32_t DxeNumber;  // what E.DExt's entry is spoilt to
  const char *Reason;
};

const DAMAGED_ENTRY_CASE DamagedEntryCases[] = {
    {"NumberZero", 0, "number 0 names no token"},
    {"NumberOfAPeiToken", 1, "the pair is already named"},
};

class QuindleDamagedEntry : public QuindleEntry,
                            public ::testing::WithParamInterface<DAMAGED_ENTRY_CASE> {};

TEST_P(QuindleDamagedEntry, IsSkippedAndTheRestServed) {
  configdb::Images Built = Images();
  Put32(Built.Dxe, Load32(Built.Dxe, 32), GetParam().DxeNumber);
  ASSERT_EQ(StartImages(Built), EFI_SUCCESS);
  EFI_GUID Guid = Space("E");
  // Local tokens and the PEI extended token are as they were.
  EXPECT_EQ(Cv->GetToken32(1), 7u);
  EXPECT_EQ(Cv->GetToken32(3), 9u);
  EXPECT_EQ(Pcd->Get8(&Guid, 1), 8u);
  // The skipped entry names nothing, by its old number or the spoilt one.
  EXPECT_EQ(Pcd->Get16(&Guid, 2), 0u);
  // The walk sees the PEI token, then ends.
  UINTN Number = 0;
  EXPECT_EQ(Pcd->GetNextToken(&Guid, &Number), EFI_SUCCESS);
  EXPECT_EQ(Number, 1u);
  EXPECT_EQ(Pcd->GetNextToken(&Guid, &Number), EFI_NOT_FOUND);
  EXPECT_EQ(Number, 0u);
  const EFI_GUID *Spaces = nullptr;
  EXPECT_EQ(Pcd->GetNextTokenSpace(&Spaces), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetNextTokenSpace(&Spaces), EFI_NOT_FOUND);
  const std::string &Debug = Fw.Console().Err().Text();
  EXPECT_NE(Debug.find("DXE database, extended map entry 0"), std::string::npos) << Debug;
  EXPECT_NE(Debug.find(GetParam().Reason), std::string::npos) << Debug;
}

INSTANTIATE_TEST_SUITE_P(Maps, QuindleDamagedEntry, ::testing::ValuesIn(DamagedEntryCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(QuindleEntry, APlatformWithoutAnyOfItStillFailsCleanly) {
  // As on firmware that is not PI-based: no HOB list, no volume.
  ASSERT_EQ(Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Image), EFI_SUCCESS);
  ExpectCleanFailure(EFI_NOT_FOUND);
}

TEST_F(QuindleEntry, WithoutAHobListTheDxeDatabaseIsServedAlone) {
  // Firmware that is not PI-based hands over no HOB list: no early-boot database either.
  Load(Images());
  ASSERT_NE(Image, nullptr);
  Databases->Hobs().Withdraw();
  ASSERT_EQ(StartLoaded(), EFI_SUCCESS);
  EXPECT_EQ(Cv->GetToken32(1), 9u);
  EXPECT_EQ(Cv->GetToken32(3), 0u);
}

TEST_F(QuindleEntry, WithoutThePeiHobTheDxeDatabaseIsServedAlone) {
  configdb::Images Built = Images();
  Built.Pei.clear();
  ASSERT_EQ(StartImages(Built), EFI_SUCCESS);
  // DXE tokens from 1; numbers past them have no value.
  EXPECT_EQ(Cv->GetToken32(1), 9u);
  EXPECT_EQ(Cv->GetToken32(3), 0u);
}

TEST_F(QuindleEntry, AValueStoredOverTheTablesCannotBeWritten) {
  configdb::Images Built = Images();
  // E.D's storage moved onto the DXE token table (as a damaged database may have it).
  uint32_t Table = Load32(Built.Dxe, 28);
  Put32(Built.Dxe, Table, 0x04000000 | Table);
  ASSERT_EQ(StartImages(Built), EFI_SUCCESS);
  UINTN Token = Number("E", "D");
  EXPECT_EQ(Cv->SetToken32(Token, 0x0F000000), EFI_NOT_FOUND);
  // The table is as it was: the token still names its old place, and the walk works.
  EXPECT_EQ(Cv->GetToken32(Token), 0x04000000 | Table);
  EFI_GUID Guid = Space("E");
  UINTN Number = 0;
  EXPECT_EQ(Pcd->GetNextToken(&Guid, &Number), EFI_SUCCESS);
  EXPECT_EQ(Number, 1u);
  EXPECT_EQ(Pcd->Get16(&Guid, 2), 10u);
}

}  // namespace
}  // namespace quindle_test
