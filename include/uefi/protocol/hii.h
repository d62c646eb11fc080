// HII protocol identities and the function tables of the HII database, string
// and configuration routing protocols. The font and image protocols stay
// opaque until an image needs their members.
#pragma once

#include "uefi/device_path.h"
#include "uefi/hii_ifr.h"
#include "uefi/hii_package.h"
#include "uefi/types.h"

// Fixes the binary shape in which firmware services for setup forms are found and called. A caller
// looks up a protocol by its GUID, receives a pointer to a table of function pointers, and passes
// that same pointer back as This on each call. Package lists enter through NewPackageList, whose
// handle then selects the list in later database and string calls. Configuration routing takes
// text instead of handles, and converts between that text and a driver's raw storage block.
// Callers and providers may be built separately, so member order, sizes and the calling convention
// must not change.
inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};
inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
// This GUID and the image one serve for looking up or comparing a protocol; the matching structs
// below declare no functions to call.
inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

// ---------------------------------------------------------------------------
// HII database
// ---------------------------------------------------------------------------
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
// The four values are separate bits, so a combination can be taken apart again: NEW_PACK |
// ADD_PACK is 0x1 | 0x8 = 0x9. A further value would have to take an unused bit such as 0x10, not
// the next integer.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x00000001;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x00000002;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x00000004;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x00000008;

// Keyboard layouts are passed through by the database; their records are not
// read by any image of this system.
struct EFI_HII_KEYBOARD_LAYOUT;

// The database calls this back for a matching package, so an implementation needs exactly this
// signature and EFIAPI. PackageGuid carries a value only for GUID-type packages. Package is const:
// a callback may read it but has to go through the database to change it.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package,
                                                    EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Declared ahead of its body because the function types take a pointer to the very struct that
// later holds them.
struct EFI_HII_DATABASE_PROTOCOL;
// Handle is the output and the list's identity from here on. Keep it, since updating, removing and
// reading strings all ask for it. DriverHandle ties the list to a driver and is what
// GetPackageListHandle later returns.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(
    const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
    EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
// This ends the life of the handle, so drop any stored copy afterwards.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                         EFI_HII_HANDLE Handle);
// Handle is passed by value, so an update cannot hand out a new one: the list keeps its identity
// and handles stored elsewhere go on working.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(
    const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
    const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                        UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid,
                                                        UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
// A null handle exports every package list, one after the other.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                                          EFI_HII_PACKAGE_LIST_HEADER *Buffer);
// NotifyHandle receives the registration's own handle, which is not a package list handle. Store
// it, because it is the only argument by which UnregisterPackageNotify can find the registration.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(
    const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid,
    EFI_HII_DATABASE_NOTIFY PackageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
    EFI_HANDLE *NotifyHandle);
// A driver must call this before its image is unloaded; otherwise the database would still hold a
// pointer to a callback that is no longer in memory.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(
    const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotificationHandle);
// KeyGuidBufferLength is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength,
                                                          EFI_GUID *KeyGuidBuffer);
// The length is a UINT16 here, while most sizes in this table are UINTN, so it needs a variable of
// its own type. It also limits a layout to 65535 bytes. As the layout type is incomplete, callers
// can only supply a raw buffer of that length and cannot use sizeof on it.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                        const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                        const EFI_GUID *KeyGuid);
// Goes the opposite way to NewPackageList: from a package list back to the driver handle it was
// registered with.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// GUID is static, so it takes no room in the table, and code that knows just the type can still
// name the identity as T::GUID. Every other member is a slot at a fixed position; inserting or
// reordering one would make callers jump to the wrong function.
struct EFI_HII_DATABASE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_DATABASE_PROTOCOL_GUID;
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven pointers of 8 bytes give 88, so this holds only for 64-bit targets. The size alone would
// not notice two swapped members, which is why the offsets are checked as well.
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, RemovePackageList) == 8 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, UpdatePackageList) == 16 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, ListPackageLists) == 24 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists) == 32 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, RegisterPackageNotify) == 40 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, UnregisterPackageNotify) == 48 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, FindKeyboardLayouts) == 56 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, GetKeyboardLayout) == 64 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, SetKeyboardLayout) == 72 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);

