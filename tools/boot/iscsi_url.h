// The target of ./run boot given as a URL of the form libiscsi's tools take,
// so that one string serves iscsi-ls, iscsi-inq and the firmware alike:
//
//   iscsi://[<user>[%<password>]@]<host>[:<port>]/<target-iqn>/<lun>
//          [?target_user=<name>&target_password=<secret>]
//
// A user without a password takes the password from LIBISCSI_CHAP_PASSWORD,
// as libiscsi does, so that the secret need not be on a command line. The
// target's name and secret make the CHAP mutual. Hosts are IPv4 addresses or
// names that resolve to one (the initiator speaks IPv4 only).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boot {

struct ISCSI_URL {
  std::string Host;  // as written
  std::array<uint8_t, 4> Address{};
  uint16_t Port = 3260;
  std::string TargetName;
  uint32_t Lun = 0;
  std::string User, Password;              // one-way CHAP when User is set
  std::string TargetUser, TargetPassword;  // mutual CHAP when set

  // "host:port".
  std::string Portal() const;
  // The LUN as the SCSI LUN structure holds it (peripheral addressing below
  // 256, flat space addressing above).
  std::array<uint8_t, 8> LunBytes() const;
  // Every secret, for redacting messages.
  std::vector<std::string> Secrets() const;
};

// Resolves a host name to its first IPv4 address; nothing when it has none.
using RESOLVER = std::optional<std::array<uint8_t, 4>> (*)(const std::string &Host);
std::optional<std::array<uint8_t, 4>> ResolveIpv4(const std::string &Host);

// True when Text is meant as a target URL (starts with "iscsi://").
bool IsIscsiUrl(const std::string &Text);

// The URL taken apart, or nothing with *Why saying what is wrong with it (in
// words that never hold a secret). EnvironmentPassword is what
// LIBISCSI_CHAP_PASSWORD holds (null: unset).
std::optional<ISCSI_URL> ParseIscsiUrl(const std::string &Text, const char *EnvironmentPassword,
                                       std::string *Why, RESOLVER Resolve = ResolveIpv4);

// The URL as it may be shown: every password replaced by "<secret>".
std::string RedactedUrl(const std::string &Text);

}  // namespace boot
