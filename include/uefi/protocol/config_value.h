// This system's own configuration value protocols: the PI configuration database
// operations plus forms that address local tokens by system token number alone.
#pragma once

#include "uefi/protocol/pcd.h"

// Declares two tables of function pointers, one to read, set, watch and walk configuration values
// and one to describe them, each found by its own GUID. Most operations come in pairs: a local
// form that takes just the token number, and a token space form with the PI signature, which also
// takes a GUID. Callers reach the functions by their position in the table, so provider and
// callers must be built with the same member order.
inline constexpr EFI_GUID CONFIG_VALUE_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
inline constexpr EFI_GUID CONFIG_VALUE_INFO_PROTOCOL_GUID = {
    0x5BE40F57, 0xFA68, 0x4610, {0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65}};

// None of these take a This pointer, so a provider cannot tell from the call which table was used.
// The getters return the bare value with no status, which leaves no separate way to report a bad
// token number.
typedef UINT8(EFIAPI *CONFIG_VALUE_GET_8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *CONFIG_VALUE_GET_16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *CONFIG_VALUE_GET_32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *CONFIG_VALUE_GET_64)(UINTN TokenNumber);
// The returned address carries no length; GetTokenSize is the call that yields a size for a token.
typedef VOID *(EFIAPI *CONFIG_VALUE_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *CONFIG_VALUE_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *CONFIG_VALUE_GET_SIZE)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_SET_8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_SET_16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_SET_32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_SET_64)(UINTN TokenNumber, UINT64 Value);
// The size goes by pointer, unlike the values of the other setters, so the callee can write a size
// back to the caller.
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                     VOID *Buffer);
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

// The GetSpaceToken and SetSpaceToken members, the callbacks and the walks have the
// shapes of the PI protocol's members.
struct CONFIG_VALUE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = CONFIG_VALUE_PROTOCOL_GUID;
  EFI_PCD_PROTOCOL_SET_SKU SetSku;

  CONFIG_VALUE_GET_8 GetToken8;
  CONFIG_VALUE_GET_16 GetToken16;
  CONFIG_VALUE_GET_32 GetToken32;
  CONFIG_VALUE_GET_64 GetToken64;
  CONFIG_VALUE_GET_POINTER GetTokenPtr;
  CONFIG_VALUE_GET_BOOLEAN GetTokenBool;
  CONFIG_VALUE_GET_SIZE GetTokenSize;

  // Same order as the seven local getters, so each one sits 56 bytes after its local twin:
  // GetToken8 at 8, GetSpaceToken8 at 64.
  EFI_PCD_PROTOCOL_GET_8 GetSpaceToken8;
  EFI_PCD_PROTOCOL_GET_16 GetSpaceToken16;
  EFI_PCD_PROTOCOL_GET_32 GetSpaceToken32;
  EFI_PCD_PROTOCOL_GET_64 GetSpaceToken64;
  EFI_PCD_PROTOCOL_GET_POINTER GetSpaceTokenPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetSpaceTokenBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSpaceTokenSize;

  // Six setters against seven getters, because a size can be read but has no setter; the space
  // forms therefore follow their local twins by 48 bytes.
  CONFIG_VALUE_SET_8 SetToken8;
  CONFIG_VALUE_SET_16 SetToken16;
  CONFIG_VALUE_SET_32 SetToken32;
  CONFIG_VALUE_SET_64 SetToken64;
  CONFIG_VALUE_SET_POINTER SetTokenPtr;
  CONFIG_VALUE_SET_BOOLEAN SetTokenBool;

  EFI_PCD_PROTOCOL_SET_8 SetSpaceToken8;
  EFI_PCD_PROTOCOL_SET_16 SetSpaceToken16;
  EFI_PCD_PROTOCOL_SET_32 SetSpaceToken32;
  EFI_PCD_PROTOCOL_SET_64 SetSpaceToken64;
  EFI_PCD_PROTOCOL_SET_POINTER SetSpaceTokenPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetSpaceTokenBool;

  // These four have no local form; they exist only with the PI signatures, GUID parameter
  // included.
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
// One SKU call, 7 + 7 getters, 6 + 6 setters and the last 4 make 31 pointers of 8 bytes. The
// offsets below pin where each group starts and ends, so a member added or removed inside a group
// stops the build.
static_assert(sizeof(CONFIG_VALUE_PROTOCOL) == 31 * 8);
static_assert(offsetof(CONFIG_VALUE_PROTOCOL, GetToken8) == 8 &&
              offsetof(CONFIG_VALUE_PROTOCOL, GetTokenPtr) == 40 &&
              offsetof(CONFIG_VALUE_PROTOCOL, GetTokenSize) == 56 &&
              offsetof(CONFIG_VALUE_PROTOCOL, GetSpaceToken8) == 64 &&
              offsetof(CONFIG_VALUE_PROTOCOL, GetSpaceTokenSize) == 112 &&
              offsetof(CONFIG_VALUE_PROTOCOL, SetToken8) == 120 &&
              offsetof(CONFIG_VALUE_PROTOCOL, SetTokenBool) == 160 &&
              offsetof(CONFIG_VALUE_PROTOCOL, SetSpaceToken8) == 168 &&
              offsetof(CONFIG_VALUE_PROTOCOL, SetSpaceTokenBool) == 208 &&
              offsetof(CONFIG_VALUE_PROTOCOL, CallbackOnSet) == 216 &&
              offsetof(CONFIG_VALUE_PROTOCOL, CancelCallback) == 224 &&
              offsetof(CONFIG_VALUE_PROTOCOL, GetNextToken) == 232 &&
              offsetof(CONFIG_VALUE_PROTOCOL, GetNextTokenSpace) == 240);

// Unlike the value getters, this returns a status and delivers its result through PcdInfo.
typedef EFI_STATUS(EFIAPI *CONFIG_VALUE_INFO_GET_TOKEN_INFO)(UINTN TokenNumber,
                                                             EFI_PCD_INFO *PcdInfo);

struct CONFIG_VALUE_INFO_PROTOCOL {
  static constexpr const EFI_GUID &GUID = CONFIG_VALUE_INFO_PROTOCOL_GUID;
  CONFIG_VALUE_INFO_GET_TOKEN_INFO GetTokenInfo;
  EFI_GET_PCD_INFO_PROTOCOL_GET_INFO GetSpaceTokenInfo;
  EFI_GET_PCD_INFO_PROTOCOL_GET_SKU GetSku;
};
static_assert(sizeof(CONFIG_VALUE_INFO_PROTOCOL) == 24);
static_assert(offsetof(CONFIG_VALUE_INFO_PROTOCOL, GetSpaceTokenInfo) == 8 &&
              offsetof(CONFIG_VALUE_INFO_PROTOCOL, GetSku) == 16);
