// Host images: loading, starting, exiting and unloading the test image, each instance with
// its own globals, and the memory and protocols charged to it.
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/unit/platform/platform_test.h"

namespace {

constexpr EFI_GUID TEST_IMAGE_PROTOCOL = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x10}};
// The layout has to match what the test image installs. Counter points at a global of the image,
// so it differs from load to load and is of use only while that image is loaded.
struct TEST_IMAGE_INTERFACE {
  static constexpr const EFI_GUID &GUID = TEST_IMAGE_PROTOCOL;
  UINT32 *Counter;
};

class ImagesTest : public PlatformTest {
 protected:
  // One letter in a variable picks what the test image does, so it has to be set before the image
  // starts: 'f' fails the entry, 'n' leaves out the unload function, 'x' leaves through Exit and
  // 'l' leaks a pool block. Without it the image starts normally.
  void Mode(char M) {
    Fw.Variables().Set(u"TestImageMode", TEST_PROTOCOL_A, EFI_VARIABLE_BOOTSERVICE_ACCESS, &M, 1);
  }
  bool UnloadRan() { return Fw.Variables().Get(u"TestImageUnloaded", TEST_PROTOCOL_A).has_value(); }
  // Only loads; the caller starts the image. A failure is recorded without ending the test, and
  // Image then goes back as whatever the load left in it, null at first.
  EFI_HANDLE Load() {
    EFI_HANDLE Image = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Fw.LoadHostImage(TEST_IMAGE, &Image)) << Fw.LastLoadError();
    return Image;
  }
};

TEST_F(ImagesTest, LoadedImageDescribesTheObject) {
  EFI_HANDLE Image = Load();
  auto *Loaded = Fw.Protocol<EFI_LOADED_IMAGE_PROTOCOL>(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(Loaded->ParentHandle, Fw.FirmwareImage());
  EXPECT_EQ(Loaded->SystemTable, Fw.SystemTable());
  // Still null because the entry point has not run, and that is where an image sets its unload
  // function.
  EXPECT_EQ(Loaded->Unload, nullptr);
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
  ASSERT_NE(Loaded->FilePath, nullptr);
  EXPECT_EQ(Loaded->FilePath->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(Loaded->FilePath->SubType, MEDIA_FILEPATH_DP);
  // The text of a file path node starts right after its 4-byte header, which is what FilePath + 1
  // skips.
  EXPECT_EQ(platform::Utf8(reinterpret_cast<const CHAR16 *>(Loaded->FilePath + 1)), TEST_IMAGE);
  EXPECT_NE(Fw.Protocol(Image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  const platform::ImageRecord *Record = Fw.Image(Image);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->Name, "platform_test_image");
  EXPECT_EQ(Loaded->ImageBase, Record->Base);
  EXPECT_GT(Loaded->ImageSize, 0u);
  EXPECT_FALSE(Record->Started);
  // An image that never ran goes away without being asked.
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  EXPECT_FALSE(Fw.IsHandle(Image));
  // The record outlives the handle, so tests can still ask about an image after it was unloaded.
  EXPECT_TRUE(Fw.Image(Image)->Unloaded);
}

TEST_F(ImagesTest, StartedImageIsChargedForWhatItDidAndUnloadTakesItAway) {
  EFI_HANDLE Image = Load();
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Image));
  const platform::ImageRecord *Record = Fw.Image(Image);
  ASSERT_TRUE(Record->EntryStatus.has_value());
  EXPECT_STATUS(EFI_SUCCESS, *Record->EntryStatus);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Fw.StartImage(Image)) << "an image starts once";

  ASSERT_EQ(Record->Installed.size(), 2u);
  EXPECT_EQ(Record->Installed[0].Handle, Image);
  EXPECT_TRUE(platform::SameGuid(Record->Installed[1].Guid, TEST_IMAGE_PROTOCOL));
  EFI_HANDLE Other = Record->Installed[1].Handle;
  EXPECT_NE(Fw.Protocol(Other, TEST_IMAGE_PROTOCOL), nullptr);

  // Its own pool and pages, and the buffer a service allocated for it.
  auto Live = Fw.Memory().LiveAllocations(Image);
  // In order of allocation: 48 bytes of pool, one page, and a handle buffer that a service
  // allocated on the image's behalf. The last is charged to the image too, because the image has
  // to free it.
  ASSERT_EQ(Live.size(), 3u);
  EXPECT_EQ(Live[0].Size, 48u);
  EXPECT_FALSE(Live[0].Pages);
  EXPECT_EQ(Live[0].Owner, "platform_test_image");
  EXPECT_TRUE(Live[1].Pages);
  EXPECT_EQ(Live[1].Size, EFI_PAGE_SIZE);
  EXPECT_EQ(Live[2].Size, 2 * sizeof(EFI_HANDLE)) << "the platform's image and this one";
  EXPECT_TRUE(Fw.Memory().LiveAllocations(nullptr).empty()) << Fw.Memory().LeakReport(nullptr);

  ASSERT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  EXPECT_TRUE(UnloadRan());
  EXPECT_FALSE(Fw.IsHandle(Image));
  EXPECT_FALSE(Fw.IsHandle(Other));
  EXPECT_TRUE(Fw.Memory().LiveAllocations(Image).empty());
  // Record was fetched before the unload and is still read here. A removed protocol stays in
  // Installed with a mark instead of being erased, so the indexes keep their meaning.
  EXPECT_TRUE(Record->Installed[1].Removed);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Fw.UnloadImage(Image));
}

