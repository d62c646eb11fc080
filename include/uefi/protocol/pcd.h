// The platform configuration database protocols of the PI specification: values
// addressed by token-space GUID and token number, and their type, size and name.
#pragma once

#include "uefi/types.h"

// Lays out two firmware tables in memory so that callers can read, write and watch platform
// settings through function pointers. None of the functions takes a This pointer: after locating a
// table, the caller passes the GUID and token number that pick a value. The value getters return
// the value itself and leave no room for an error code, while the value setters report a status.
// Walking the token spaces, then the tokens of each, finds what exists, and the second table
// describes a token found that way.
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
inline constexpr EFI_GUID EFI_GET_PCD_INFO_PROTOCOL_GUID = {
    0xFD0F4478, 0x0EFD, 0x461D, {0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E}};

// Called before a watched value is written, with the data about to be stored.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                VOID *TokenData, UINTN TokenDataSize);

// Chooses the SKU whose values later reads see, for settings that differ between SKUs. It returns
// nothing, so success cannot be told from the call itself; GetSku in the second table reads the
// current id.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The width must match the type the token was declared with. A result of 0 may be a stored 0, as
// no error comes back beside it.
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET_64)(const EFI_GUID *Guid, UINTN TokenNumber);
// Gives an address without a length, so pair it with GetSize for the byte count. Assume no
// alignment for the pointer.
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_8)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                   UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_16)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                    UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_32)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                    UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_64)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                    UINT64 Value);
// SizeOfValue: in, the bytes offered; out, the size taken (the maximum when too large).
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         UINTN *SizeOfValue, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         BOOLEAN Value);
// CancelCallback takes the same three arguments, so keep them to undo the registration, above all
// before the image holding the function is unloaded.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(
    const EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(
    const EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// *TokenNumber 0 starts the walk; 0 comes back with EFI_NOT_FOUND at its end.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid,
                                                            UINTN *TokenNumber);
// *Guid null starts the walk; null comes back with EFI_NOT_FOUND at its end.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

struct EFI_PCD_PROTOCOL {
  // A static member takes no room in the object, so SetSku stays at offset 0 while code can get
  // the GUID from the type alone.
  static constexpr const EFI_GUID &GUID = EFI_PCD_PROTOCOL_GUID;
  EFI_PCD_PROTOCOL_SET_SKU SetSku;
  EFI_PCD_PROTOCOL_GET_8 Get8;
  EFI_PCD_PROTOCOL_GET_16 Get16;
  EFI_PCD_PROTOCOL_GET_32 Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;
  EFI_PCD_PROTOCOL_SET_8 Set8;
  EFI_PCD_PROTOCOL_SET_16 Set16;
  EFI_PCD_PROTOCOL_SET_32 Set32;
  EFI_PCD_PROTOCOL_SET_64 Set64;
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
// The size alone would not notice two members swapped, so slots are pinned too: SetPtr is slot 12,
// at 12 * 8 = 96. A shifted slot would make callers jump to the wrong function.
static_assert(offsetof(EFI_PCD_PROTOCOL, Get8) == 8 && offsetof(EFI_PCD_PROTOCOL, GetPtr) == 40 &&
              offsetof(EFI_PCD_PROTOCOL, GetSize) == 56 && offsetof(EFI_PCD_PROTOCOL, Set8) == 64 &&
              offsetof(EFI_PCD_PROTOCOL, SetPtr) == 96 &&
              offsetof(EFI_PCD_PROTOCOL, CallbackOnSet) == 112 &&
              offsetof(EFI_PCD_PROTOCOL, GetNextToken) == 128 &&
              offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 136);

// ---------------------------------------------------------------------------
// Type, size and name of a value
// ---------------------------------------------------------------------------
enum EFI_PCD_TYPE : UINT32 {
  // Numbered from 0, so BOOL is 4 and PTR is 5; an entry put in the middle would renumber those
  // after it.
  EFI_PCD_TYPE_8,
  EFI_PCD_TYPE_16,
  EFI_PCD_TYPE_32,
  EFI_PCD_TYPE_64,
  EFI_PCD_TYPE_BOOL,
  EFI_PCD_TYPE_PTR
};
static_assert(sizeof(EFI_PCD_TYPE) == 4);

struct EFI_PCD_INFO {
  // Four bytes wide and followed by four of padding, which puts the 8-byte PcdSize at offset 8.
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  CHAR8 *PcdName;  // pool-allocated "TokenSpace.Token", freed by the caller; null if none
};
static_assert(sizeof(EFI_PCD_INFO) == 24);
static_assert(offsetof(EFI_PCD_INFO, PcdSize) == 8 && offsetof(EFI_PCD_INFO, PcdName) == 16);

typedef EFI_STATUS(EFIAPI *EFI_GET_PCD_INFO_PROTOCOL_GET_INFO)(const EFI_GUID *Guid,
                                                               UINTN TokenNumber,
                                                               EFI_PCD_INFO *PcdInfo);
typedef UINTN(EFIAPI *EFI_GET_PCD_INFO_PROTOCOL_GET_SKU)(VOID);

struct EFI_GET_PCD_INFO_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_GET_PCD_INFO_PROTOCOL_GUID;
  EFI_GET_PCD_INFO_PROTOCOL_GET_INFO GetInfo;
  EFI_GET_PCD_INFO_PROTOCOL_GET_SKU GetSku;
};
static_assert(sizeof(EFI_GET_PCD_INFO_PROTOCOL) == 16);
static_assert(offsetof(EFI_GET_PCD_INFO_PROTOCOL, GetSku) == 8);
