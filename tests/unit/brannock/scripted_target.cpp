/*
 * Plays the target's side of an iSCSI login: Answer takes a request PDU as bytes and returns the
 * response as bytes. It parses and logs the request, then either sends on the rest of a split
 * answer or asks Respond, which handles stage 1 itself and leaves stage 0, with its CHAP exchange,
 * to SecurityAnswer. The login step, the operational keys seen, the StatSN and text still to be
 * sent carry over between requests, so these must come in login order, with Reset before a new
 * login.
 */
#include "tests/unit/brannock/scripted_target.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t LoginRequestOpcode = 0x03;
// These flags sit in byte 1 above the stages: bits 3-2 hold the current stage, bits 1-0 the next.
// 0x87 thus reads as transit from stage 1 to stage 3.
constexpr uint8_t Transit = 0x80;
constexpr uint8_t Continue = 0x40;

uint32_t Load32(const uint8_t *At) {
  return (uint32_t)At[0] << 24 | (uint32_t)At[1] << 16 | (uint32_t)At[2] << 8 | At[3];
}
uint16_t Load16(const uint8_t *At) {
  return (uint16_t)(At[0] << 8 | At[1]);
}
void Store32(uint8_t *At, uint32_t Value) {
  At[0] = (uint8_t)(Value >> 24);
  At[1] = (uint8_t)(Value >> 16);
  At[2] = (uint8_t)(Value >> 8);
  At[3] = (uint8_t)Value;
}
void Store16(uint8_t *At, uint16_t Value) {
  At[0] = (uint8_t)(Value >> 8);
  At[1] = (uint8_t)Value;
}

