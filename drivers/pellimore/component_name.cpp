// The driver's names: one driver name, no controller names.
#include "drivers/pellimore/driver.h"
#include "support/driver_model.h"

static constinit CHAR8 DriverNameLanguages[] = "eng;en";
static constinit CHAR16 DriverName[] = u"VLAN Configuration Driver";
static constinit const LANGUAGE_NAME_ENTRY DriverNameTable[] = {
    {DriverNameLanguages, DriverName},
    {nullptr, nullptr},
};

static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                       CHAR16 **Name) {
  return LanguageNameLookup(Language, This->SupportedLanguages, DriverNameTable, Name,
                            This == &gVlanConfigComponentName);
}

static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                           EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                           const CHAR8 *Language, CHAR16 **Name) {
  return EFI_UNSUPPORTED;
}

constinit EFI_COMPONENT_NAME_PROTOCOL gVlanConfigComponentName = {
    {GetDriverName, GetControllerName, "eng"}};
constinit EFI_COMPONENT_NAME2_PROTOCOL gVlanConfigComponentName2 = {GetDriverName,
                                                                    GetControllerName, "en"};
