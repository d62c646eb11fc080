// A small iSCSI target for login tests: it reads each Login Request the
// initiator sends and answers as a well-behaved target would (security stage
// with or without CHAP, one-way or mutual, then the operational stage), so
// that a case only scripts where its target departs from that. CHAP answers
// are computed with OpenSSL's MD5, independently of the initiator's own.
//
// It knows nothing of transports: Answer() turns the bytes of one request PDU
// into the bytes of the reply, for the scripted transport or a loopback socket
// alike. No test-framework dependency, so fuzz targets use it as well.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One Login Request as it came.
struct LOGIN_REQUEST {
  uint8_t Opcode = 0;  // with the immediate bit
  uint8_t Flags = 0;
  bool Transit = false;
  bool Continue = false;
  uint8_t CurrentStage = 0;
  uint8_t NextStage = 0;
  std::array<uint8_t, 6> Isid{};
  uint16_t Tsih = 0;
  uint32_t Itt = 0;
  uint16_t Cid = 0;
  uint32_t CmdSN = 0;
  uint32_t ExpStatSN = 0;
  uint32_t DataSegmentLength = 0;
  std::string Text;  // the data segment, pad excluded
  std::vector<std::pair<std::string, std::string>> Keys;

  bool Has(const std::string &Key) const;
  // The first value of Key, or "" when absent.
  std::string Value(const std::string &Key) const;
  // The keys in order, "Key=Value" each.
  std::vector<std::string> KeyNames() const;
};

// Null when Bytes are not one whole Login Request PDU (header, data, pad).
std::optional<LOGIN_REQUEST> ParseLoginRequest(const std::vector<uint8_t> &Bytes);

// Bytes of a PDU's data segment length field, from its first 48 bytes.
uint32_t PduDataLength(const uint8_t *Header);

// One Login Response, field by field.
struct LOGIN_RESPONSE {
  uint8_t Opcode = 0x23;
  uint8_t Flags = 0;  // T, C, CSG, NSG
  std::array<uint8_t, 6> Isid{};
  uint16_t Tsih = 0;
  uint32_t Itt = 0;
  uint32_t StatSN = 0;
  uint32_t ExpCmdSN = 0;
  uint32_t MaxCmdSN = 0;
  uint8_t StatusClass = 0;
  uint8_t StatusDetail = 0;
  std::string Text;

  bool Transit() const { return (Flags & 0x80) != 0; }
  // The PDU on the wire, its data zero-padded to 4 bytes.
  std::vector<uint8_t> Bytes() const;
};

// "key=value" entries, each with its NUL.
std::string KeyText(const std::vector<std::string> &Entries);

std::vector<uint8_t> Md5(const std::vector<uint8_t> &Data);
std::string HexOf(const std::vector<uint8_t> &Bytes);

class ScriptedTarget {
 public:
  enum class AUTH { None, OneWay, Mutual };

  // --- What the target is ---------------------------------------------------------
  std::string TargetName = "iqn.2024-01.org.example:disk";
  AUTH Auth = AUTH::None;
  // The account the initiator must log in with.
  std::string ChapName = "initiator-user";
  std::string ChapSecret = "initiator-secret";
  // What the target answers mutual CHAP with.
  std::string MutualName = "target-user";
  std::string MutualSecret = "target-secret-1";
  uint16_t PortalGroupTag = 1;
  // Assigned in the response that ends the login; IntermediateTsih goes in all others.
  uint16_t Tsih = 0x1234;
  uint16_t IntermediateTsih = 0;
  uint32_t FirstStatSN = 0x1000;
  // The identifier and challenge the target sends in CHAP.
  uint8_t ChapIdentifier = 7;
  std::vector<uint8_t> ChapChallenge = std::vector<uint8_t>(16, 0x5A);
  // The answer of the operational stage.
  std::string OperationalAnswer;
  // When set, the first request is answered with a redirection there ("a.b.c.d:port").
  std::string RedirectTo;
  // Answers longer than this go out in parts with the C bit (0: never).
  size_t SplitAt = 0;

  // Last say over every response before it goes out: the count of responses sent
  // before it, the request it answers, the response.
  std::function<void(size_t Index, const LOGIN_REQUEST &Request, LOGIN_RESPONSE &Response)> Edit;

  // --- What happened --------------------------------------------------------------
  std::vector<LOGIN_REQUEST> Requests;
  size_t ResponsesSent = 0;
  // Why the target last refused a login, for messages (never a secret).
  std::string Failure;

  ScriptedTarget();

  // The reply to one request PDU: one response (or nothing for bytes that are not a
  // request). A new connection starts with Reset().
  std::vector<uint8_t> Answer(const std::vector<uint8_t> &RequestPdu);
  void Reset();

  // The operational answer a target gives that accepts everything offered.
  static std::string DefaultOperationalAnswer();

 private:
  LOGIN_RESPONSE Respond(const LOGIN_REQUEST &Request);
  LOGIN_RESPONSE SecurityAnswer(const LOGIN_REQUEST &Request);
  LOGIN_RESPONSE Refuse(const LOGIN_REQUEST &Request, uint8_t Class, uint8_t Detail,
                        const std::string &Why);

  enum class STEP { Start, Algorithm, Response, Operational };
  STEP Step_ = STEP::Start;
  uint32_t StatSN_ = 0;
  // The rest of an answer that goes out in parts, and the flags of its last part.
  std::string Pending_;
  uint8_t PendingFlags_ = 0;
  uint16_t PendingTsih_ = 0;
  // The operational keys the initiator has offered in this login: a key is
  // negotiated once, and answered once.
  std::set<std::string> OperationalKeysSeen_;
  bool OperationalAnswered_ = false;
};
