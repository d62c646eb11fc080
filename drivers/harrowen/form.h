// The "IPv4 Network Configuration" form of an interface, and the configuration
// access protocol behind it: the form's varstore and the record's own.
#pragma once

#include "drivers/harrowen/ip4_config.h"

// {09D5B53F-F4B0-4F59-A0B1-7B57D35C0E05}: the form set, and its varstore.
inline constexpr EFI_GUID IP4_CONFIG_FORMSET_GUID = {
    0x09D5B53F, 0xF4B0, 0x4F59, {0xA0, 0xB1, 0x7B, 0x57, 0xD3, 0x5C, 0x0E, 0x05}};

// The name of both varstores in configuration strings.
inline constexpr CHAR16 IP4_VARSTORE_NAME[] = u"EfiNicIp4ConfigVariable";

// The form's varstore (id 1): the answers as the browser edits them.
inline constexpr UINTN IP4_ADDRESS_TEXT_LENGTH = 16;  // units, terminator included
struct IP4_FORM_DATA {
  UINT8 Enabled;
  UINT8 UseDhcp;
  CHAR16 AddressText[IP4_ADDRESS_TEXT_LENGTH];
  CHAR16 MaskText[IP4_ADDRESS_TEXT_LENGTH];
  CHAR16 GatewayText[IP4_ADDRESS_TEXT_LENGTH];
};
static_assert(sizeof(IP4_FORM_DATA) == 98);
static_assert(offsetof(IP4_FORM_DATA, AddressText) == 2 &&
              offsetof(IP4_FORM_DATA, MaskText) == 34 &&
              offsetof(IP4_FORM_DATA, GatewayText) == 66);

// Questions of the form.
inline constexpr EFI_QUESTION_ID IP4_QUESTION_ENABLED = 0x100;
inline constexpr EFI_QUESTION_ID IP4_QUESTION_DHCP = 0x101;
inline constexpr EFI_QUESTION_ID IP4_QUESTION_ADDRESS = 0x102;
inline constexpr EFI_QUESTION_ID IP4_QUESTION_MASK = 0x103;
inline constexpr EFI_QUESTION_ID IP4_QUESTION_GATEWAY = 0x104;
inline constexpr EFI_QUESTION_ID IP4_QUESTION_SAVE = 0x105;

// ---------------------------------------------------------------------------
// Publishing
// ---------------------------------------------------------------------------

// Puts the form of Instance up: a child handle with the form's device path and
// the configuration access protocol, the packages, and the strings that name
// the interface. What was made stays for FormWithdraw also on failure.
EFI_STATUS FormPublish(IP4_CONFIG_PORT *Instance);
// Takes down what FormPublish made; safe on a partly published form. When the
// form's handle cannot go (someone still uses its configuration access), the
// form stays whole and the uninstall's status is returned: the instance must
// then stay too.
[[nodiscard]] EFI_STATUS FormWithdraw(IP4_CONFIG_PORT *Instance);

// ---------------------------------------------------------------------------
// The answers and the record
// ---------------------------------------------------------------------------

// "a.b.c.d" within Length units (a text without a terminator in them is
// invalid). The bytes are stored as they are parsed, also when the text turns
// out invalid. EFI_INVALID_PARAMETER for anything but four numbers up to 255.
[[nodiscard]] EFI_STATUS ParseDottedQuad(const CHAR16 *Text, UINTN Length,
                                         EFI_IPv4_ADDRESS *Address);
// "%d.%d.%d.%d" into IP4_ADDRESS_TEXT_LENGTH units.
VOID FormatDottedQuad(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text);
// The prefix length of a mask in network order; 0 for a mask that is not
// contiguous (and for 0.0.0.0).
UINTN MaskPrefixLength(EFI_IPv4_ADDRESS Mask);

// The answers of Form turned into the interface's record and stored, the
// consumer told. EFI_INVALID_PARAMETER, with the message for the user in
// *Rejection, for answers that do not make an address (only the caller knows
// whether anyone is at the screen to see it); StoreRecord's status otherwise.
[[nodiscard]] EFI_STATUS ApplyFormData(const IP4_FORM_DATA *Form, IP4_CONFIG_PORT *Instance,
                                       const CHAR16 **Rejection);
// The stored record as the form shows it.
VOID FillFormData(IP4_CONFIG_PORT *Instance, IP4_FORM_DATA *Form);
// Shows Text in a pop-up (light grey on blue) and waits for a key.
VOID FormMessage(const CHAR16 *Text);
// A block of the record's varstore (RECORD_BLOCK_SIZE bytes) stored as the
// interface's record; an all-zero address deletes it. EFI_INVALID_PARAMETER
// before anything is copied for a block claiming more routes than it holds or
// an address longer than its field.
[[nodiscard]] EFI_STATUS ApplyRecordBlock(const UINT8 *Block, IP4_CONFIG_PORT *Instance);
