// The TFTP row of the loader table: a file named by a MAC node, an IPv4 node and
// a file-path node, downloaded through the controller's DHCP4 and MTFTP4
// services with its progress on the console.
#pragma once

#include "uefi/device_path.h"
#include "uefi/protocol/mtftp4.h"
#include "uefi/uefi.h"

// One download's progress display.
struct TFTP_PROGRESS_CONTEXT {
  UINT64 ExpectedSize;   // announced through "tsize", 0 when none was
  UINT64 ReceivedBytes;  // data bytes of the current attempt
  UINT64 ReportedBytes;  // ReceivedBytes when the display last changed
};

// The largest buffer the download uses, and the step it grows by.
inline constexpr UINT64 TftpMaxBufferSize = 0x1000000;
inline constexpr UINT64 TftpBufferStep = 0x800000;

// The nodes a TFTP path names beyond the controller.
struct TFTP_PATH_NODES {
  const IPv4_DEVICE_PATH *Ipv4;
  const EFI_DEVICE_PATH_PROTOCOL *File;  // the file-path node behind the IPv4 node
  UINTN NameLength;                      // characters of the file name
};

// Checks the remaining path of a TFTP load: an IPv4 node at least as long as its
// record, then a file-path node (found by the IPv4 node's own length) whose
// name is terminated inside the node, not empty, and ASCII only (the name goes
// to the server as bytes: a character outside ASCII could turn into '/' or
// '\'). EFI_UNSUPPORTED when the nodes are not of those kinds (an IPv6 node
// included), EFI_INVALID_PARAMETER when they are but do not pass.
[[nodiscard]] EFI_STATUS TftpPathNodesOf(const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                         TFTP_PATH_NODES *Nodes);

// The row's two members (the loader table's `TftpLoader`).
BOOLEAN TftpLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                          EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                          UINTN *ImageSize);

// The read token's CheckPacket: draws the progress of the data packets; always
// EFI_SUCCESS, so it never stops a transfer.
EFI_STATUS EFIAPI TftpProgressCheck(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                    UINT16 PacketLen, EFI_MTFTP4_PACKET *Packet);
