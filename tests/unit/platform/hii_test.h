// What the HII tests share: the services on a fresh firmware, and readers that call the
// protocols as an image would.
#pragma once

#include <string>
#include <vector>

#include "platform/hii.h"
#include "tests/unit/platform/platform_test.h"

inline constexpr EFI_GUID TEST_LIST_GUID = {
    0x5A1E9C3B, 0x77D0, 0x4E21, {0x8B, 0x44, 0x10, 0x2F, 0x61, 0x0C, 0xAA, 0x01}};
inline constexpr EFI_GUID TEST_OTHER_GUID = {
    0x5A1E9C3B, 0x77D0, 0x4E21, {0x8B, 0x44, 0x10, 0x2F, 0x61, 0x0C, 0xAA, 0x02}};

class HiiTest : public PlatformTest {
 protected:
  // NewPackageList of the bytes; the status, and the handle in Out.
  EFI_STATUS Register(const std::vector<UINT8> &List, EFI_HANDLE Driver, EFI_HII_HANDLE *Out) {
    return Db->NewPackageList(
        Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Driver, Out);
  }
  // GetString in two calls, as the drivers' helper does; the status of the second, or
  // of the first when it does not report the size.
  EFI_STATUS Read(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language,
                  std::u16string &Text) {
    CHAR16 One[1] = {0};
    UINTN Size = 0;
    EFI_STATUS Status = Str->GetString(Str, Language, Handle, Id, One, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    std::u16string Buffer(Size / 2, u'\0');
    Status = Str->GetString(Str, Language, Handle, Id, Buffer.data(), &Size, nullptr);
    Text = Buffer.c_str();
    return Status;
  }
  std::string Languages(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    if (Str->GetLanguages(Str, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) {
      return "<no size>";
    }
    std::string List(Size, '\0');
    EXPECT_STATUS(EFI_SUCCESS, Str->GetLanguages(Str, Handle, List.data(), &Size));
    return List.c_str();
  }

  platform::Hii Hii{Fw};
  EFI_HII_DATABASE_PROTOCOL *Db = Hii.Database();
  EFI_HII_STRING_PROTOCOL *Str = Hii.Strings();
};
