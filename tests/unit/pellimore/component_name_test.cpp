// The driver's names: one name in both name protocols, no controller names.
#include <gtest/gtest.h>

#include <string>

#include "drivers/pellimore/driver.h"
#include "platform/names.h"
#include "tests/unit/support/platform_fixture.h"

// Asks both name protocols for the driver's name in matching and foreign languages, then for a
// controller name. The matching language of each must yield the same text, and the other rows must
// be refused.
const IMAGE_FRAME gImageFrame = {};

namespace {

class ComponentNameTest : public PlatformFixture {};

TEST_F(ComponentNameTest, OneDriverNameInEitherProtocolAndNoControllerNames) {
  struct CASE {
    EFI_COMPONENT_NAME2_PROTOCOL *Protocol;
    const char *Language;
    EFI_STATUS Expected;
  } Cases[] = {
      {&gVlanConfigComponentName, "eng", EFI_SUCCESS},
      {&gVlanConfigComponentName2, "en", EFI_SUCCESS},
      {&gVlanConfigComponentName, "en", EFI_UNSUPPORTED},
      {&gVlanConfigComponentName2, "eng", EFI_UNSUPPORTED},
      {&gVlanConfigComponentName2, "fr", EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    // Reset for each row, so that a name from an earlier row cannot pass for this one's answer.
    CHAR16 *Name = nullptr;
    EXPECT_STATUS(Case.Expected, Case.Protocol->GetDriverName(Case.Protocol, Case.Language, &Name))
        << Case.Language;
    if (Case.Expected == EFI_SUCCESS) {
      EXPECT_EQ(platform::Utf8(Name), "VLAN Configuration Driver") << Case.Language;
    }
  }
  CHAR16 *Name = nullptr;
  EFI_HANDLE Any = Fw.FirmwareImage();
  // The casts give the list a single element type, which the loop needs.
  for (EFI_COMPONENT_NAME2_PROTOCOL *Protocol :
       {static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&gVlanConfigComponentName),
        static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&gVlanConfigComponentName2)}) {
    // Each protocol is asked in the language it lists as supported, so the language cannot be the
    // reason for the refusal.
    EXPECT_STATUS(
        EFI_UNSUPPORTED,
        Protocol->GetControllerName(Protocol, Any, nullptr, Protocol->SupportedLanguages, &Name));
  }
}

}  // namespace
