// The image frame as the firmware sees it: constructor and destructor runs,
// the unload handler, the revision check and the HII lookups.
#include <gtest/gtest.h>

#include <string>

#include "platform/firmware.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/hii.h"

namespace {

constexpr EFI_GUID ProbeGuid = {
    0x6F1C2D3A, 0x9B7E, 0x4C51, {0x8A, 0x0D, 0x3E, 0x5F, 0x71, 0x92, 0xB4, 0xC6}};
constexpr UINT32 Volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::string ImagePath(const std::string &Name) {
  return std::string(FIRMWARE_IMAGE_DIR) + "/lib" + Name + ".so";
}

class FrameTest : public ::testing::Test {
 protected:
  // A failed load is recorded as a non-fatal failure and the handle is still returned, so a test
  // that must not go on with a null handle asserts on it itself.
  EFI_HANDLE Load(const std::string &Name) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw.LoadHostImage(ImagePath(Name), &Image), EFI_SUCCESS) << Fw.LastLoadError();
    return Image;
  }

  std::string Trace() {
    auto Var = Fw.Variables().Get(u"FrameTrace", ProbeGuid);
    return Var ? std::string(Var->Data.begin(), Var->Data.end()) : "<none>";
  }

  // The probe reads these variables when its entry or unload routine returns, so a status has to
  // be set before the StartImage() or UnloadImage() it is meant for. A variable that was not set
  // counts as EFI_SUCCESS.
  void SetStatus(const char16_t *Name, EFI_STATUS Status) {
    Fw.Variables().Set(Name, ProbeGuid, Volatile, &Status, sizeof(Status));
  }

  platform::Firmware Fw;
};

TEST_F(FrameTest, SuccessfulEntryKeepsTheLibraryUntilUnload) {
  EFI_HANDLE Image = Load("frameprobe");
  ASSERT_EQ(Fw.StartImage(Image), EFI_SUCCESS);
  // Constructors all ran in order although the second one failed.
  EXPECT_EQ(Trace(), "C1;C2;E;");
  // The probe is built with one unload handler by default, so a successful start must have put a
  // routine into the loaded image protocol.
  EXPECT_NE(Fw.LoadedImage(Image)->Unload, nullptr);

  EXPECT_EQ(Fw.UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "C1;C2;E;U;D;");
}

TEST_F(FrameTest, FailedEntryRunsTheDestructorsOnce) {
  SetStatus(u"FrameEntryStatus", EFI_ABORTED);
  EFI_HANDLE Image = Load("frameprobe");
  EXPECT_EQ(Fw.StartImage(Image), EFI_ABORTED);
  // No "U;" appears: a failed entry goes straight to the destructors without the unload routine,
  // and a single "D;" shows that they ran once.
  EXPECT_EQ(Trace(), "C1;C2;E;D;");
}

TEST_F(FrameTest, FailedUnloadLeavesTheImageWorking) {
  SetStatus(u"FrameUnloadStatus", EFI_ACCESS_DENIED);
  EFI_HANDLE Image = Load("frameprobe");
  ASSERT_EQ(Fw.StartImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Fw.UnloadImage(Image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Trace(), "C1;C2;E;U;") << "destructors must not run after a refused unload";
  ASSERT_TRUE(Fw.IsHandle(Image));

  // The refusal must not have used up the handler: the second attempt runs the unload routine
  // again, hence two "U;" in the trace, and this time the destructors follow.
  SetStatus(u"FrameUnloadStatus", EFI_SUCCESS);
  EXPECT_EQ(Fw.UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "C1;C2;E;U;U;D;");
}

TEST_F(FrameTest, ImageWithoutUnloadHandlerLeavesTheMemberAlone) {
  EFI_HANDLE Image = Load("frameprobenounload");
  // Taken before the start, because the point is that starting the image does not change the
  // member, whatever the firmware had put there.
  EFI_IMAGE_UNLOAD Before = Fw.LoadedImage(Image)->Unload;
  ASSERT_EQ(Fw.StartImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Fw.LoadedImage(Image)->Unload, Before);
  // Without a handler the firmware refuses the unload, the image stays, and so no "D;" joins the
  // trace.
  EXPECT_EQ(Fw.UnloadImage(Image), EFI_UNSUPPORTED);
  EXPECT_EQ(Trace(), "C1;C2;E;");
}

TEST_F(FrameTest, RevisionBelowTheRequiredOneRunsNothing) {
  struct Case {
    const char *Image;
    EFI_STATUS Status;
    const char *Trace;
  } Cases[] = {
      {"frameproberevisionhigh", EFI_INCOMPATIBLE_VERSION, "<none>"},
      {"frameproberevisionequal", EFI_SUCCESS, "C1;C2;E;"},
  };
  // The expected results hold for this firmware revision: one image refuses it and the other
  // accepts it. With another revision the cases below would mean nothing, so the test stops here.
  ASSERT_EQ(Fw.SystemTable()->Hdr.Revision, 0x00020046u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Image);
    // The probe appends to the variable, so text left by one case would run into the trace of the
    // next.
    Fw.Variables().Remove(u"FrameTrace", ProbeGuid);
    EFI_HANDLE Image = Load(C.Image);
    EXPECT_EQ(Fw.StartImage(Image), C.Status);
    EXPECT_EQ(Trace(), C.Trace);
  }
}

