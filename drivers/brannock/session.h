// The iSCSI session: one per configured controller, embedded in its controller
// context, with at most one connection.
#pragma once

#include "drivers/brannock/chap.h"
#include "drivers/brannock/config_data.h"
#include "support/primitives.h"
#include "uefi/types.h"

inline constexpr UINT32 ISCSI_SESSION_SIGNATURE = 0x4E535349;  // "ISSN"

// Session State.
inline constexpr UINT8 ISCSI_SESSION_NEVER_LOGGED_IN = 0;
inline constexpr UINT8 ISCSI_SESSION_LOGGED_IN = 1;
inline constexpr UINT8 ISCSI_SESSION_TORN_DOWN = 2;

struct ISCSI_SESSION_CONTEXT {
  UINT32 Signature;
  // The stored settings; a redirection overwrites TargetIpAddress and
  // TargetPort here.
  ISCSI_SESSION_SETTINGS SessionSettings;
  // Filled by DHCP, never stored; the boot firmware table reads them.
  EFI_IPv4_ADDRESS PrimaryDnsServer;
  EFI_IPv4_ADDRESS SecondaryDnsServer;
  EFI_IPv4_ADDRESS DhcpServerAddress;
  ISCSI_AUTH_DATA AuthData;
  CHAR8 InitiatorName[ISCSI_NAME_SIZE];
  UINT8 State;
  UINT8 Isid[ISCSI_ISID_SIZE];  // the configured ISID, copied at every login
  UINT16 Tsih;                  // 0 until a login completes
  UINT32 CmdSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 InitiatorTaskTag;  // the next ITT to hand out
  UINT16 NextCid;
  LIST_LINK Connections;  // ISCSI_CONNECTION_CONTEXT records
  UINT32 ConnectionCount;
  LIST_LINK Tasks;
  UINT16 TargetPortalGroupTag;

  // Operational parameters: what the session offers, then what was agreed.
  UINT32 MaxConnections;
  BOOLEAN InitialR2T;
  BOOLEAN ImmediateData;
  UINT32 MaxBurstLength;
  UINT32 FirstBurstLength;
  UINT32 DefaultTime2Wait;
  UINT32 DefaultTime2Retain;
  UINT16 MaxOutstandingR2T;
  BOOLEAN DataPDUInOrder;
  BOOLEAN DataSequenceInOrder;
  UINT8 ErrorRecoveryLevel;
};
// The DHCP addresses follow the stored settings directly.
static_assert(offsetof(ISCSI_SESSION_CONTEXT, PrimaryDnsServer) ==
              offsetof(ISCSI_SESSION_CONTEXT, SessionSettings) + sizeof(ISCSI_SESSION_SETTINGS));
