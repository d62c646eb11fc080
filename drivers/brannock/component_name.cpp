#include "drivers/brannock/component_name.h"

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/driver_id.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/primitives.h"
#include "support/print.h"
#include "uefi/protocol/tcp4.h"

static constinit CHAR8 DriverNameLanguages[] = "eng;en";
static constinit CHAR16 DriverName[] = u"iSCSI Driver";
static constinit const LANGUAGE_NAME_ENTRY DriverNameTable[] = {
    {DriverNameLanguages, DriverName},
    {nullptr, nullptr},
};

// The name of the controller last asked for, "eng" and "en" entries with the
// same text. Callers keep the pointer they were given, so only a name for
// another controller replaces it.
static constinit LANGUAGE_NAME_ENTRY *ControllerNameTable = nullptr;

// Bytes of the formatted controller name, terminator included: room for the
// longest MAC text (32 address bytes and a VLAN) with the words around it.
static constexpr UINTN CONTROLLER_NAME_SIZE = 300;
static_assert(CONTROLLER_NAME_SIZE / sizeof(CHAR16) >
              sizeof("iSCSI IPv4 (MacString=)") + MacTextLength(sizeof(EFI_MAC_ADDRESS)));

static BOOLEAN IsIso639(const EFI_COMPONENT_NAME2_PROTOCOL *This) {
  return This == &gIscsiComponentName;
}

// Makes ControllerNameTable name Controller. On failure the table in place is
// kept: a caller may still hold a name from it.
[[nodiscard]] static EFI_STATUS ControllerNameTableBuild(EFI_HANDLE Controller) {
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  EFI_STATUS Status = NetMacAddressOf(Controller, &Mac, &MacSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 MacText[MacTextLength(sizeof(EFI_MAC_ADDRESS))];
  MacToText(Mac.Addr, MacSize, NetVlanIdOf(Controller), MacText);
  CHAR16 Name[CONTROLLER_NAME_SIZE / sizeof(CHAR16)];
  Ucs2Format(Name, sizeof(Name), u"iSCSI IPv4 (MacString=%s)", MacText);

  if (ControllerNameTable != nullptr &&
      Ucs2CompareN(ControllerNameTable[0].Name, Name, CONTROLLER_NAME_SIZE / sizeof(CHAR16)) == 0) {
    return EFI_SUCCESS;
  }
  LANGUAGE_NAME_ENTRY *Table = nullptr;
  Status = LanguageNameAdd("eng", gIscsiComponentName.SupportedLanguages, &Table, Name, TRUE);
  if (!EFI_ERROR(Status)) {
    Status = LanguageNameAdd("en", gIscsiComponentName2.SupportedLanguages, &Table, Name, FALSE);
  }
  if (EFI_ERROR(Status)) {
    LanguageNameTableFree(Table);
    return Status;
  }
  LanguageNameTableFree(ControllerNameTable);
  ControllerNameTable = Table;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                       CHAR16 **Name) {
  return LanguageNameLookup(Language, This->SupportedLanguages, DriverNameTable, Name,
                            IsIso639(This));
}

static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                           EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                           const CHAR8 *Language, CHAR16 **Name) {
  if (ControllerHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_HANDLE Nic = NetControllerOfChild(ControllerHandle, &EFI_TCP4_PROTOCOL_GUID);
  if (Nic == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID *Identifier = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Nic, &ISCSI_DRIVER_ID_GUID, &Identifier, nullptr, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Without a child the name is the controller's own, built afresh: the
  // table kept from an earlier question may name another controller. The
  // pass-thru child carries the name of the controller its context was made
  // for.
  EFI_HANDLE Controller = Nic;
  if (ChildHandle != nullptr) {
    Status = ChildHandleTest(ControllerHandle, ChildHandle, &EFI_TCP4_PROTOCOL_GUID);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = PassThruChildController(ChildHandle, &Controller);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Status = ControllerNameTableBuild(Controller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return LanguageNameLookup(Language, This->SupportedLanguages, ControllerNameTable, Name,
                            IsIso639(This));
}

VOID ControllerNameTableRelease() {
  LanguageNameTableFree(ControllerNameTable);
  ControllerNameTable = nullptr;
}

constinit EFI_COMPONENT_NAME_PROTOCOL gIscsiComponentName = {
    {GetDriverName, GetControllerName, "eng"}};
constinit EFI_COMPONENT_NAME2_PROTOCOL gIscsiComponentName2 = {GetDriverName, GetControllerName,
                                                               "en"};
