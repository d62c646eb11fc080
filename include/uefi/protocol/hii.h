// HII protocol identities. The protocol tables themselves are opaque until the
// images that call into them need their members.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};
inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

struct EFI_HII_STRING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_STRING_PROTOCOL_GUID;
};
struct EFI_HII_DATABASE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_DATABASE_PROTOCOL_GUID;
};
struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
};
struct EFI_HII_FONT_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_FONT_PROTOCOL_GUID;
};
struct EFI_HII_IMAGE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_HII_IMAGE_PROTOCOL_GUID;
};
