// The extended SCSI pass-thru protocol of a controller: its session seen as one
// SCSI channel with one target (ID 0) and one logical unit, the configured
// boot LUN. Every call blocks until it has completed.
#pragma once

#include "drivers/brannock/config_data.h"
#include "uefi/device_path.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"
#include "uefi/types.h"

// The channel's mode.
inline constexpr UINT32 ISCSI_PASS_THRU_ADAPTER_ID = 2;
inline constexpr UINT32 ISCSI_PASS_THRU_ATTRIBUTES =
    EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL;
inline constexpr UINT32 ISCSI_PASS_THRU_IO_ALIGN = 4;

// The iSCSI messaging node that names the logical unit below the channel.
#pragma pack(push, 1)
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // MESSAGING_DEVICE_PATH, MSG_ISCSI_DP
  UINT16 NetworkProtocol;           // 0: TCP
  UINT16 LoginOption;
  UINT8 Lun[ISCSI_LUN_SIZE];
  UINT16 TargetPortalGroupTag;
  // The target name follows, ASCII; this driver's nodes end it with a NUL.
};
#pragma pack(pop)
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
static_assert(offsetof(ISCSI_DEVICE_PATH, NetworkProtocol) == 4 &&
              offsetof(ISCSI_DEVICE_PATH, LoginOption) == 6 &&
              offsetof(ISCSI_DEVICE_PATH, Lun) == 8 &&
              offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag) == 16);

inline constexpr UINT16 ISCSI_DEVICE_PATH_PROTOCOL_TCP = 0;
// LoginOption: no digests; authentication none (0x0800), one-way CHAP
// (0x1000) or mutual CHAP (0).
inline constexpr UINT16 ISCSI_LOGIN_OPTION_AUTH_NONE = 0x0800;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_UNI = 0x1000;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_MUTUAL = 0x0000;

// What every controller context copies into its PassThru (Mode is null here):
//
// PassThru: EFI_INVALID_PARAMETER unless Target is target 0, Lun the boot
// LUN, and Packet and its Cdb are given. A command that fails with anything but
// EFI_NOT_READY on a session that has logged in once is run once more after the
// session has been reinstated (EFI_DEVICE_ERROR when that login fails); the
// result of the last run is returned. Event is ignored.
//
// GetNextTargetLun, GetNextTarget: an all-0xFF target starts the walk and gives
// target 0 (and the boot LUN); after target 0, EFI_NOT_FOUND; any other
// target EFI_INVALID_PARAMETER.
//
// BuildDevicePath: one ISCSI_DEVICE_PATH node with the target name and its NUL,
// no end node, in pool memory the caller frees.
//
// GetTargetLun: target 0 and the boot LUN for an iSCSI node that names the
// configured target (the node's own LUN is not looked at); EFI_UNSUPPORTED for
// any other node.
//
// ResetChannel, ResetTargetLun: EFI_UNSUPPORTED.
extern const EFI_EXT_SCSI_PASS_THRU_PROTOCOL gIscsiPassThruTemplate;
