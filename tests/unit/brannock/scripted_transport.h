// A stand-in for the TCP channel calls: what the initiator receives comes from
// a script of bytes, what it sends is kept. Linked instead of brannock_tcp, so
// that PDU and login code meets a peer that says exactly what a case needs. No
// test-framework dependency, so fuzz targets use it as well.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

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

  std::deque<uint8_t> Incoming;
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
};
