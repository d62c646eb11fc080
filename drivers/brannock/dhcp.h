// Addresses and, when asked, the target from DHCP: the initiator's address, mask and
// gateway from the lease, the DNS servers and the server identifier from the ack, and the
// target's address, port, LUN and name from an "iscsi:" root path (RFC 4173). Everything
// goes into the session's copy of the settings; nothing is stored.
#pragma once

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/session.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/uefi.h"

// The option codes the initiator asks the server for.
inline constexpr UINT8 DHCP_OPTION_SUBNET_MASK = 1;
inline constexpr UINT8 DHCP_OPTION_ROUTER = 3;
inline constexpr UINT8 DHCP_OPTION_DNS_SERVERS = 6;
inline constexpr UINT8 DHCP_OPTION_ROOT_PATH = 17;
inline constexpr UINT8 DHCP_OPTION_SERVER_ID = 54;
inline constexpr UINT8 DHCP_OPTION_PARAMETER_LIST = 55;

// Runs one DHCP exchange on Controller through a DHCP4 child of its own (Image is the
// agent) and fills the session's settings copy from the lease. EFI_NO_MEDIA when the
// cable is out, EFI_NO_MAPPING when the exchange ended without a lease, otherwise the
// first failing call's status. The child and the lease are gone when it returns.
[[nodiscard]] EFI_STATUS DhcpAcquire(EFI_HANDLE Image, EFI_HANDLE Controller,
                                     ISCSI_SESSION_CONTEXT *Session);

// The DHCP4 callback while the target comes from DHCP (Context: the session's
// ISCSI_SESSION_SETTINGS). An offer without a root path, or one that cannot be read, is
// answered EFI_NOT_READY so that the driver waits for others; otherwise the result of
// RootPathParse, which has then written the target fields.
EFI_STATUS EFIAPI DhcpOfferCheck(EFI_DHCP4_PROTOCOL *This, VOID *Context,
                                 EFI_DHCP4_STATE CurrentState, EFI_DHCP4_EVENT Dhcp4Event,
                                 EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket);

// "iscsi:" servername ":" protocol ":" port ":" LUN ":" targetname, Length bytes of Data,
// into TargetIpAddress, TargetPort, BootLun and TargetName in that order (a failure leaves
// the fields before it changed). EFI_NOT_FOUND for text that is not an iSCSI root path,
// EFI_INVALID_PARAMETER for a malformed one, or the failing conversion's status.
[[nodiscard]] EFI_STATUS RootPathParse(const UINT8 *Data, UINT8 Length,
                                       ISCSI_SESSION_SETTINGS *Settings);

// Takes the lease of a bound DHCP4 instance into the session: the initiator's address,
// mask and gateway, then the DNS servers (option 6) and the server identifier (option 54)
// from the ack. EFI_NO_MAPPING when not bound, EFI_DEVICE_ERROR when the ack cannot be
// read, EFI_INVALID_PARAMETER for a DNS or server identifier option of a wrong length.
[[nodiscard]] EFI_STATUS DhcpAckParse(EFI_DHCP4_PROTOCOL *Dhcp4, ISCSI_SESSION_CONTEXT *Session);
