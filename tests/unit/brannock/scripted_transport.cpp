/*
 * Replaces the TcpChannel calls with free functions that all work on one ScriptedTransport,
 * reached through a file-level pointer that its constructor sets and its destructor clears. A test
 * queues bytes and pauses. Sends are recorded and handed to OnSend, which may queue a reply, and
 * receives then drain that queue byte by byte. The packet-buffer variants turn their packet into
 * fragments and go through the same fragment paths. An instance must be alive whenever a channel
 * function runs.
 */
#include "tests/unit/brannock/scripted_transport.h"

#include <cstring>

#include "drivers/brannock/tcp_channel.h"
#include "support/image_frame.h"

namespace {

ScriptedTransport *gTransport;

}  // namespace

ScriptedTransport::ScriptedTransport() {
  gTransport = this;
}

ScriptedTransport::~ScriptedTransport() {
  gTransport = nullptr;
}

void ScriptedTransport::Push(const void *Bytes, size_t Count) {
  const uint8_t *From = static_cast<const uint8_t *>(Bytes);
  Incoming.insert(Incoming.end(), From, From + Count);
}

void ScriptedTransport::Pause(UINT64 Nanoseconds) {
  // The key is a position in the whole stream, not in the queue: with 100 bytes delivered and 20
  // waiting, the pause sits at 120. Pauses set at the same position add up.
  Pauses[Delivered + Incoming.size()] += Nanoseconds;
}

EFI_STATUS TcpChannelCreate(EFI_HANDLE Image, EFI_HANDLE Controller,
                            const TCP_CHANNEL_CONFIG *Config, TCP_CHANNEL *Channel) {
  // A scripted failure leaves Channel untouched and records nothing in Created, so LiveChannels()
  // does not count it.
  if (gTransport->CreateStatus != EFI_SUCCESS) {
    return gTransport->CreateStatus;
  }
  std::memset(Channel, 0, sizeof(*Channel));
  Channel->Image = Image;
  Channel->Controller = Controller;
  Channel->ChildHandle = gTransport->ChildHandle;
  gTransport->Created.push_back(*Config);
  return EFI_SUCCESS;
}

VOID TcpChannelDestroy(TCP_CHANNEL *Channel) {
  gTransport->Destroyed++;
}

EFI_STATUS TcpChannelConnect(TCP_CHANNEL *Channel, EFI_EVENT TimeoutEvent) {
  gTransport->Connects++;
  if (gTransport->OnConnect) {
    gTransport->OnConnect(TimeoutEvent);
  }
  return gTransport->ConnectStatus;
}

VOID TcpChannelAbort(TCP_CHANNEL *Channel) {
  gTransport->Aborts++;
}

VOID TcpChannelReset(TCP_CHANNEL *Channel) {
  gTransport->Resets++;
}

EFI_STATUS TcpChannelClose(TCP_CHANNEL *Channel, EFI_EVENT TimeoutEvent) {
  gTransport->Closes++;
  return gTransport->CloseStatus;
}

EFI_STATUS TcpChannelSendFragments(TCP_CHANNEL *Channel, const BUFFER_FRAGMENT *Fragments,
                                   UINT32 Count) {
  std::vector<uint8_t> Bytes;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Bytes.insert(Bytes.end(), Fragments[Index].Bulk,
                 Fragments[Index].Bulk + Fragments[Index].Length);
  }
  // Recorded before the status is checked, so a packet whose send fails still shows in Sent.
  // OnSend runs after that check, so a SendStatus it sets applies from the next send on.
  gTransport->Sent.push_back(Bytes);
  if (gTransport->SendStatus != EFI_SUCCESS) {
    return gTransport->SendStatus;
  }
  if (gTransport->OnSend) {
    gTransport->OnSend(Bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS TcpChannelSend(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet) {
  std::vector<BUFFER_FRAGMENT> Fragments(Packet->ViewCount);
  UINT32 Count = Packet->ViewCount;
  EFI_STATUS Status = PacketBufferToFragments(Packet, Fragments.data(), &Count);
  return EFI_ERROR(Status) ? Status : TcpChannelSendFragments(Channel, Fragments.data(), Count);
}

// Fills the fragments in order, as the real channel does.
EFI_STATUS TcpChannelReceiveFragments(TCP_CHANNEL *Channel, const BUFFER_FRAGMENT *Fragments,
                                      UINT32 Count, EFI_EVENT TimeoutEvent) {
  gTransport->Receives++;
  if (TimeoutEvent != nullptr) {
    gTransport->TimedReceives++;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    const BUFFER_FRAGMENT &Fragment = Fragments[Index];
    for (UINT8 *Byte = Fragment.Bulk; Byte < Fragment.Bulk + Fragment.Length; Byte++) {
      // Looked up before the queue is tested for bytes, so a pause at the very end of the script
      // still takes effect.
      auto Pause = gTransport->Pauses.find(gTransport->Delivered);
      if (Pause != gTransport->Pauses.end()) {
        UINT64 Nanoseconds = Pause->second;
        // Erased before the callback, so each pause runs once and a receive repeated after a
        // timeout goes on to the waiting bytes.
        gTransport->Pauses.erase(Pause);
        if (gTransport->OnPause) {
          gTransport->OnPause(Nanoseconds);
        }
        if (TimeoutEvent != nullptr && gBS->CheckEvent(TimeoutEvent) == EFI_SUCCESS) {
          return EFI_TIMEOUT;
        }
      }
      if (gTransport->Incoming.empty()) {
        // Bytes copied before the script ran out stay in the caller's fragments.
        return gTransport->EndStatus;
      }
      *Byte = gTransport->Incoming.front();
      gTransport->Incoming.pop_front();
      gTransport->Delivered++;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS TcpChannelReceive(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet, EFI_EVENT TimeoutEvent) {
  std::vector<BUFFER_FRAGMENT> Fragments(Packet->ViewCount);
  UINT32 Count = Packet->ViewCount;
  EFI_STATUS Status = PacketBufferToFragments(Packet, Fragments.data(), &Count);
  return EFI_ERROR(Status)
             ? Status
             : TcpChannelReceiveFragments(Channel, Fragments.data(), Count, TimeoutEvent);
}
