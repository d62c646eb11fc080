// The iSCSI initiator name protocol (UEFI specification, "iSCSI Initiator Name
// Protocol"). Its GUID also names the vendor of the per-port session settings.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID = {
    0x59324945, 0xEC44, 0x4C0D, {0xB1, 0xCD, 0x9D, 0xB1, 0x39, 0xDF, 0x07, 0x0C}};

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL;

// Buffer holds a NUL-terminated ASCII iSCSI name; *BufferSize counts its bytes,
// the terminator included.
typedef EFI_STATUS(EFIAPI *EFI_ISCSI_INITIATOR_NAME_GET)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This,
                                                         UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_ISCSI_INITIATOR_NAME_SET)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This,
                                                         UINTN *BufferSize, VOID *Buffer);

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID;
  EFI_ISCSI_INITIATOR_NAME_GET Get;
  EFI_ISCSI_INITIATOR_NAME_SET Set;
};
static_assert(sizeof(EFI_ISCSI_INITIATOR_NAME_PROTOCOL) == 16);
static_assert(offsetof(EFI_ISCSI_INITIATOR_NAME_PROTOCOL, Set) == 8);
