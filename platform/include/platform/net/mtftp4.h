// MTFTPv4 over real Linux UDP sockets: the MTFTP4 service binding of a network
// controller and its children, a TFTP client (RFC 1350) with the option extension
// (RFC 2347) and the blksize, timeout and tsize options (RFC 2348, 2349), for real
// servers on the host (tftpd-hpa in the tests).
//
// Each operation opens its own socket (a new transfer identifier), bound to the
// configured station address when the host has it (127.0.0.x always) and to the
// configured local port. Operations block until the transfer ends; a token's event,
// when given, is signalled before ReadFile returns. A receive first looks for the
// answer without sleeping for a moment (as a firmware polls its adapter), then waits
// on the socket following the firmware clock: a real clock waits in slices of 10 ms,
// running timers and pollers between them, until the deadline; a virtual one waits
// at most RealWaitMs of real time for a datagram, then moves the clock to the
// deadline, so that a server that has stopped answering times out without the
// test's time passing.
//
// What a read does: RRQ (with the token's options), then an OACK checked against the
// options asked for and acknowledged with ACK 0, or DATA 1 at once; every DATA block
// in order is stored and acknowledged, a repeat of the last one acknowledged again,
// and a packet from another port than the server's answered with an "unknown
// transfer ID" error. A packet that is not answered within the timeout is sent again,
// TryCount times in all, then the read ends with EFI_TIMEOUT. CheckPacket sees every
// OACK, DATA and ERROR packet of the server; its error aborts the transfer. An ERROR
// packet ends the read with EFI_TFTP_ERROR (the packet is kept: LastError). A file
// that does not fit the buffer aborts the transfer with an error packet to the server
// and EFI_BUFFER_TOO_SMALL; BufferSize then holds the size the server announced with
// "tsize", or is left as it was. A token with no buffer and a BufferSize of 0 is a
// size query: the read stops at the OACK and answers EFI_BUFFER_TOO_SMALL with the
// announced size, or, without one, runs to the end storing nothing (CheckPacket
// still sees the blocks) and answers EFI_BUFFER_TOO_SMALL with the size counted.
//
// Not modelled: WriteFile and ReadDirectory (EFI_UNSUPPORTED), the "multicast"
// option (refused with EFI_UNSUPPORTED), the netascii mode's conversions (data is
// stored as it comes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/mtftp4.h"

namespace platform {

// An ERROR packet a server sent.
struct Mtftp4ErrorPacket {
  UINT16 Code = 0;
  std::string Message;
};

struct Mtftp4Stats {
  UINT64 Requests = 0;         // RRQs sent, first tries only
  UINT64 Retransmissions = 0;  // packets sent again after a timeout
  UINT64 DataPackets = 0;      // DATA packets received (repeats included)
  UINT64 CheckPacketCalls = 0;
};

class Mtftp4Child {
 public:
  EFI_HANDLE Handle() const;
  EFI_MTFTP4_PROTOCOL *Protocol() const;
  std::optional<EFI_MTFTP4_CONFIG_DATA> Config() const;
  // The last ERROR packet a server sent this child.
  std::optional<Mtftp4ErrorPacket> LastError() const;
  const Mtftp4Stats &Stats() const;

  struct State;
  explicit Mtftp4Child(std::unique_ptr<State> S);
  ~Mtftp4Child();
  State &Internal() const { return *S_; }

 private:
  std::unique_ptr<State> S_;
};

struct Mtftp4ServiceOptions {
  // The port a configuration's InitialServerPort of 0 stands for: 69, or where the
  // test's server listens.
  UINT16 DefaultServerPort = 69;
  // Virtual clock only: the real time a wait gives a datagram to arrive.
  UINT32 RealWaitMs = 200;
};

class Mtftp4Service {
 public:
  // Installs EFI_MTFTP4_SERVICE_BINDING_PROTOCOL on Controller. Destroy it before the
  // firmware; children still alive then are removed and a fault is recorded.
  Mtftp4Service(Firmware &Fw, EFI_HANDLE Controller, Mtftp4ServiceOptions Options = {});
  ~Mtftp4Service();
  Mtftp4Service(const Mtftp4Service &) = delete;
  Mtftp4Service &operator=(const Mtftp4Service &) = delete;

  EFI_HANDLE Controller() const;
  EFI_SERVICE_BINDING_PROTOCOL *Binding();
  void SetDefaultServerPort(UINT16 Port);
  // In creation order; children destroyed since are gone from it.
  std::vector<Mtftp4Child *> Children() const;
  // Children created since the service started, destroyed ones included.
  UINT64 ChildrenCreated() const;
  // The statistics of every child since the service started, destroyed ones included.
  Mtftp4Stats TotalStats() const;
  // The last ERROR packet a server sent any child.
  std::optional<Mtftp4ErrorPacket> LastError() const;
  // The options of every request sent (GetInfo and ReadFile), in order, each as
  // "name=value".
  const std::vector<std::vector<std::string>> &RequestOptions() const;
  // The BufferSize of every ReadFile token, in call order.
  const std::vector<UINT64> &ReadBufferSizes() const;
  // Called with each packet a server's transfer delivers (opcode and, for DATA, the
  // block number) before the child acts on it: a test stops its server there.
  void OnPacket(std::function<void(UINT16 OpCode, UINT16 Block)> Observer);
  // The next call of that member ("Configure", "GetInfo", "ParseOptions", "ReadFile",
  // "CreateChild") fails with Status and changes nothing.
  void FailCall(const std::string &Member, EFI_STATUS Status);

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
