// Loading a file from a device that is not a file system (a network boot
// server, say): the load file protocol, and the PXE base code behind it.
#pragma once

#include "uefi/device_path.h"

inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = {
    0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
    0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct EFI_LOAD_FILE_PROTOCOL;
// A null Buffer (or one too small) asks for the size: EFI_BUFFER_TOO_SMALL with
// *BufferSize set.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This,
                                          EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                          UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_LOAD_FILE_PROTOCOL_GUID;
  EFI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

inline constexpr UINT64 EFI_PXE_BASE_CODE_PROTOCOL_REVISION = 0x00010000;

struct EFI_PXE_BASE_CODE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_START)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                    BOOLEAN UseIpv6);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_STOP)(EFI_PXE_BASE_CODE_PROTOCOL *This);
// The members after Stop are laid out as the protocol defines them; nothing in
// this system calls them, so they carry no parameter list here.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UNUSED_MEMBER)(EFI_PXE_BASE_CODE_PROTOCOL *This);

struct EFI_PXE_BASE_CODE_MODE;

struct EFI_PXE_BASE_CODE_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_PXE_BASE_CODE_PROTOCOL_GUID;
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER Dhcp;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER Discover;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER Mtftp;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER UdpWrite;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER UdpRead;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER SetIpFilter;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER Arp;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER SetParameters;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER SetStationIp;
  EFI_PXE_BASE_CODE_UNUSED_MEMBER SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 112);
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Stop) == 16 &&
              offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 104);