TEST_F(ImagesTest, UnloadThatRefusesLeavesTheImageWorking) {
  EFI_HANDLE Image = Load();
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Image));
  // While this variable exists, the image's unload function refuses. The refusal must come before
  // anything is released, which is why all three allocations are still counted below; once the
  // variable is gone, the same image unloads.
  Fw.Variables().Set(u"TestImageRefuse", TEST_PROTOCOL_A, EFI_VARIABLE_BOOTSERVICE_ACCESS, "", 1);
  EXPECT_STATUS(EFI_ACCESS_DENIED, Fw.UnloadImage(Image));
  EXPECT_TRUE(Fw.IsHandle(Image));
  EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), 3u);
  Fw.Variables().Remove(u"TestImageRefuse", TEST_PROTOCOL_A);
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
}

TEST_F(ImagesTest, FailedEntryStaysForUnloadingWithoutItsUnload) {
  Mode('f');
  EFI_HANDLE Image = Load();
  EXPECT_STATUS(EFI_DEVICE_ERROR, Fw.StartImage(Image));
  ASSERT_TRUE(Fw.IsHandle(Image));
  EXPECT_STATUS(EFI_DEVICE_ERROR, *Fw.Image(Image)->EntryStatus);
  // The entry failed, so the image goes away without being asked: its unload function would have
  // set the variable that UnloadRan looks for.
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  EXPECT_FALSE(UnloadRan());
  EXPECT_FALSE(Fw.IsHandle(Image));
}

TEST_F(ImagesTest, ImageWithoutUnloadCannotBeUnloaded) {
  Mode('n');
  EFI_HANDLE Image = Load();
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Image));
  // An image that started well can only be taken away by its own unload function. One that never
  // started, or whose entry failed, needs none.
  EXPECT_STATUS(EFI_UNSUPPORTED, Fw.UnloadImage(Image));
  EXPECT_TRUE(Fw.IsHandle(Image));
}

TEST_F(ImagesTest, ExitReturnsItsStatusAndDataToStartImage) {
  Mode('x');
  EFI_HANDLE Image = Load();
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  EXPECT_STATUS(EFI_ABORTED, Bs->StartImage(Image, &Size, &Data));
  ASSERT_NE(Data, nullptr);
  // Bytes, not characters: "bye" and its terminator are 4 units of 2. The data is a pool buffer
  // that the caller frees.
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(std::u16string(Data), u"bye");
  EXPECT_EQ(Fw.Image(Image)->ExitData, u"bye");
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Data));
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  // Exit by an image that is not running is refused.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->Exit(Fw.FirmwareImage(), EFI_SUCCESS, 0, nullptr));
}

TEST_F(ImagesTest, EachLoadHasItsOwnGlobals) {
  EFI_HANDLE First = Load();
  EFI_HANDLE Second = Load();
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(First));
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Second));
  auto *A = Fw.Protocol<TEST_IMAGE_INTERFACE>(First);
  auto *B = static_cast<TEST_IMAGE_INTERFACE *>(Fw.Protocol(Second, TEST_IMAGE_PROTOCOL));
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  // With shared globals both pointers would be the same and the counter would stand at 2 after two
  // starts.
  EXPECT_NE(A->Counter, B->Counter);
  EXPECT_EQ(*A->Counter, 1u);
  EXPECT_EQ(*B->Counter, 1u);
  EXPECT_EQ(Fw.Memory().LiveAllocations(First).size(), 3u);
  EXPECT_EQ(Fw.Memory().LiveAllocations(Second).size(), 3u);
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(First));
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Second));
}

