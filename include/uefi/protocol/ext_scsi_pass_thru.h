// The extended SCSI pass-thru protocol (UEFI specification, "Extended SCSI
// Pass Thru Protocol"): SCSI request packets sent to the targets and logical
// units of one SCSI channel.
#pragma once

#include "uefi/device_path.h"
#include "uefi/types.h"

inline constexpr EFI_GUID EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID = {
    0x143B7632, 0xB81B, 0x4CB7, {0xAB, 0xD3, 0xB6, 0x25, 0xA5, 0xB9, 0xBF, 0xFE}};

// Bytes of a target ID.
inline constexpr UINTN TARGET_MAX_BYTES = 0x10;

// Mode Attributes.
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;

struct EFI_EXT_SCSI_PASS_THRU_MODE {
  UINT32 AdapterId;  // the channel's own target ID
  UINT32 Attributes;
  UINT32 IoAlign;  // 0 or 1: any alignment; otherwise buffers must be aligned to it
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_MODE) == 12);
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_MODE, Attributes) == 4 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_MODE, IoAlign) == 8);

// Request packet DataDirection.
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_READ = 0;
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_WRITE = 1;
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL = 2;

// Request packet HostAdapterStatus.
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK = 0x00;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND = 0x09;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT = 0x0B;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_MESSAGE_REJECT = 0x0D;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_BUS_RESET = 0x0E;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_PARITY_ERROR = 0x0F;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_REQUEST_SENSE_FAILED = 0x10;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_SELECTION_TIMEOUT = 0x11;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_DATA_OVERRUN_UNDERRUN = 0x12;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_BUS_FREE = 0x13;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_PHASE_ERROR = 0x14;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER = 0x7F;

// Request packet TargetStatus: the SCSI status byte.
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_GOOD = 0x00;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION = 0x02;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_CONDITION_MET = 0x04;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_BUSY = 0x08;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_INTERMEDIATE = 0x10;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_INTERMEDIATE_CONDITION_MET = 0x14;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_RESERVATION_CONFLICT = 0x18;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_TASK_SET_FULL = 0x28;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_ACA_ACTIVE = 0x30;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_TASK_ABORTED = 0x40;

struct EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET {
  UINT64 Timeout;  // 100 ns units; 0: wait indefinitely
  VOID *InDataBuffer;
  VOID *OutDataBuffer;
  VOID *SenseData;
  VOID *Cdb;
  // Sizes of the buffers on input, bytes transferred on output.
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;  // EFI_EXT_SCSI_DATA_DIRECTION_...
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  // Size of SenseData on input, bytes of sense data written on output.
  UINT8 SenseDataLength;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET) == 56);
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, InDataBuffer) == 8 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, OutDataBuffer) == 16 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, SenseData) == 24 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, Cdb) == 32 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, InTransferLength) == 40 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, OutTransferLength) == 44 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, CdbLength) == 48 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, DataDirection) == 49 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, HostAdapterStatus) == 50 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, TargetStatus) == 51 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, SenseDataLength) == 52);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL;

// Sends Packet to the logical unit Lun of Target (TARGET_MAX_BYTES bytes).
// With Event null, or without non-blocking support, the call blocks until the
// packet has completed; otherwise Event is signalled when it has.
typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_PASSTHRU)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_EVENT Event);

// Walks the targets and logical units present: *Target all 0xFF starts the walk;
// EFI_NOT_FOUND after the last one.
typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target, UINT64 *Lun);

// A new device path node for the device at Target and Lun; the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
    EFI_DEVICE_PATH_PROTOCOL **DevicePath);

// The target and logical unit that a device path node names.
typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT8 **Target,
    UINT64 *Lun);

typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This);

typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun);

// Walks the targets present, as GetNextTargetLun does without the units.
typedef EFI_STATUS(EFIAPI *EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET)(
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
  EFI_EXT_SCSI_PASS_THRU_MODE *Mode;
  EFI_EXT_SCSI_PASS_THRU_PASSTHRU PassThru;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN GetNextTargetLun;
  EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN GetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL ResetChannel;
  EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN ResetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET GetNextTarget;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL) == 64);
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, PassThru) == 8 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, GetNextTargetLun) == 16 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, BuildDevicePath) == 24 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, GetTargetLun) == 32 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, ResetChannel) == 40 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, ResetTargetLun) == 48 &&
              offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, GetNextTarget) == 56);
