// The random number generator protocol (UEFI specification, "EFI RNG Protocol").
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};

// An algorithm is named by a GUID; a null algorithm asks for the default one.
typedef EFI_GUID EFI_RNG_ALGORITHM;

inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xE43176D7, 0xB6E8, 0x4827, {0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL;

// *RNGAlgorithmListSize is the size in bytes of RNGAlgorithmList on entry and of
// the list on return (EFI_BUFFER_TOO_SMALL when it did not fit).
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// Fills RNGValueLength bytes of RNGValue; EFI_UNSUPPORTED for an algorithm the
// driver lacks, EFI_NOT_READY when no entropy is available yet.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This,
                                            const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_RNG_PROTOCOL_GUID;
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0 && offsetof(EFI_RNG_PROTOCOL, GetRNG) == 8);