TEST_F(ImagesTest, FailureInjectedForOneImageHitsOnlyThatImage) {
  EFI_HANDLE Image = Load();
  // The count runs over this image's allocations alone, so the test's own AllocatePool below does
  // not use up a turn.
  Fw.Memory().FailAllocation(2, Image);  // its pages, after its pool
  void *Mine = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &Mine));
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Fw.StartImage(Image));
  EXPECT_TRUE(Fw.Memory().FailureInjected());
  EXPECT_TRUE(Fw.Memory().LiveAllocations(Image).empty()) << Fw.Memory().LeakReport(Image);
  // The allocation that was made to fail is counted as well: one pool block that succeeded and the
  // pages that did not.
  EXPECT_EQ(Fw.Memory().AllocationCount(Image), 2u);
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Mine));
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
}

TEST_F(ImagesTest, LeakReportNamesTheImage) {
  Mode('l');
  EFI_HANDLE Image = Load();
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Image));
  ASSERT_STATUS(EFI_SUCCESS, Fw.UnloadImage(Image));
  // Allocations stay listed under the image's handle after it is gone, which is how a leak can be
  // found once unloading is over.
  auto Live = Fw.Memory().LiveAllocations(Image);
  ASSERT_EQ(Live.size(), 1u);
  EXPECT_EQ(Live[0].Size, 24u);
  std::string Report = Fw.Memory().LeakReport(Image);
  EXPECT_NE(Report.find("24 bytes pool EfiBootServicesData by platform_test_image"),
            std::string::npos)
      << Report;
}

TEST_F(ImagesTest, LoadImageFromABufferOrAFilePath) {
  std::ifstream In(TEST_IMAGE, std::ios::binary);
  // The extra parentheses around the first argument matter: without them this would declare a
  // function instead of a vector.
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(Bytes.empty());
  EFI_HANDLE FromBuffer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->LoadImage(FALSE, Fw.FirmwareImage(), nullptr, Bytes.data(),
                                           Bytes.size(), &FromBuffer));
  ASSERT_STATUS(EFI_SUCCESS, Bs->StartImage(FromBuffer, nullptr, nullptr));
  EXPECT_NE(Fw.Protocol(FromBuffer, TEST_IMAGE_PROTOCOL), nullptr);

  std::u16string Path = platform::Utf16(TEST_IMAGE);
  // A 4-byte node header, the text with its terminator and a 4-byte end node. The zero fill
  // supplies the terminator and the high length byte of the end node.
  std::vector<UINT8> FilePath(4 + (Path.size() + 1) * 2 + 4, 0);
  FilePath[0] = MEDIA_DEVICE_PATH;
  FilePath[1] = MEDIA_FILEPATH_DP;
  // The node's length leaves out the end node and is stored low byte first. A path of 200 units
  // gives 4 + 402 = 406, or 0x196, stored as 0x96 and 0x01.
  FilePath[2] = static_cast<UINT8>((FilePath.size() - 4) & 0xFF);
  FilePath[3] = static_cast<UINT8>((FilePath.size() - 4) >> 8);
  std::memcpy(FilePath.data() + 4, Path.data(), Path.size() * 2);
  UINT8 *End = FilePath.data() + FilePath.size() - 4;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  EFI_HANDLE FromPath = nullptr;
  ASSERT_STATUS(EFI_SUCCESS,
                Bs->LoadImage(FALSE, Fw.FirmwareImage(),
                              reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()),
                              nullptr, 0, &FromPath));
  EXPECT_EQ(Fw.Image(FromPath)->Name, "platform_test_image");

  char NotElf[] = "MZ this is no host image";
  EFI_HANDLE Refused = nullptr;
  // The statuses keep the causes apart: bytes that are no host image are unsupported, neither path
  // nor buffer is not found, and a null place for the handle is an invalid parameter. A file that
  // cannot be opened is a load error and leaves a text in LastLoadError.
  EXPECT_STATUS(EFI_UNSUPPORTED, Bs->LoadImage(FALSE, Fw.FirmwareImage(), nullptr, NotElf,
                                               sizeof(NotElf), &Refused));
  EXPECT_STATUS(EFI_NOT_FOUND,
                Bs->LoadImage(FALSE, Fw.FirmwareImage(), nullptr, nullptr, 0, &Refused));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->LoadImage(FALSE, FromPath /* not started is fine */,
                                                     nullptr, Bytes.data(), Bytes.size(), nullptr));
  EXPECT_STATUS(EFI_LOAD_ERROR, Fw.LoadHostImage("/nonexistent/libnothing.so", &Refused));
  EXPECT_FALSE(Fw.LastLoadError().empty());

  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(FromBuffer));
  EXPECT_STATUS(EFI_SUCCESS, Fw.UnloadImage(FromPath));
}

}  // namespace
