// DHCPv4 on a network controller: the DHCP4 service binding, its children, and an
// in-process DHCP server that the test scripts.
//
// One client state machine per service, as on real firmware: every child reports the
// same state and lease; the child that configured the service holds it (other children's
// Configure and Start are refused) until it configures it away with null data or is
// destroyed. Stop stops the shared machine whichever child calls it.
//
// The process: Start moves Init to Selecting and sends a discover; the server answers
// every discover with the scripted offers, in order, each after ResponseDelayNs. The
// Dhcp4Callback sees Dhcp4SendDiscover, then Dhcp4RcvdOffer per offer: EFI_SUCCESS takes
// that offer at once, EFI_NOT_READY keeps it as a candidate and waits for more until the
// try's timeout, when the first candidate is taken. Dhcp4SelectOffer follows for the taken
// offer (EFI_NOT_READY there rejects the lot: the next try starts with a new discover).
// Then Requesting: Dhcp4SendRequest, the server's ack, Dhcp4RcvdAck, Bound and
// Dhcp4BoundCompleted (Packet null). EFI_ABORTED from the callback ends the process with
// EFI_ABORTED. The UEFI specification gives no meaning to other errors: on an offer (either
// event) they pass that offer over without keeping it; on the send and ack events they
// end the process as EFI_ABORTED does. When every try has passed with no
// offer taken (or no ack), the process ends with EFI_TIMEOUT; a process that does not end
// bound leaves the machine in Init. A callback's replacement packet (*NewPacket, offered
// on the send events and on Dhcp4SelectOffer) is taken over and freed, so it must come
// from the pool (Build makes such packets).
//
// A null CompletionEvent makes Start return when the process ends, time passing on the
// firmware clock meanwhile (virtual: at once; real: as long as the exchange takes). With
// an event, Start returns after the discover and the process moves on in timer
// notifications at TPL_CALLBACK (so not while the caller holds that level); the event is
// signalled when the process ends (bound, failed, stopped or its child destroyed).
// Callbacks run at TPL_CALLBACK (or the caller's level, when higher).
//
// What is not modelled: NAKs, declines, lease expiry, option overload (Parse reads only
// the options field), TransmitReceive (EFI_UNSUPPORTED).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/simple_network.h"

namespace platform {

// One DHCP option: code and data (the length byte is the data's size).
struct Dhcp4Option {
  UINT8 Code = 0;
  std::vector<UINT8> Data;

