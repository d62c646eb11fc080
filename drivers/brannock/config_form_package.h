// The iSCSI form's packages as the image carries them: the form set (a main
// form with the initiator name and the port list, and a port form) and its
// English strings, each a package array ready for HiiPackagesAdd.
#pragma once

#include "uefi/hii_ifr.h"
#include "uefi/types.h"

inline constexpr EFI_FORM_ID ISCSI_FORM_MAIN = 1;
inline constexpr EFI_FORM_ID ISCSI_FORM_PORT = 2;

// The labels of the main form between which the port references go.
inline constexpr UINT16 ISCSI_LABEL_PORT_LIST_START = 0x1234;
inline constexpr UINT16 ISCSI_LABEL_PORT_LIST_END = 0xFFFF;

// The port form's title, set to the selected port's at run time.
inline constexpr EFI_STRING_ID ISCSI_STRING_PORT_FORM_TITLE = 7;

extern const UINT8 *const ISCSI_FORMS_PACKAGE;
extern const UINT8 *const ISCSI_STRINGS_PACKAGE;

// The two label opcodes as the main form declares them, so that a splice
// finds them there byte for byte.
// Each is an IFR_EXTENSION_LABEL.
extern const UINT8 *const ISCSI_LABEL_PORT_LIST_START_OPCODE;
extern const UINT8 *const ISCSI_LABEL_PORT_LIST_END_OPCODE;