// "0x" and hexadecimal digits into bytes; nullopt for anything else.
std::optional<std::vector<uint8_t>> BytesOfHex(const std::string &Text) {
  // The prefix has two characters, so an even total means whole bytes: "0x" alone and "0xABC" are
  // both refused.
  if (Text.size() < 3 || Text[0] != '0' || (Text[1] != 'x' && Text[1] != 'X') ||
      Text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes;
  for (size_t At = 2; At < Text.size(); At += 2) {
    unsigned Value;
    if (std::sscanf(Text.substr(At, 2).c_str(), "%2x", &Value) != 1) {
      return std::nullopt;
    }
    Bytes.push_back((uint8_t)Value);
  }
  return Bytes;
}

// MD5 over identifier, secret and challenge, in just this order. It serves both directions: to
// check the initiator with ChapSecret and to answer its challenge with MutualSecret.
std::vector<uint8_t> ChapResponse(uint8_t Identifier, const std::string &Secret,
                                  const std::vector<uint8_t> &Challenge) {
  std::vector<uint8_t> Data{Identifier};
  Data.insert(Data.end(), Secret.begin(), Secret.end());
  Data.insert(Data.end(), Challenge.begin(), Challenge.end());
  return Md5(Data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

bool LOGIN_REQUEST::Has(const std::string &Key) const {
  for (const auto &[Name, Value] : Keys) {
    if (Name == Key) {
      return true;
    }
  }
  return false;
}

// The first of several equal keys wins. A missing key and one with an empty value both give "", so
// a caller that must tell them apart uses Has.
std::string LOGIN_REQUEST::Value(const std::string &Key) const {
  for (const auto &[Name, Value] : Keys) {
    if (Name == Key) {
      return Value;
    }
  }
  return "";
}

std::vector<std::string> LOGIN_REQUEST::KeyNames() const {
  std::vector<std::string> Names;
  for (const auto &Entry : Keys) {
    Names.push_back(Entry.first);
  }
  return Names;
}

uint32_t PduDataLength(const uint8_t *Header) {
  return (uint32_t)Header[5] << 16 | (uint32_t)Header[6] << 8 | Header[7];
}

std::optional<LOGIN_REQUEST> ParseLoginRequest(const std::vector<uint8_t> &Bytes) {
  if (Bytes.size() < 48) {
    return std::nullopt;
  }
  const uint8_t *H = Bytes.data();
  LOGIN_REQUEST Request;
  Request.Opcode = H[0];
  Request.Flags = H[1];
  Request.Transit = (H[1] & Transit) != 0;
  Request.Continue = (H[1] & Continue) != 0;
  Request.CurrentStage = (H[1] >> 2) & 3;
  Request.NextStage = H[1] & 3;
  std::memcpy(Request.Isid.data(), H + 8, 6);
  Request.Tsih = Load16(H + 14);
  Request.Itt = Load32(H + 16);
  Request.Cid = Load16(H + 20);
  Request.CmdSN = Load32(H + 24);
  Request.ExpStatSN = Load32(H + 28);
  Request.DataSegmentLength = PduDataLength(H);
  size_t Padded = (Request.DataSegmentLength + 3) & ~3u;
  // The mask drops the bits above the opcode, so 0x43 is taken like 0x03. The size must match to
  // the byte, pad included (5 data bytes need 56 in all); the copy into Text relies on it.
  if ((H[0] & 0x3F) != LoginRequestOpcode || Bytes.size() != 48 + Padded) {
    return std::nullopt;
  }
  Request.Text.assign(Bytes.begin() + 48, Bytes.begin() + 48 + Request.DataSegmentLength);
  size_t Start = 0;
  while (Start < Request.Text.size()) {
    size_t End = Request.Text.find('\0', Start);
    if (End == std::string::npos) {
      End = Request.Text.size();
    }
    std::string Entry = Request.Text.substr(Start, End - Start);
    size_t Equals = Entry.find('=');
    // An entry without '=' becomes a key with an empty value, as substr up to npos takes it whole.
    // A value may itself contain '=', since the first one splits.
    Request.Keys.emplace_back(Entry.substr(0, Equals),
                              Equals == std::string::npos ? "" : Entry.substr(Equals + 1));
    Start = End + 1;
  }
  return Request;
}

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

std::vector<uint8_t> LOGIN_RESPONSE::Bytes() const {
  std::vector<uint8_t> Out(48, 0);
  Out[0] = Opcode;
  Out[1] = Flags;
  Out[5] = (uint8_t)(Text.size() >> 16);
  Out[6] = (uint8_t)(Text.size() >> 8);
  Out[7] = (uint8_t)Text.size();
  std::memcpy(&Out[8], Isid.data(), 6);
  Store16(&Out[14], Tsih);
  Store32(&Out[16], Itt);
  Store32(&Out[24], StatSN);
  Store32(&Out[28], ExpCmdSN);
  Store32(&Out[32], MaxCmdSN);
  Out[36] = StatusClass;
  Out[37] = StatusDetail;
  Out.insert(Out.end(), Text.begin(), Text.end());
  Out.resize(48 + ((Text.size() + 3) & ~size_t{3}), 0);
  return Out;
}

std::string KeyText(const std::vector<std::string> &Entries) {
  std::string Out;
  for (const std::string &Entry : Entries) {
    Out += Entry;
    Out += '\0';
  }
  return Out;
}

std::vector<uint8_t> Md5(const std::vector<uint8_t> &Data) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  EVP_Digest(Data.data(), Data.size(), Digest, &Length, EVP_md5(), nullptr);
  return std::vector<uint8_t>(Digest, Digest + Length);
}

// SecurityAnswer compares the initiator's CHAP_R with this as text, so it must come with "0x" and
// upper-case digits to match.
std::string HexOf(const std::vector<uint8_t> &Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out = "0x";
  for (uint8_t Byte : Bytes) {
    Out += Digits[Byte >> 4];
    Out += Digits[Byte & 0xF];
  }
  return Out;
}

// ---------------------------------------------------------------------------
// The target
// ---------------------------------------------------------------------------

std::string ScriptedTarget::DefaultOperationalAnswer() {
  return KeyText({"HeaderDigest=None", "DataDigest=None", "ErrorRecoveryLevel=0", "InitialR2T=Yes",
                  "ImmediateData=Yes", "MaxRecvDataSegmentLength=262144", "MaxBurstLength=262144",
                  "FirstBurstLength=65536", "MaxConnections=1", "DataPDUInOrder=Yes",
                  "DataSequenceInOrder=Yes", "DefaultTime2Wait=2", "DefaultTime2Retain=20",
                  "MaxOutstandingR2T=1"});
}

ScriptedTarget::ScriptedTarget() : OperationalAnswer(DefaultOperationalAnswer()) {
  Reset();
}

// Forgets the login under way but keeps the logged Requests and the ResponsesSent count, which run
// on across logins. PendingFlags_ and PendingTsih_ need no clearing: they are set together with
// Pending_ and read only while it holds text.
void ScriptedTarget::Reset() {
  Step_ = STEP::Start;
  StatSN_ = FirstStatSN;
  Pending_.clear();
  OperationalKeysSeen_.clear();
  OperationalAnswered_ = false;
}

// Step_ is left alone, so a request that follows is judged at the same step. The response names
// the current stage without transit. A redirect comes through here too, and its empty reason
// clears Failure.
LOGIN_RESPONSE ScriptedTarget::Refuse(const LOGIN_REQUEST &Request, uint8_t Class, uint8_t Detail,
                                      const std::string &Why) {
  LOGIN_RESPONSE Response;
  Response.Flags = (uint8_t)(Request.CurrentStage << 2);
  Response.StatusClass = Class;
  Response.StatusDetail = Detail;
  Failure = Why;
  return Response;
}

LOGIN_RESPONSE ScriptedTarget::SecurityAnswer(const LOGIN_REQUEST &Request) {
  LOGIN_RESPONSE Response;
  Response.Flags = 0;  // CSG 0, and T only where both sides move on
  switch (Step_) {
    case STEP::Start: {
      if (Request.Value("TargetName") != TargetName) {
        return Refuse(Request, 2, 3, "unknown target " + Request.Value("TargetName"));
      }
      if (!RedirectTo.empty()) {
        LOGIN_RESPONSE Redirect = Refuse(Request, 1, 1, "");
        Redirect.Text = KeyText({"TargetAddress=" + RedirectTo});
        return Redirect;
      }
      std::string Method = Auth == AUTH::None ? "None" : "CHAP";
      // The initiator may offer a list: "CHAP,None" contains either method and is accepted for
      // both.
      if (Request.Value("AuthMethod").find(Method) == std::string::npos) {
        return Refuse(Request, 2, 1, "AuthMethod " + Request.Value("AuthMethod"));
      }
      Response.Text = KeyText(
          {"TargetPortalGroupTag=" + std::to_string(PortalGroupTag), "AuthMethod=" + Method});
      if (Auth == AUTH::None) {
        if (Request.Transit) {
          Response.Flags = Transit | 1;
          Step_ = STEP::Operational;
        }
      } else {
        Step_ = STEP::Algorithm;
      }
      return Response;
    }
    case STEP::Algorithm:
      if (Request.Value("CHAP_A") != "5") {
        return Refuse(Request, 2, 1, "CHAP_A " + Request.Value("CHAP_A"));
      }
      Response.Text = KeyText({"CHAP_A=5", "CHAP_I=" + std::to_string(ChapIdentifier),
                               "CHAP_C=" + HexOf(ChapChallenge)});
      Step_ = STEP::Response;
      return Response;
    case STEP::Response: {
      // Worked out from the identifier and challenge that the algorithm step sent, so neither may
      // change between the two requests.
      std::string Expected = HexOf(ChapResponse(ChapIdentifier, ChapSecret, ChapChallenge));
      if (Request.Value("CHAP_N") != ChapName || Request.Value("CHAP_R") != Expected) {
        return Refuse(Request, 2, 1, "initiator failed CHAP");
      }
      // Refuses both mismatches: a challenge from the initiator where one-way CHAP is set, and
      // none where mutual is. Past this check a mutual login has a CHAP_I to read.
      if (Request.Has("CHAP_I") != (Auth == AUTH::Mutual)) {
        return Refuse(Request, 2, 1, "mutual CHAP not as configured");
      }
      if (Auth == AUTH::Mutual) {
        std::optional<std::vector<uint8_t>> Challenge = BytesOfHex(Request.Value("CHAP_C"));
        if (!Challenge) {
          return Refuse(Request, 2, 1, "initiator challenge " + Request.Value("CHAP_C"));
        }
        uint8_t Identifier = (uint8_t)std::stoul(Request.Value("CHAP_I"));
        Response.Text =
            KeyText({"CHAP_N=" + MutualName,
                     "CHAP_R=" + HexOf(ChapResponse(Identifier, MutualSecret, *Challenge))});
      }
      if (Request.Transit) {
        Response.Flags = Transit | 1;
        Step_ = STEP::Operational;
      }
      return Response;
    }
    case STEP::Operational:
      break;
  }
  // The initiator asked again after the target had moved on.
  Response.Flags = Transit | 1;
  return Response;
}

LOGIN_RESPONSE ScriptedTarget::Respond(const LOGIN_REQUEST &Request) {
  // Only stage 0 goes by Step_. A login that opens in stage 1 is answered without a security
  // exchange.
  if (Request.CurrentStage == 0) {
    return SecurityAnswer(Request);
  }
  LOGIN_RESPONSE Response;
  Response.Flags = 1 << 2;
  if (Request.CurrentStage != 1) {
    return Refuse(Request, 2, 0, "stage " + std::to_string(Request.CurrentStage));
  }
  // A key offered again would be negotiated twice, which a target refuses as
  // an initiator error.
  for (const auto &[Key, Value] : Request.Keys) {
    // insert reports false for a key already in the set, which covers a repeat within one request
    // as well as one from an earlier request of the login.
    if (!OperationalKeysSeen_.insert(Key).second) {
      return Refuse(Request, 2, 0, Key + " negotiated twice");
    }
  }
  // Its answer to them goes out once; later requests of the stage get an
  // empty one.
  if (!OperationalAnswered_) {
    Response.Text = OperationalAnswer;
    OperationalAnswered_ = true;
  }
  if (Request.Transit) {
    Response.Flags |= Transit | 3;
    Response.Tsih = Tsih;
  }
  return Response;
}

std::vector<uint8_t> ScriptedTarget::Answer(const std::vector<uint8_t> &RequestPdu) {
  std::optional<LOGIN_REQUEST> Parsed = ParseLoginRequest(RequestPdu);
  if (!Parsed) {
    return {};
  }
  const LOGIN_REQUEST &Request = *Parsed;
  Requests.push_back(Request);
  LOGIN_RESPONSE Response;
  if (!Pending_.empty()) {
    // The initiator asks for the rest of a continued answer.
    Response.Flags = PendingFlags_;
    Response.Text = Pending_;
    Response.Tsih = PendingTsih_;
    // Emptied before the split below, which may fill it again: with SplitAt 10, a text of 25 bytes
    // goes out as 10, 10 and 5. Respond is not called here, so keys in such a request are logged
    // but not negotiated.
    Pending_.clear();
  } else {
    Response = Respond(Request);
  }
  if (Response.StatusClass == 0 && SplitAt != 0 && Response.Text.size() > SplitAt) {
    Pending_ = Response.Text.substr(SplitAt);
    // The real flags and Tsih wait for the last part. Flags of 0x87 go out as 0x44 on the parts
    // before it, since a response must not both continue and transit.
    PendingFlags_ = Response.Flags;
    PendingTsih_ = Response.Tsih;
    Response.Text.resize(SplitAt);
    Response.Flags = (uint8_t)((Response.Flags & 0x0C) | Continue);
    Response.Tsih = 0;
  }
  // A response that does not complete the login gets IntermediateTsih if it has none. On the
  // transit to stage 3 a Tsih of zero is left as it is.
  if (Response.Tsih == 0 && !(Response.Transit() && (Response.Flags & 3) == 3)) {
    Response.Tsih = IntermediateTsih;
  }
  Response.Isid = Request.Isid;
  Response.Itt = Request.Itt;
  Response.StatSN = StatSN_++;
  Response.ExpCmdSN = Request.CmdSN;
  Response.MaxCmdSN = Request.CmdSN + 31;
  // The hook runs once the fields are filled in, so its changes have the last word, and before
  // Bytes, which derives the length field and pad from the text it leaves. The count it gets does
  // not yet include this response.
  if (Edit) {
    Edit(ResponsesSent, Request, Response);
  }
  ResponsesSent++;
  return Response.Bytes();
}