  static Dhcp4Option Bytes(UINT8 Code, std::vector<UINT8> Data);
  static Dhcp4Option Address(UINT8 Code, EFI_IPv4_ADDRESS Address);
  static Dhcp4Option Addresses(UINT8 Code, const std::vector<EFI_IPv4_ADDRESS> &Addresses);
  // The text's bytes, no terminator.
  static Dhcp4Option Text(UINT8 Code, std::string_view Text);
  // Network order.
  static Dhcp4Option Number(UINT8 Code, UINT32 Value);
};

// A message of the scripted server. Option 53 is put first unless Options has one; the
// server identifier (54) is sent only when Options has it.
struct Dhcp4Reply {
  EFI_IPv4_ADDRESS YourAddress{};     // yiaddr: the address handed out
  EFI_IPv4_ADDRESS ServerAddress{};   // siaddr: the next server
  EFI_IPv4_ADDRESS GatewayAddress{};  // giaddr
  std::string ServerName;             // sname
  std::string BootFile;               // file
  std::vector<Dhcp4Option> Options;   // in this order
};

struct Dhcp4ScriptedOffer {
  Dhcp4Reply Offer;
  // The answer to a request for this offer; absent: the offer itself, as an ack.
  std::optional<Dhcp4Reply> Ack;
  // False: requests for this offer go unanswered.
  bool AnswerRequest = true;
};

// A packet a client sent, as the server received it.
struct Dhcp4SentPacket {
  EFI_HANDLE Child = nullptr;  // the child holding the service
  UINT8 MessageType = 0;       // option 53: 1 discover, 3 request, 7 release; 0 none
  EFI_DHCP4_HEADER Header{};
  std::vector<Dhcp4Option> Options;  // in packet order, pad and end left out
  // The first option with this code, or null.
  const Dhcp4Option *Find(UINT8 Code) const;
};

// One call of the configured Dhcp4Callback.
struct Dhcp4CallbackRecord {
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  EFI_DHCP4_EVENT Event = Dhcp4SendDiscover;
  bool HadPacket = false;
  EFI_STATUS Returned = EFI_SUCCESS;
};

// One protocol or service-binding call: "CreateChild", "DestroyChild", "GetModeData",
// "Configure", "Configure(null)", "Start", "RenewRebind", "Release", "Stop", "Build",
// "TransmitReceive", "Parse".
struct Dhcp4Call {
  EFI_HANDLE Child = nullptr;  // null for CreateChild
  std::string Member;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct Dhcp4ServiceOptions {
  // The controller's SNP mode: the client's hardware address and the link state (Start
  // answers EFI_NO_MEDIA while media detection says the cable is out). Default: MAC
  // 00-11-22-33-44-AA, media present.
  std::function<EFI_SIMPLE_NETWORK_MODE()> SnpMode;
  // Seconds per try when the configuration's try count is 0.
  std::vector<UINT32> DefaultDiscoverTimeouts = {4, 8, 16, 32};
  std::vector<UINT32> DefaultRequestTimeouts = {4, 8, 16, 32};
  // Time from a client's packet to each answer of the server.
  UINT64 ResponseDelayNs = 1000000;
};

class Dhcp4Child;

class Dhcp4Service {
 public:
  // Installs EFI_DHCP4_SERVICE_BINDING_PROTOCOL on Controller. Destroy it before the
  // firmware; children still alive then are removed.
  Dhcp4Service(Firmware &Fw, EFI_HANDLE Controller, Dhcp4ServiceOptions Options = {});
  ~Dhcp4Service();
  Dhcp4Service(const Dhcp4Service &) = delete;
  Dhcp4Service &operator=(const Dhcp4Service &) = delete;

  EFI_HANDLE Controller() const;
  EFI_SERVICE_BINDING_PROTOCOL *Binding();

  // --- The scripted server --------------------------------------------------------
  // Every discover from now on is answered with these offers, in this order.
  void SetOffers(std::vector<Dhcp4ScriptedOffer> Offers);
  // The next Count discovers go unanswered, as if lost.
  void DropDiscovers(UINT32 Count);
  // Renewal and rebinding requests are acked with the lease's ack (true, the default)
  // or go unanswered.
  void AnswerRenewals(bool Answer);

  // --- A lease held before any driver asks -----------------------------------------
  // The firmware's own client (a child of this service, as a network boot would make)
  // configures the service with defaults and runs the exchange with the scripted offers
  // to its end. Once it answers EFI_SUCCESS the service is bound, and a child a driver
  // creates afterwards reads Dhcp4Bound and the lease from GetModeData at once. The
  // client stays until the service goes (or a driver's Stop stops the shared machine).
  EFI_STATUS BindOwnClient();

  // --- What happened --------------------------------------------------------------------
  const std::vector<Dhcp4SentPacket> &Sent() const;
  const std::vector<Dhcp4CallbackRecord> &Callbacks() const;
  const std::vector<Dhcp4Call> &Calls() const;
  void ClearLogs();

  // --- Faults -------------------------------------------------------------------------
  // The next call of that member (a name as in Dhcp4Call, "Configure" covering both
  // forms) fails with Status and changes nothing.
  void FailCall(const std::string &Member, EFI_STATUS Status);

  // --- State ----------------------------------------------------------------------------
  EFI_DHCP4_STATE Dhcp4State() const;
  // The lease's ack, once bound.
  const EFI_DHCP4_PACKET *Reply() const;
  // In creation order.
  std::vector<Dhcp4Child *> Children() const;
  Dhcp4Child *Child(EFI_HANDLE Handle) const;
  // The child holding the configuration, or null.
  Dhcp4Child *Holder() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

class Dhcp4Child {
 public:
  EFI_HANDLE Handle() const;
  EFI_DHCP4_PROTOCOL *Protocol();

  struct State;
  explicit Dhcp4Child(std::unique_ptr<State> S);
  ~Dhcp4Child();

 private:
  friend class Dhcp4Service;
  std::unique_ptr<State> S_;
};

}  // namespace platform
