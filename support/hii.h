// HII helpers: package lists and their strings, configuration header strings,
// the form browser's copy of a varstore, IFR opcodes built at run time and
// spliced into a registered form, and a modal pop-up box on the text console.
//
// The HII database, string and configuration routing protocols are the ones the
// image frame recorded at load (gHiiDatabase, gHiiString, gHiiConfigRouting);
// where one is absent the helper fails as its failure result says. Strings
// that come back from the services are outside input: they are kept
// terminated, and a configuration that does not fit a caller's block changes
// nothing in it.
#pragma once

#include "uefi/hii_ifr.h"
#include "uefi/protocol/form_browser2.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/simple_text.h"
#include "uefi/uefi.h"

// ---------------------------------------------------------------------------
// Package lists and strings
// ---------------------------------------------------------------------------

// Registers one package list made of the packages of every package array (a
// 32-bit length that counts itself, then packages) up to the null that ends
// the arguments, followed by the end package. DeviceHandle may be null. Null
// when the arrays hold no package, an array is malformed, memory runs out or
// the database refuses the list.
EFI_HII_HANDLE HiiPackagesAdd(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
// Removes the package list; what the database answers is not reported.
VOID HiiPackagesRemove(EFI_HII_HANDLE Handle);

// Sets Text as string StringId in every language of Languages (";"-separated;
// null: every language of the package list). StringId 0 makes a new string,
// whose id the first language assigns. The string id, or 0 when any language
// failed or there was none.
EFI_STRING_ID HiiStringSet(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR16 *Text,
                           const CHAR8 *Languages);
// The package list's languages as a new ";"-separated ASCII pool string, or null.
CHAR8 *HiiSupportedLanguages(EFI_HII_HANDLE Handle);
// The string in the best available language (Language if given, then the
// platform language, then the package list's first) as a new pool string, or null.
CHAR16 *HiiStringGet(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8 *Language);

// ---------------------------------------------------------------------------
// Configuration strings
// ---------------------------------------------------------------------------

// The form browser, found on first use (it may come after the image) and kept.
extern EFI_FORM_BROWSER2_PROTOCOL *gFormBrowser;

// The header that routing uses where a header is needed but the browser call has none.
inline constexpr CHAR16 CONFIG_PLACEHOLDER_HEADER[] =
    u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// "GUID=<guid>&NAME=<name>&PATH=<device path of DriverHandle>" in lower-case
// hexadecimal, as a new pool string; any of the three may be null (nothing
// after its "="). Null when the handle has no device path or memory runs out.
CHAR16 *ConfigHeaderBuild(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle);
// The request for all BlockSize bytes of a varstore: its header (as
// ConfigHeaderBuild) then "&OFFSET=0&WIDTH=" and the size in 16 hexadecimal
// digits, as a new pool string. Null as ConfigHeaderBuild, or when memory runs out.
CHAR16 *ConfigRequestForBlock(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle,
                              UINTN BlockSize);
// Whether the configuration string's GUID (and, when Name is given, its NAME)
// part equals that of the header for (Guid, Name); digits compare
// case-sensitively. FALSE for a null string.
BOOLEAN ConfigHeaderMatch(const CHAR16 *ConfigString, const EFI_GUID *Guid, const CHAR16 *Name);
// The routing service's response to Request over Block, as a new pool string, or null.
CHAR16 *BlockToConfigResponse(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize);

// Fills Block with the browser's current (unsaved) values of the varstore. On
// FALSE (no browser, no values, or values that do not fit BlockSize) Block is
// unchanged.
BOOLEAN BrowserDataGet(const EFI_GUID *VarStoreGuid, const CHAR16 *VarStoreName, UINTN BlockSize,
                       UINT8 *Block);
// Hands Block to the browser as the varstore's current values: all of it, or
// only what RequestElement ("&OFFSET=...&WIDTH=...") names. TRUE when the
// browser took it.
BOOLEAN BrowserDataSet(const EFI_GUID *VarStoreGuid, const CHAR16 *VarStoreName, UINTN BlockSize,
                       const UINT8 *Block, const CHAR16 *RequestElement);

// ---------------------------------------------------------------------------
// Opcodes built at run time
// ---------------------------------------------------------------------------

struct OPCODE_BUFFER {
  UINT8 *Buffer;     // pool memory
  UINTN BufferSize;  // bytes allocated
  UINTN Position;    // bytes used
};

inline constexpr UINTN OPCODE_BUFFER_INCREMENT = 512;

// A new empty buffer of OPCODE_BUFFER_INCREMENT bytes, or null.
OPCODE_BUFFER *OpCodeBufferCreate();
// Frees the buffer and its record; null is ignored.
VOID OpCodeBufferFree(OPCODE_BUFFER *Buffer);

// Appends OpCodeSize bytes of Template as an opcode of OpCode whose length
// counts ExtensionSize more bytes (left zero for the caller to fill), with the
// scope bit when Scope is not 0. The opcode's place in the buffer, or null when
// the buffer cannot grow or the opcode would be longer than 127 bytes.
UINT8 *OpCodeAppend(OPCODE_BUFFER *Buffer, const VOID *Template, UINT8 OpCode, UINTN OpCodeSize,
                    UINTN ExtensionSize, UINT8 Scope);
// Appends a GUID opcode of TotalSize bytes (18 or more); the bytes of Template
// after its first 18 become the extension (zero without a template).
UINT8 *GuidOpCodeAppend(OPCODE_BUFFER *Buffer, const EFI_GUID *Guid, const VOID *Template,
                        UINTN TotalSize);
// Appends a reference to another form of the same form set, without scope.
UINT8 *GotoOpCodeAppend(OPCODE_BUFFER *Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                        EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId);
// Appends a checkbox question at VarOffset of the varstore, without scope, or
// with Defaults' opcodes in its scope and the End that closes it (hii_checkbox_opcode.cpp).
UINT8 *CheckboxOpCodeAppend(OPCODE_BUFFER *Buffer, EFI_QUESTION_ID QuestionId,
                            EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                            EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 CheckboxFlags,
                            const OPCODE_BUFFER *Defaults);

// In form FormId of the registered form set FormSetGuid (null: any form set),
// replaces what lies between the start label (the first opcode of Start) and
// the end label (the first opcode of End) with the rest of Start; without End,
// inserts the rest of Start after the start label. EFI_NOT_FOUND when no form
// holds the labels (the registered list is then unchanged), EFI_INVALID_PARAMETER
// for a Start or End without a whole first opcode, EFI_VOLUME_CORRUPTED when
// the registered list cannot be walked.
EFI_STATUS FormUpdate(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                      const OPCODE_BUFFER *Start, const OPCODE_BUFFER *End);

// ---------------------------------------------------------------------------
// Pop-up
// ---------------------------------------------------------------------------

// Control characters of display width: the characters after them count one
// column (narrow) or two (wide).
inline constexpr CHAR16 NARROW_CHAR = 0xFFF0;
inline constexpr CHAR16 WIDE_CHAR = 0xFFF1;

// Draws a box with the text lines (up to a null) centred in it, in Attribute,
// in the middle of the console and restores the console's cursor and
// attribute; when Key is given, then waits for a key and returns it. Lines wider
// than the screen end in "..."; lines that do not fit its height are left out.
VOID PopUpMessage(UINTN Attribute, EFI_INPUT_KEY *Key, ...);
