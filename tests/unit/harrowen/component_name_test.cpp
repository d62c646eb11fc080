// The driver's name as a consumer reads it through the two component name protocols.
#include "drivers/harrowen/component_name.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/names.h"
#include "tests/unit/support/platform_fixture.h"

// Runs a table of protocol, language and expected status against the driver's two component name
// protocols. In these rows one protocol answers to "eng" and the other to "en"; the other's code,
// a region suffix and a foreign language are refused.
const IMAGE_FRAME gImageFrame = {};

namespace {

using ComponentNameTest = PlatformFixture;

TEST_F(ComponentNameTest, TheDriverIsNamedInEachProtocolsLanguageAndControllersAreNot) {
  struct CASE {
    EFI_COMPONENT_NAME2_PROTOCOL *Protocol;
    const char *Language;
    EFI_STATUS Status;
  } Cases[] = {
      {&gIp4ConfigComponentName, "eng", EFI_SUCCESS},
      {&gIp4ConfigComponentName2, "en", EFI_SUCCESS},
      {&gIp4ConfigComponentName, "en", EFI_UNSUPPORTED},
      {&gIp4ConfigComponentName2, "eng", EFI_UNSUPPORTED},
      {&gIp4ConfigComponentName2, "en-US", EFI_UNSUPPORTED},
      {&gIp4ConfigComponentName, "fra", EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Language);
    CHAR16 *Name = nullptr;
    EXPECT_STATUS(Case.Status, Case.Protocol->GetDriverName(Case.Protocol, Case.Language, &Name));
    // The text is compared after a success alone, because Name starts as null and a refusal
    // promises no string to convert.
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(platform::Utf8(Name), "IP4 CONFIG Network Service Driver");
    }
    // Asked with the row's own language, so the refusal also covers languages for which the driver
    // name was just given.
    EXPECT_STATUS(EFI_UNSUPPORTED,
                  Case.Protocol->GetControllerName(Case.Protocol, Fw.FirmwareImage(), nullptr,
                                                   Case.Language, &Name));
  }
}

}  // namespace
