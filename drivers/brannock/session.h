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
// Boot services ended: the connections were reset where they stood and are still held
// (nothing could be freed then); only AbortSession releases them.
inline constexpr UINT8 ISCSI_SESSION_ENDED = 3;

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
  // The receive limit the platform configured, read at each login; 0 for the
  // default.
  UINT32 ConfiguredReceiveLimit;
  // The portal a redirection named, where the next connection goes instead of
  // the settings' target. Only a permanent redirection reaches the settings
  // (and so the boot firmware table); this one is for the next login alone.
  BOOLEAN Redirected;
  EFI_IPv4_ADDRESS RedirectAddress;
  UINT16 RedirectPort;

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

struct ISCSI_CONNECTION_CONTEXT;

// ---------------------------------------------------------------------------
// Session lifecycle
// ---------------------------------------------------------------------------
//
// The session lives in its controller's context. The operations that reach the
// network take the context's handles: Image, the driver binding handle (agent
// of every open); Controller, the network controller with the TCP4 service
// binding; ChildHandle, the pass-thru child that the logged-in connection's
// TCP4 protocol is opened for.

// Sets what every new (Recovery FALSE) or reinstated (Recovery TRUE) session
// starts from: no TSIH, CmdSN and ITT 1, the operational values the initiator
// offers. Only a new session gets its signature, lists and State 0;
// reinstatement keeps State and the lists.
VOID SessionInit(ISCSI_SESSION_CONTEXT *Session, BOOLEAN Recovery);

// Links the connection into the session (and points it at the session), or
// unlinks it again.
VOID SessionAddConnection(ISCSI_SESSION_CONTEXT *Session, ISCSI_CONNECTION_CONTEXT *Connection);
VOID SessionRemoveConnection(ISCSI_SESSION_CONTEXT *Session, ISCSI_CONNECTION_CONTEXT *Connection);

// Logs in over a new connection to the session's target (the redirected
// portal, if a redirection named one): EFI_SUCCESS with State 1 and the
// connection kept; EFI_MEDIA_CHANGED when the target redirected (the portal
// it named is where the next call goes).
// EFI_NO_MEDIA without a link, EFI_ALREADY_STARTED while the session still has
// a connection, EFI_OUT_OF_RESOURCES, and otherwise the login's failure. A
// failed login leaves no connection behind and State as it was.
[[nodiscard]] EFI_STATUS LoginSession(EFI_HANDLE Image, EFI_HANDLE Controller,
                                      EFI_HANDLE ChildHandle, ISCSI_SESSION_CONTEXT *Session);

// LoginSession, once more when the target redirected: the login of Start and
// of the reinstatement alike. The second login's status stands, and a
// temporary portal is forgotten after it, so the next login starts at the
// configured target again.
[[nodiscard]] EFI_STATUS LoginSessionFollowingRedirection(EFI_HANDLE Image, EFI_HANDLE Controller,
                                                          EFI_HANDLE ChildHandle,
                                                          ISCSI_SESSION_CONTEXT *Session);

// Resets and destroys the connections of a logged-in or ended session (State 2);
// no Logout is sent. A session that is neither is left alone.
VOID AbortSession(ISCSI_SESSION_CONTEXT *Session);

// At the end of boot services: resets the connections of a logged-in session without
// waiting, freeing or touching a protocol, and marks it ended, so that nothing uses it
// again.
VOID EndSession(ISCSI_SESSION_CONTEXT *Session);

// How long a logout waits for the Logout Response, and then for the TCP close
// to finish, in the timer's 100 ns units.
inline constexpr UINT64 ISCSI_LOGOUT_TIMEOUT = 20000000;  // 2 s

// Logs a logged-in session out (Logout Request, reason "close the session")
// and closes its connection gracefully, each step within ISCSI_LOGOUT_TIMEOUT;
// then tears it down as AbortSession does, which resets what did not close.
// For a driver stop: the target ends the session cleanly instead of seeing a
// reset. An ended session is only torn down; any other is left alone.
VOID LogoutSession(ISCSI_SESSION_CONTEXT *Session);

// Aborts the session, starts it afresh (TSIH 0, so that the target replaces
// the old session with the same ISID) and logs in again, following a
// redirection as Start does; the login's status.
[[nodiscard]] EFI_STATUS ReinstateSession(EFI_HANDLE Image, EFI_HANDLE Controller,
                                          EFI_HANDLE ChildHandle, ISCSI_SESSION_CONTEXT *Session);
