// The name protocols of a driver known by one English name.
#include "support/driver_model.h"

// Both driver-name callbacks step from the protocol pointer to the record around it, then search a
// one-entry table whose codes serve both language formats.
static constinit CHAR8 EnglishLanguages[] = "eng;en";

static EFI_STATUS LookUp(const CHAR8 *Language, const CHAR8 *SupportedLanguages, CHAR16 *DriverName,
                         CHAR16 **Name, BOOLEAN Iso639Language) {
  // Built on each call because DriverName differs per driver; the null Language ends the search.
  const LANGUAGE_NAME_ENTRY Table[] = {
      {EnglishLanguages, DriverName},
      {nullptr, nullptr},
  };
  return LanguageNameLookup(Language, SupportedLanguages, Table, Name, Iso639Language);
}

EFI_STATUS EFIAPI SingleNameGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                          CHAR16 **Name) {
  // Installed only in a SINGLE_NAME_COMPONENT_NAME (see SingleNameComponentName).
  auto *Names = static_cast<SINGLE_NAME_COMPONENT_NAME *>(This);
  return LookUp(Language, Names->SupportedLanguages, Names->DriverName, Name, TRUE);
}

EFI_STATUS EFIAPI SingleNameGetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                           const CHAR8 *Language, CHAR16 **Name) {
  // Valid only while This is the base of a SINGLE_NAME_COMPONENT_NAME2, as
  // SingleNameComponentName2 builds it.
  auto *Names = static_cast<SINGLE_NAME_COMPONENT_NAME2 *>(This);
  // FALSE because this list holds RFC 4646 tags: "en", not the packed "eng".
  return LookUp(Language, Names->SupportedLanguages, Names->DriverName, Name, FALSE);
}

EFI_STATUS EFIAPI NoControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                   EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **Name) {
  // No argument is examined, so *Name stays unwritten.
  return EFI_UNSUPPORTED;
}