// ---------------------------------------------------------------------------
// HII string
// ---------------------------------------------------------------------------
// Sizes are in bytes; a language list is ASCII, ";"-separated, ending in 0.
struct EFI_HII_STRING_PROTOCOL;
// StringId is an output: the new string's identifier, valid together with PackageList.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                                               const CHAR8 *Language, const CHAR16 *LanguageName,
                                               const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Language comes before PackageList here, the reverse of NewString and SetString. StringSize
// counts bytes, not characters, and includes the terminator: "Boot" needs (4 + 1) * 2 = 10.
// StringFontInfo is a pointer to a pointer because the callee supplies the record.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This,
                                               const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, EFI_STRING String,
                                               UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
// StringId is passed by value, unlike in NewString: this replaces the text of an existing string
// and cannot create one.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               const CHAR8 *Language, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// LanguagesSize is the room on entry and the size needed on return, so a first call can size the
// buffer. "en-US;fr-FR" takes 11 characters plus the terminator, 12 bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                  EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                                  UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                      EFI_HII_HANDLE PackageList,
                                                      const CHAR8 *PrimaryLanguage,
                                                      CHAR8 *SecondaryLanguages,
                                                      UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_STRING_PROTOCOL_GUID;
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 8 &&
              offsetof(EFI_HII_STRING_PROTOCOL, SetString) == 16 &&
              offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24 &&
              offsetof(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages) == 32);

// ---------------------------------------------------------------------------
// HII configuration routing
// ---------------------------------------------------------------------------
// Configuration strings are UCS-2; Progress points into the string passed in,
// at the first character not handled. Results are pool strings the caller frees.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
// Progress - Request gives the index of the character where handling stopped, which helps to
// locate a bad element. Request must therefore stay allocated until Progress has been examined.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_EXTRACT_CONFIG)(
    const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress,
    EFI_STRING *Results);
// There is no request to parse, hence no Progress: the call gathers the configuration of all
// drivers rather than a chosen part.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_EXPORT_CONFIG)(
    const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
// The writing counterpart of ExtractConfig. It produces no string, so on failure Progress is the
// only detail beyond the status.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_ROUTE_CONFIG)(
    const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Configuration,
    const CHAR16 **Progress);
// Block is read only and BlockSize is a plain value, as the output is the string in Config.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_BLOCK_TO_CONFIG)(
    const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigRequest, const UINT8 *Block,
    UINTN BlockSize, EFI_STRING *Config, const CHAR16 **Progress);
// BlockSize is a pointer, unlike in BlockToConfig, because the call also reports through it. Set
// it to the full buffer size again before reusing the variable for another call.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_CONFIG_TO_BLOCK)(
    const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp, UINT8 *Block,
    UINTN *BlockSize, const CHAR16 **Progress);
// Guid, Name and DevicePath narrow the search, and a null one is not compared. AltCfgId is a
// pointer so that null can ask for the current setting while 0 remains usable as an identifier.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                        const CHAR16 *ConfigResp,
                                                        const EFI_GUID *Guid, const CHAR16 *Name,
                                                        const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                        const UINT16 *AltCfgId,
                                                        EFI_STRING *AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
  EFI_HII_ROUTING_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ROUTING_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTING_ROUTE_CONFIG RouteConfig;
  EFI_HII_ROUTING_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_ROUTING_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_ROUTING_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ExportConfig) == 8 &&
              offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, RouteConfig) == 16 &&
              offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24 &&
              offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32 &&
              offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, GetAltConfig) == 40);

// ---------------------------------------------------------------------------
// Font and image (identities only)
// ---------------------------------------------------------------------------
struct EFI_HII_FONT_PROTOCOL {
  // With no non-static members the struct still has sizeof 1 in C++, which says nothing about the
  // real table. Use pointers to it only to hold or pass on the interface.
  static constexpr const EFI_GUID &GUID = EFI_HII_FONT_PROTOCOL_GUID;
};
struct EFI_HII_IMAGE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_IMAGE_PROTOCOL_GUID;
};
