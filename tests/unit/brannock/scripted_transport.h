// A stand-in for the TCP channel calls: what the initiator receives comes from
// a script of bytes, what it sends is kept. Linked instead of brannock_tcp, so
// that PDU and login code meets a peer that says exactly what a case needs. No
// test-framework dependency, so fuzz targets use it as well.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drivers/brannock/tcp_channel.h"
#include "uefi/types.h"

class ScriptedTransport {
 public:
  // Becomes the transport of every channel for the lifetime of the object.
  ScriptedTransport();
  ~ScriptedTransport();
  ScriptedTransport(const ScriptedTransport &) = delete;
  ScriptedTransport &operator=(const ScriptedTransport &) = delete;

  // Bytes the peer sends next.
  void Push(const void *Bytes, size_t Count);
  void Push(const std::vector<uint8_t> &Bytes) { Push(Bytes.data(), Bytes.size()); }
  void Push(const std::string &Bytes) { Push(Bytes.data(), Bytes.size()); }

  // The peer goes quiet for that long before the bytes pushed next: a receive
  // that reaches them first calls OnPause (which moves the test's clock on),
  // and when its timeout event is then signalled it ends with EFI_TIMEOUT, the
  // bytes still waiting, as the real channel does. A pause at the end of the
  // script holds a timed receive up until its limit.
  void Pause(UINT64 Nanoseconds);
  std::function<void(UINT64 Nanoseconds)> OnPause;

  std::deque<uint8_t> Incoming;
  // Bytes taken from Incoming so far, and the pauses by the count of bytes
  // before them.
  size_t Delivered = 0;
  std::map<size_t, UINT64> Pauses;
  // What a receive reports once the script has run out (the bytes that were
  // there are delivered first): the peer closed the connection.
  EFI_STATUS EndStatus = EFI_CONNECTION_FIN;
  // Every packet sent, as its bytes.
  std::vector<std::vector<uint8_t>> Sent;
  // What a send reports.
  EFI_STATUS SendStatus = EFI_SUCCESS;
  // Receives asked for, and how many of them named a timeout event.
  size_t Receives = 0;
  size_t TimedReceives = 0;
  // Called with the bytes of each packet once it is sent, so that a scripted
  // peer can answer what it was asked (by pushing its reply).
  std::function<void(const std::vector<uint8_t> &Packet)> OnSend;

  // The rest of the channel: what creating and connecting report, and the
  // handle every channel gets as its TCP4 child (null: none).
  EFI_STATUS CreateStatus = EFI_SUCCESS;
  EFI_STATUS ConnectStatus = EFI_SUCCESS;
  EFI_HANDLE ChildHandle = nullptr;
  // Called with the timeout event of each connect, before ConnectStatus is
  // reported.
  std::function<void(EFI_EVENT TimeoutEvent)> OnConnect;
  // Every channel created, with what it was configured for.
  std::vector<TCP_CHANNEL_CONFIG> Created;
  size_t Connects = 0;
  size_t Aborts = 0;
  size_t Resets = 0;  // TcpChannelReset, at the end of boot services

  // Graceful closes asked for, and what they report.
  size_t Closes = 0;
  EFI_STATUS CloseStatus = EFI_SUCCESS;
  size_t Destroyed = 0;
  size_t LiveChannels() const { return Created.size() - Destroyed; }
};
