// The TCP channel of an iSCSI connection: a child of the controller's TCP4
// service wrapped into synchronous calls. Each call starts one asynchronous
// TCP4 token and polls the TCP4 instance until the token's event (TPL_NOTIFY,
// it only sets a flag) has fired or the caller's timer event is signalled.
#pragma once

#include "support/packet_buffer.h"
#include "uefi/protocol/tcp4.h"
#include "uefi/uefi.h"

// How long a send may wait for its transmit to complete when the connection set
// no limit of its own, and how long an abort waits for the reset: 100 ns units.
inline constexpr UINT64 TCP_CHANNEL_SEND_LIMIT = 30ULL * 10 * 1000 * 1000;
inline constexpr UINT64 TCP_CHANNEL_ABORT_LIMIT = 2ULL * 10 * 1000 * 1000;

// What the connection asks for at creation.
struct TCP_CHANNEL_CONFIG {
  EFI_IPv4_ADDRESS LocalAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS Gateway;  // 0.0.0.0: no default route
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;  // host order
};

// Embedded in the connection record.
struct TCP_CHANNEL {
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE ChildHandle;  // the TCP4 child of Controller's service binding
  EFI_TCP4_PROTOCOL *Tcp4;
  EFI_TCP4_CONNECTION_TOKEN ConnectToken;
  EFI_TCP4_IO_TOKEN TransmitToken;  // points at the transmit data while a send runs
  EFI_TCP4_IO_TOKEN ReceiveToken;   // points at the receive data while a receive runs
  EFI_TCP4_CLOSE_TOKEN CloseToken;
  // The transmit data handed to TCP4, with room for TransmitFragments
  // fragments: kept from send to send and grown only for a send of more
  // fragments than any before, so that steady traffic allocates nothing.
  EFI_TCP4_TRANSMIT_DATA *TransmitData;
  UINT32 TransmitFragments;
  // Bounds the waits that have no timer of the caller's: a send (SendLimit, set by
  // the connection for what it sends; 0: TCP_CHANNEL_SEND_LIMIT) and an abort. A
  // peer that stops reading keeps a transmit from ever completing.
  EFI_EVENT LimitTimer;
  UINT64 SendLimit;  // 100 ns units
  // Set by the tokens' events.
  BOOLEAN ConnectDone;
  BOOLEAN TransmitDone;
  BOOLEAN ReceiveDone;
  BOOLEAN CloseDone;
};

// Creates and configures the TCP4 child (station address, subnet and remote
// end from Config, an active open, a default route when a gateway is given) and
// the four token events. On failure nothing is left behind and the failing
// call's status is returned.
[[nodiscard]] EFI_STATUS TcpChannelCreate(EFI_HANDLE Image, EFI_HANDLE Controller,
                                          const TCP_CHANNEL_CONFIG *Config, TCP_CHANNEL *Channel);

// Resets the instance (an open connection is reset), closes the events and
// destroys the child.
VOID TcpChannelDestroy(TCP_CHANNEL *Channel);

// Connects to the configured peer. The connect token's status, or EFI_TIMEOUT
// when TimeoutEvent (armed by the caller) is signalled first.
[[nodiscard]] EFI_STATUS TcpChannelConnect(TCP_CHANNEL *Channel, EFI_EVENT TimeoutEvent);

// Resets the connection and waits until the TCP4 instance has done so, for at
// most TCP_CHANNEL_ABORT_LIMIT; then the instance is reset without waiting.
VOID TcpChannelAbort(TCP_CHANNEL *Channel);

// Resets the connection at once and waits for nothing: for the end of boot services,
// when no completion may come any more. The child stays, unconfigured, for
// TcpChannelDestroy.
VOID TcpChannelReset(TCP_CHANNEL *Channel);

// Closes the connection gracefully (our FIN, the peer's FIN) and waits until
// the TCP4 instance has done so: the close token's status, or EFI_TIMEOUT when
// TimeoutEvent (armed by the caller) is signalled first. A close that did not
// finish is left to TcpChannelAbort or TcpChannelDestroy, which reset it.
[[nodiscard]] EFI_STATUS TcpChannelClose(TCP_CHANNEL *Channel, EFI_EVENT TimeoutEvent);

// Sends every byte of Packet (one fragment per non-empty view, no copy) and
// waits for the transmit token; its status is the result. EFI_TIMEOUT when it
// has not completed within the channel's SendLimit: the transmit is taken back
// (cancelled, or the instance reset), so no byte of the caller's is used later.
[[nodiscard]] EFI_STATUS TcpChannelSend(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet);

// Sends Count fragments (none of them empty) as one transmit, in place; as
// TcpChannelSend, EFI_OUT_OF_RESOURCES when the transmit data cannot grow.
[[nodiscard]] EFI_STATUS TcpChannelSendFragments(TCP_CHANNEL *Channel,
                                                 const BUFFER_FRAGMENT *Fragments, UINT32 Count);

// Fills Count fragments in order, as TcpChannelReceive fills a packet's
// views; allocates nothing.
[[nodiscard]] EFI_STATUS TcpChannelReceiveFragments(TCP_CHANNEL *Channel,
                                                    const BUFFER_FRAGMENT *Fragments, UINT32 Count,
                                                    EFI_EVENT TimeoutEvent);

// Fills the views of Packet, in order, with exactly as many bytes as they hold,
// however the peer's segments fall. EFI_TIMEOUT (the pending receive is
// cancelled) when TimeoutEvent is given and signalled first; a failed token's
// status otherwise. Without a timeout event it waits as long as the TCP4
// instance does.
[[nodiscard]] EFI_STATUS TcpChannelReceive(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet,
                                           EFI_EVENT TimeoutEvent);
