// Reading variables of any size into new memory, against the platform's variable store.
#include <gtest/gtest.h>

#include <vector>

#include "support/driver_model.h"
#include "tests/unit/support/platform_fixture.h"

// Stores known bytes in the fixture's variable store, reads them back with VariableReadAlloc or
// GlobalVariableReadAlloc, and checks status, size and content. A successful read hands over a
// pool buffer, which the test releases with gBS->FreePool. The failure tests preload the outputs
// with junk, so a result left untouched is told apart from one that was cleared.
const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID VENDOR = {
    0x51A0C3E2, 0x7D4F, 0x4B19, {0xA6, 0x2C, 0x11, 0x90, 0x3E, 0x5D, 0x70, 0x01}};
constexpr UINT32 ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariableTest : public PlatformFixture {
 protected:
  // Gives 3, 10, 17 and so on, wrapping at 256: index 36 holds 255 and index 37 holds 6.
  // Neighbouring bytes differ, so shifted or missing data shows in a comparison.
  std::vector<UINT8> Pattern(size_t Size) {
    std::vector<UINT8> Bytes(Size);
    for (size_t Index = 0; Index < Size; Index++) {
      Bytes[Index] = static_cast<UINT8>(Index * 7 + 3);
    }
    return Bytes;
  }
};

TEST_F(VariableTest, ReadsTheWholeVariableWhateverItsSize) {
  // Each pass sets the same name again with longer data. A length of 259 kept in one byte would
  // come back as 3.
  for (size_t Size : {size_t{1}, size_t{259}, size_t{40000}}) {
    std::vector<UINT8> Data = Pattern(Size);
    Fw.Variables().Set(u"Port", VENDOR, ATTRIBUTES, Data);
    VOID *Buffer = nullptr;
    UINTN Read = 0;
    ASSERT_STATUS(EFI_SUCCESS, VariableReadAlloc(u"Port", &VENDOR, &Buffer, &Read)) << Size;
    ASSERT_EQ(Read, Size);
    EXPECT_TRUE(Fw.Memory().IsPool(Buffer));
    EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Read),
              Data);
    gBS->FreePool(Buffer);
  }
}

TEST_F(VariableTest, TheSizeIsOptional) {
  Fw.Variables().Set(u"Port", VENDOR, ATTRIBUTES, Pattern(8));
  VOID *Buffer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, VariableReadAlloc(u"Port", &VENDOR, &Buffer, nullptr));
  EXPECT_EQ(static_cast<UINT8 *>(Buffer)[7], Pattern(8)[7]);
  gBS->FreePool(Buffer);
}

TEST_F(VariableTest, AnAbsentVariableGivesNoBufferAndNoSize) {
  Fw.Variables().Set(u"Port", EFI_GLOBAL_VARIABLE, ATTRIBUTES, Pattern(4));  // other vendor
  VOID *Buffer = reinterpret_cast<VOID *>(1);
  UINTN Size = 99;
  EXPECT_STATUS(EFI_NOT_FOUND, VariableReadAlloc(u"Port", &VENDOR, &Buffer, &Size));
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Size, 0u);
}

TEST_F(VariableTest, NoMemoryGivesNoBufferAndNoSize) {
  Fw.Variables().Set(u"Port", VENDOR, ATTRIBUTES, Pattern(64));
  VOID *Buffer = reinterpret_cast<VOID *>(1);
  UINTN Size = 99;
  Fw.Memory().FailAllocation(1);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, VariableReadAlloc(u"Port", &VENDOR, &Buffer, &Size));
  // Proves the status came from the injected failure, not from some other path.
  EXPECT_TRUE(Fw.Memory().FailureInjected());
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Size, 0u);
}

TEST_F(VariableTest, GlobalVariablesAreReadUnderTheGlobalVendor) {
  const char Language[] = "fr-FR";
  Fw.Variables().Set(u"PlatformLang", EFI_GLOBAL_VARIABLE, ATTRIBUTES | EFI_VARIABLE_RUNTIME_ACCESS,
                     Language, sizeof(Language));
  // Same name under another vendor: a lookup that ignored the GUID could return "xx".
  Fw.Variables().Set(u"PlatformLang", VENDOR, ATTRIBUTES, "xx", 3);
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  ASSERT_STATUS(EFI_SUCCESS, GlobalVariableReadAlloc(u"PlatformLang", &Buffer, &Size));
  // The size is 6, five letters and the terminator, which EXPECT_STREQ needs to find the end.
  EXPECT_EQ(Size, sizeof(Language));
  EXPECT_STREQ(static_cast<const char *>(Buffer), "fr-FR");
  gBS->FreePool(Buffer);
  EXPECT_STATUS(EFI_NOT_FOUND, GlobalVariableReadAlloc(u"Lang", &Buffer, &Size));
}

}  // namespace
