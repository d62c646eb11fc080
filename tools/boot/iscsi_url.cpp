#include "tools/boot/iscsi_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "drivers/brannock/config_form_questions.h"

namespace boot {

namespace {

constexpr const char *Scheme = "iscsi://";
// What the stored settings hold (the field sizes less their terminator), and
// for secrets what the iSCSI form asks for: a URL sets up the port as the form
// would, so a secret the form refuses is refused here too.
constexpr size_t LongestTargetName = ISCSI_FORM_NAME_MAX;
constexpr size_t LongestChapName = ISCSI_FORM_CHAP_NAME_MAX;
constexpr size_t ShortestSecret = ISCSI_FORM_CHAP_SECRET_MIN;
constexpr size_t LongestSecret = ISCSI_FORM_CHAP_SECRET_MAX;
// Flat space addressing reaches 16383.
constexpr uint32_t LargestLun = 16383;

// Refuses the empty string and signs as well, so that std::stoul can't throw on what passes,
// provided the caller also bounds the length.
bool Digits(const std::string &Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<std::array<uint8_t, 4>> DottedQuad(const std::string &Text) {
  in_addr Address{};
  if (inet_pton(AF_INET, Text.c_str(), &Address) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> Bytes;
  std::memcpy(Bytes.data(), &Address, 4);
  return Bytes;
}

// A secret's length, checked; the secret itself never goes into *Why.
bool SecretFits(const std::string &Secret, const char *Whose, std::string *Why) {
  if (Secret.size() < ShortestSecret || Secret.size() > LongestSecret) {
    *Why = std::string(Whose) + " must be " + std::to_string(ShortestSecret) + " to " +
           std::to_string(LongestSecret) + " characters long (it has " +
           std::to_string(Secret.size()) + ")";
    return false;
  }
  return true;
}

bool NameFits(const std::string &Name, const char *Whose, std::string *Why) {
  if (Name.empty() || Name.size() > LongestChapName) {
    *Why = std::string(Whose) + " must be 1 to " + std::to_string(LongestChapName) +
           " characters long";
    return false;
  }
  return true;
}

}  // namespace

// Uses the host as the URL wrote it, not the resolved address.
std::string ISCSI_URL::Portal() const {
  return Host + ":" + std::to_string(Port);
}

// The first two of the eight bytes carry the LUN. Below 256 the number stands alone in the second
// byte. Above that, 0x40 in the first byte marks flat space addressing and the low six bits hold
// the upper part: LUN 300 (0x12C) gives 0x41, 0x2C. LargestLun keeps Lun >> 8 at 0x3F or less,
// clear of the marker bits.
std::array<uint8_t, 8> ISCSI_URL::LunBytes() const {
  if (Lun < 256) {
    return {0, static_cast<uint8_t>(Lun), 0, 0, 0, 0, 0, 0};
  }
  return {static_cast<uint8_t>(0x40 | (Lun >> 8)), static_cast<uint8_t>(Lun), 0, 0, 0, 0, 0, 0};
}

// Either entry is empty when the URL set no such secret.
std::vector<std::string> ISCSI_URL::Secrets() const {
  return {Password, TargetPassword};
}

std::optional<std::array<uint8_t, 4>> ResolveIpv4(const std::string &Host) {
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo *Found = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> Bytes;
  // Takes the first address of the list and copies it out before the list is freed.
  std::memcpy(Bytes.data(), &reinterpret_cast<sockaddr_in *>(Found->ai_addr)->sin_addr, 4);
  freeaddrinfo(Found);
  return Bytes;
}

bool IsIscsiUrl(const std::string &Text) {
  return Text.rfind(Scheme, 0) == 0;
}

// Every refusal returns nullopt with a reason in *Why, so Why must not be null; on success it is
// left alone.
std::optional<ISCSI_URL> ParseIscsiUrl(const std::string &Text, const char *EnvironmentPassword,
                                       std::string *Why, RESOLVER Resolve) {
  ISCSI_URL Url;
  if (!IsIscsiUrl(Text)) {
    *Why = "does not start with iscsi://";
    return std::nullopt;
  }
  std::string Rest = Text.substr(std::strlen(Scheme));
  std::string Query;
  // The query goes first, so that an @, / or : in target_password isn't taken for a separator of
  // the parts before it.
  if (size_t Mark = Rest.find('?'); Mark != std::string::npos) {
    Query = Rest.substr(Mark + 1);
    Rest.resize(Mark);
  }
  // Target names never hold an "@", secrets may: the last one ends the user part.
  if (size_t At = Rest.rfind('@'); At != std::string::npos) {
    std::string UserPart = Rest.substr(0, At);
    Rest = Rest.substr(At + 1);
    // The first % ends the user name, so a password may hold more of them: u%a%b@host has the
    // password a%b. Nothing is percent-decoded.
    size_t Percent = UserPart.find('%');
    Url.User = UserPart.substr(0, Percent);
    if (Percent != std::string::npos) {
      Url.Password = UserPart.substr(Percent + 1);
    } else if (EnvironmentPassword != nullptr) {
      Url.Password = EnvironmentPassword;
    }
    if (!NameFits(Url.User, "the CHAP user name", Why)) {
      return std::nullopt;
    }
    if (Url.Password.empty()) {
      *Why = "names the CHAP user " + Url.User +
             " but no password (give it after a %, or in LIBISCSI_CHAP_PASSWORD)";
      return std::nullopt;
    }
    if (!SecretFits(Url.Password, "the CHAP password", Why)) {
      return std::nullopt;
    }
  }

  size_t Slash = Rest.find('/');
  if (Slash == std::string::npos) {
    *Why = "has no /<target-iqn>/<lun> after the portal";
    return std::nullopt;
  }
  std::string Authority = Rest.substr(0, Slash);
  std::string Path = Rest.substr(Slash + 1);
  // Must come before the search for a colon, which would cut an IPv6 address apart.
  if (!Authority.empty() && Authority.front() == '[') {
    *Why = "names an IPv6 portal; the initiator speaks IPv4 only";
    return std::nullopt;
  }
  if (size_t Colon = Authority.find(':'); Colon != std::string::npos) {
    std::string Port = Authority.substr(Colon + 1);
    Authority.resize(Colon);
    // The length limit runs before std::stoul, so the number can't overflow. It counts leading
    // zeros too: 03260 passes, 003260 doesn't.
    if (!Digits(Port) || Port.size() > 5 || std::stoul(Port) == 0 || std::stoul(Port) > 65535) {
      *Why = "has the port \"" + Port + "\"; a port is a number from 1 to 65535";
      return std::nullopt;
    }
    Url.Port = static_cast<uint16_t>(std::stoul(Port));
  }
  if (Authority.empty()) {
    *Why = "names no portal host";
    return std::nullopt;
  }
  Url.Host = Authority;

  size_t LunSlash = Path.rfind('/');
  if (LunSlash == std::string::npos) {
    *Why = "has no /<lun> after the target name";
    return std::nullopt;
  }
  Url.TargetName = Path.substr(0, LunSlash);
  std::string Lun = Path.substr(LunSlash + 1);
  // For iqn.x/1/ the last slash leaves an empty LUN and the name iqn.x/1; the digits after the
  // earlier slash show that only the final / is too much.
  if (size_t Before = Url.TargetName.rfind('/');
      Lun.empty() && Before != std::string::npos && Digits(Url.TargetName.substr(Before + 1))) {
    *Why = "has a / after the LUN " + Url.TargetName.substr(Before + 1) +
           "; the URL ends with the LUN";
    return std::nullopt;
  }
  if (Url.TargetName.empty() || Url.TargetName.find('/') != std::string::npos) {
    *Why = "has no target name between the portal and the LUN";
    return std::nullopt;
  }
  if (Url.TargetName.size() > LongestTargetName) {
    *Why = "has a target name longer than " + std::to_string(LongestTargetName) + " characters";
    return std::nullopt;
  }
  if (!Digits(Lun) || Lun.size() > 5 || std::stoul(Lun) > LargestLun) {
    *Why = "has the LUN \"" + Lun + "\"; a LUN is a number from 0 to " + std::to_string(LargestLun);
    return std::nullopt;
  }
  Url.Lun = static_cast<uint32_t>(std::stoul(Lun));

  // Arguments: name=value joined by "&".
  size_t Start = 0;
  while (Start < Query.size()) {
    size_t End = Query.find('&', Start);
    std::string Argument = Query.substr(Start, End == std::string::npos ? End : End - Start);
    // A single & at the end is accepted, while an empty argument between two is refused as an
    // unknown name. Of a repeated name the last value counts.
    Start = End == std::string::npos ? Query.size() : End + 1;
    // Only the first = separates, so a secret may contain others.
    size_t Equals = Argument.find('=');
    std::string Name = Argument.substr(0, Equals);
    std::string Value = Equals == std::string::npos ? "" : Argument.substr(Equals + 1);
    if ((Name == "target_user" || Name == "target_password") && Value.empty()) {
      *Why = "has the argument " + Name + " without a value";
      return std::nullopt;
    }
    if (Name == "target_user") {
      Url.TargetUser = Value;
    } else if (Name == "target_password") {
      Url.TargetPassword = Value;
    } else {
      *Why = "has the argument \"" + Name + "\"; only target_user and target_password are known";
      return std::nullopt;
    }
  }
  // Either argument alone brings both checks into force, so target_user without target_password is
  // refused for its length of 0.
  if (!Url.TargetUser.empty() || !Url.TargetPassword.empty()) {
    if (Url.User.empty()) {
      *Why = "asks the target to authenticate itself but names no CHAP user of ours";
      return std::nullopt;
    }
    if (!NameFits(Url.TargetUser, "target_user", Why) ||
        !SecretFits(Url.TargetPassword, "target_password", Why)) {
      return std::nullopt;
    }
  }

  std::optional<std::array<uint8_t, 4>> Address = DottedQuad(Url.Host);
  if (!Address) {
    Address = Resolve(Url.Host);
  }
  if (!Address) {
    *Why = "names the host " + Url.Host + ", which has no IPv4 address";
    return std::nullopt;
  }
  Url.Address = *Address;
  return Url;
}

std::string RedactedUrl(const std::string &Text) {
  std::string Out = Text;
  // The user part's password.
  size_t Query = Out.find('?');
  // Finds the same @ as the parser: the last one before the query.
  size_t At = Out.rfind('@', Query == std::string::npos ? std::string::npos : Query);
  size_t From = IsIscsiUrl(Out) ? std::strlen(Scheme) : 0;
  if (At != std::string::npos && At >= From) {
    size_t Percent = Out.find('%', From);
    if (Percent != std::string::npos && Percent < At) {
      Out.replace(Percent + 1, At - Percent - 1, "<secret>");
    }
  }
  // The target's password among the arguments.
  Query = Out.find('?');
  // Without a query the search starts at the end and finds nothing. Each round masks one value up
  // to the next &, so repeated arguments are all covered.
  for (size_t Name = Out.find("target_password=", Query == std::string::npos ? Out.size() : Query);
       Name != std::string::npos; Name = Out.find("target_password=", Name + 1)) {
    size_t Value = Name + std::strlen("target_password=");
    size_t End = Out.find('&', Value);
    Out.replace(Value, (End == std::string::npos ? Out.size() : End) - Value, "<secret>");
  }
  return Out;
}

}  // namespace boot