TEST_F(FrameTest, HiiPointersAreFoundOnceAndAbsentOnesStayNull) {
  // Only three of the five HII protocols exist on this platform.
  static char StringProtocol, DatabaseProtocol, RoutingProtocol;
  // The null handle makes the first install create a new handle; the two installs after it add
  // their protocols to that same handle. The static chars serve only as distinct addresses to
  // compare with.
  EFI_HANDLE Hii = nullptr;
  ASSERT_EQ(Fw.InstallProtocol(&Hii, EFI_HII_STRING_PROTOCOL_GUID, &StringProtocol), EFI_SUCCESS);
  ASSERT_EQ(Fw.InstallProtocol(&Hii, EFI_HII_DATABASE_PROTOCOL_GUID, &DatabaseProtocol),
            EFI_SUCCESS);
  ASSERT_EQ(Fw.InstallProtocol(&Hii, EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &RoutingProtocol),
            EFI_SUCCESS);

  EFI_HANDLE Image = Load("frameprobe");
  ASSERT_EQ(Fw.StartImage(Image), EFI_SUCCESS);
  auto Var = Fw.Variables().Get(u"FrameHii", ProbeGuid);
  ASSERT_TRUE(Var);
  // The probe stores five pointers in the order string, database, routing, font, image, so the
  // indexes below follow that order. The size is checked before the bytes are read as pointers.
  ASSERT_EQ(Var->Data.size(), 5 * sizeof(void *));
  const void *const *Found = reinterpret_cast<const void *const *>(Var->Data.data());
  EXPECT_EQ(Found[0], &StringProtocol);
  EXPECT_EQ(Found[1], &DatabaseProtocol);
  EXPECT_EQ(Found[2], &RoutingProtocol);
  // Font and image were not installed above, so their lookups must leave null.
  EXPECT_EQ(Found[3], nullptr);
  EXPECT_EQ(Found[4], nullptr);
}

TEST_F(FrameTest, ConfigurationTablesAreLookedUpByGuid) {
  static char HobList, Other;
  static constexpr EFI_GUID OtherGuid = {
      0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  // The unrelated table goes in first, so a lookup that took the first entry without comparing
  // GUIDs would return Other and fail the check.
  ASSERT_EQ(Fw.BootServices()->InstallConfigurationTable(&OtherGuid, &Other), EFI_SUCCESS);
  ASSERT_EQ(Fw.BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, &HobList),
            EFI_SUCCESS);

  EFI_HANDLE Image = Load("frameprobe");
  ASSERT_EQ(Fw.StartImage(Image), EFI_SUCCESS);
  auto Var = Fw.Variables().Get(u"FrameTables", ProbeGuid);
  ASSERT_TRUE(Var);
  ASSERT_EQ(Var->Data.size(), 2 * sizeof(void *));
  const void *const *Found = reinterpret_cast<const void *const *>(Var->Data.data());
  EXPECT_EQ(Found[0], &HobList);
  EXPECT_EQ(Found[1], nullptr) << "no DXE services table was published";
}

// Every shipped image loads and enters; one whose entry fails leaves nothing
// behind, neither memory nor protocols.
TEST_F(FrameTest, ShippedImagesEnterAndCleanUpAfterAFailedEntry) {
  for (const char *Name : {"brannock", "harrowen", "pellimore", "tessaly", "quindle"}) {
    SCOPED_TRACE(Name);
    EFI_HANDLE Image = Load(Name);
    ASSERT_NE(Image, nullptr);
    EFI_STATUS Status = Fw.StartImage(Image);
    const platform::ImageRecord *Record = Fw.Image(Image);
    ASSERT_NE(Record, nullptr);
    ASSERT_TRUE(Record->EntryStatus.has_value());
    EXPECT_EQ(*Record->EntryStatus, Status);
    // An entry may fail here, since the firmware offers none of the services a driver might want.
    // Either outcome is accepted, but a failure must have released the memory and removed each
    // protocol recorded for the image.
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Fw.Memory().LeakReport(Image), "");
      for (const platform::InstalledProtocol &P : Record->Installed) {
        EXPECT_TRUE(P.Removed) << Fw.Describe(P.Handle);
      }
    }
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.Faults().front();
}

}  // namespace
