// Driver-model and language helpers: installing a driver binding with its
// component-name protocols and taking every binding of an image down again,
// testing whether a handle is a child of a controller, tables of display names
// by language, choosing the best language from a supported list, and reading a
// variable of any size into new memory.
#pragma once

#include "uefi/uefi.h"

// ---------------------------------------------------------------------------
// Build-time switches
// ---------------------------------------------------------------------------
// Each image that installs driver bindings defines both, next to its
// gImageFrame (this header must be included there so that the constants get
// external linkage):
//
//   constinit const UINT8 NameProtocolOff = 1;   // no EFI_COMPONENT_NAME_PROTOCOL
//   constinit const UINT8 Name2ProtocolOff = 1;  // no EFI_COMPONENT_NAME2_PROTOCOL
//
// An image that links DriverBindingInstall without defining them fails to link.
extern const UINT8 NameProtocolOff;
extern const UINT8 Name2ProtocolOff;

// ---------------------------------------------------------------------------
// Driver bindings
// ---------------------------------------------------------------------------

// Fills the binding's ImageHandle and DriverBindingHandle and installs, in one
// call, the binding and those name protocols that are given and not switched
// off. A null BindingHandle installs on a new handle, which the binding then
// records. The result is that of InstallMultipleProtocolInterfaces.
[[nodiscard]] EFI_STATUS DriverBindingInstall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                              EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                              EFI_HANDLE BindingHandle,
                                              EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                              EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2);

// EFI_SUCCESS when ChildHandle has the Protocol of ControllerHandle open
// BY_CHILD_CONTROLLER, else EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS ChildHandleTest(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                         const EFI_GUID *Protocol);

// The unload routine of a driver-model image: every binding of ImageHandle is
// disconnected from every controller and uninstalled with its name protocols.
// A controller that refuses to let go ends the unload with its status, so that
// the image stays loaded while its code is still in use.
EFI_STATUS EFIAPI UnloadAllBindings(EFI_HANDLE ImageHandle);

// ---------------------------------------------------------------------------
// Names by language
// ---------------------------------------------------------------------------
// Language: one or more codes separated by ";" ("eng;en"). A table ends with an
// entry whose Language is null.
struct LANGUAGE_NAME_ENTRY {
  CHAR8 *Language;
  CHAR16 *Name;
};

// Iso639Language: TRUE for packed three-letter ISO 639-2 codes ("engfra", the
// component name protocol), FALSE for ";"-separated RFC 4646 tags ("en;fr", the
// component name 2 protocol).
//
// The name whose code begins Language. EFI_INVALID_PARAMETER for a null
// Language or Name, EFI_UNSUPPORTED when SupportedLanguages or Table is null,
// the language is not supported or no entry has it.
[[nodiscard]] EFI_STATUS LanguageNameLookup(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                            const LANGUAGE_NAME_ENTRY *Table, CHAR16 **Name,
                                            BOOLEAN Iso639Language);

// Adds a pool copy of Language and Name to *Table (a null *Table starts one).
// EFI_ALREADY_STARTED when the table already has a name for the language,
// EFI_OUT_OF_RESOURCES with the old table left in place.
[[nodiscard]] EFI_STATUS LanguageNameAdd(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                         LANGUAGE_NAME_ENTRY **Table, const CHAR16 *Name,
                                         BOOLEAN Iso639Language);

// Frees a table built by LanguageNameAdd; null is ignored. Always EFI_SUCCESS.
EFI_STATUS LanguageNameTableFree(LANGUAGE_NAME_ENTRY *Table);

// A driver known by one name, in English ("eng" and "en"), whose controllers
// have no names of their own (EFI_UNSUPPORTED): its two name protocols, each
// with the name behind it. The firmware sees only the protocol part.
struct SINGLE_NAME_COMPONENT_NAME : EFI_COMPONENT_NAME_PROTOCOL {
  CHAR16 *DriverName;
};
struct SINGLE_NAME_COMPONENT_NAME2 : EFI_COMPONENT_NAME2_PROTOCOL {
  CHAR16 *DriverName;
};

EFI_STATUS EFIAPI SingleNameGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                          CHAR16 **Name);
EFI_STATUS EFIAPI SingleNameGetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                           const CHAR8 *Language, CHAR16 **Name);
EFI_STATUS EFIAPI NoControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                   EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **Name);

// For constinit definitions of a driver's two name protocols.
constexpr SINGLE_NAME_COMPONENT_NAME SingleNameComponentName(CHAR16 *DriverName) {
  return {{{SingleNameGetDriverName, NoControllerName, "eng"}}, DriverName};
}
constexpr SINGLE_NAME_COMPONENT_NAME2 SingleNameComponentName2(CHAR16 *DriverName) {
  return {{SingleNameGetDriverName2, NoControllerName, "en"}, DriverName};
}

// The supported language that best serves the first usable candidate, as a new
// pool string; the candidates follow Iso639Language and end with a null
// pointer (the flag is a UINTN: a narrower type cannot come before "...").
// RFC 4646 candidates are shortened at their last "-" until one
// matches ("fr-CA" finds "fr-FR"). Null when none matches or memory runs out.
CHAR8 *BestLanguage(const CHAR8 *SupportedLanguages, UINTN Iso639Language, ...);

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

// Reads the whole variable into a new pool buffer. On failure *Buffer is null
// and *Size (when asked for) is 0; an absent variable gives EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS VariableReadAlloc(const CHAR16 *Name, const EFI_GUID *VendorGuid,
                                           VOID **Buffer, UINTN *Size);
// The same for a variable of EFI_GLOBAL_VARIABLE.
[[nodiscard]] EFI_STATUS GlobalVariableReadAlloc(const CHAR16 *Name, VOID **Buffer, UINTN *Size);
