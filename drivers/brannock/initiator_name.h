// The initiator's iSCSI name: one system-wide value in the variable "I_NAME",
// read and changed by everyone (the form, the login, other components) only
// through the initiator name protocol that the driver installs on its image
// handle.
#pragma once

#include "uefi/protocol/iscsi_initiator_name.h"
#include "uefi/types.h"

// Vendor EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, non-volatile and boot-service
// access; a NUL-terminated, lower-cased "iqn." name of at most ISCSI_NAME_SIZE
// bytes with its terminator.
inline constexpr CHAR16 ISCSI_INITIATOR_NAME_VARIABLE[] = u"I_NAME";

// The service instance, for InstallProtocolInterface at entry.
//
// Get: the stored name and its size (terminator included); the variable
// service's status as it comes (EFI_BUFFER_TOO_SMALL with the size needed,
// EFI_NOT_FOUND when no name was ever set).
//
// Set: *BufferSize counts the terminator. The name is lower-cased and checked
// in a copy, so the caller's buffer is never written. EFI_INVALID_PARAMETER for
// a size of 0, a size above ISCSI_NAME_SIZE (*BufferSize then becomes
// ISCSI_NAME_SIZE) or a last byte that is not the terminator;
// EFI_PROTOCOL_ERROR for a name that is not a valid "iqn." name. Nothing is
// stored on failure.
extern EFI_ISCSI_INITIATOR_NAME_PROTOCOL gIscsiInitiatorName;
