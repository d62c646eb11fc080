// The login phase of one connection (RFC 3720 section 5.3): the TCP connect,
// then Login Request and Response pairs through the security and operational
// stages until the target lets the connection into full feature phase.
#pragma once

#include "drivers/brannock/connection.h"
#include "uefi/types.h"

// Time limits, in the timer's 100 ns units. A target that accepts the
// connection and then says nothing must not hold the boot forever, so every
// Login Response is awaited as long as the connect is.
inline constexpr UINT64 ISCSI_CONNECT_TIMEOUT = 160000000;         // 16 s
inline constexpr UINT64 ISCSI_LOGIN_RESPONSE_TIMEOUT = 160000000;  // 16 s

// Room for the key text of one Login Request.
inline constexpr UINT32 ISCSI_LOGIN_REQUEST_DATA_SIZE = 8192;

// Request and response pairs one login may take. Mutual CHAP needs five; a
// target that keeps answering without moving on, or keeps continuing its
// answer, is given up on here.
inline constexpr UINT32 ISCSI_LOGIN_EXCHANGE_LIMIT = 64;

// Key text one answer may gather over continued Login Responses: what the
// initiator itself accepts in one PDU.
inline constexpr UINT32 ISCSI_LOGIN_ANSWER_LIMIT = 65536;

// Connects the connection's TCP channel (at most ISCSI_CONNECT_TIMEOUT) and
// runs the login exchanges from the connection's current stage until full
// feature phase. The first failure ends it: the channel's status (EFI_TIMEOUT
// for a connect or a response that did not come in time), EFI_DEVICE_ERROR for
// a request the current stage cannot build, EFI_PROTOCOL_ERROR for a response
// that breaks the rules or refuses the login, EFI_MEDIA_CHANGED when the
// target redirects (the session then holds the new address), EFI_NOT_FOUND
// for a redirection without a usable address, EFI_SECURITY_VIOLATION when the
// target fails mutual CHAP, EFI_OUT_OF_RESOURCES. The connection must be
// linked into its session.
[[nodiscard]] EFI_STATUS LoginConnection(ISCSI_CONNECTION_CONTEXT *Connection);
