// ./run boot against a target the user names by URL instead of the tgtd it
// starts itself: the port settings that reach it from this host, and the
// words for the ways it can fail (a portal that cannot be reached, a login
// the target refuses, a LUN it does not have). Nothing here writes to the
// target's disk.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tools/boot/iscsi_url.h"
#include "tools/boot/port_settings.h"
#include "tools/boot/scsi_disk.h"

namespace boot {

// The address this host sends from towards Url's portal and its subnet mask:
// From when given (an address of this host), else the one the kernel routes
// from (no packet is sent); nothing, with *Why, when there is no route.
struct SOURCE_ADDRESS {
  std::array<uint8_t, 4> Address{};
  std::array<uint8_t, 4> SubnetMask{255, 255, 255, 255};
};
std::optional<SOURCE_ADDRESS> SourceAddressFor(const ISCSI_URL &Url,
                                               const std::optional<std::array<uint8_t, 4>> &From,
                                               std::string *Why);

// The subnet mask of the host's interface whose subnet holds Address
// (255.255.255.255 when none does).
std::array<uint8_t, 4> SubnetMaskOf(const std::array<uint8_t, 4> &Address);

// "a.b.c.d".
std::string DottedQuad(const std::array<uint8_t, 4> &Address);

// What the setup form would store for a port that boots from Url: the
// source address, the target, its LUN and the CHAP of the URL.
PortSettings SettingsForUrl(const ISCSI_URL &Url, const SOURCE_ADDRESS &Source,
                            const std::array<uint8_t, 6> &Mac);

// Whether a TCP connection to the portal opens within TimeoutMs; nothing when
// it does, else why not ("Connection refused", "no answer within 3 s").
std::optional<std::string> PortalUnreachable(const ISCSI_URL &Url, const SOURCE_ADDRESS &Source,
                                             int TimeoutMs = 3000);

// Why a login failed, from what the target answered it (the bytes the
// login's connection received): who refused what, in words, with the
// target's login status class and detail when it refused.
struct LOGIN_PARTIES {
  std::string Portal, TargetName, InitiatorName, InitiatorAddress;
  std::string ChapUser, TargetChapUser;  // empty: no CHAP, one-way CHAP
};
std::string LoginRefusal(const std::vector<uint8_t> &Received, const LOGIN_PARTIES &Parties);

// Why the target has no logical unit behind the pass-thru's LUN (INQUIRY
// reports none there, or commands fail with LOGICAL UNIT NOT SUPPORTED);
// nothing when it has one.
std::optional<std::string> LunMissing(ScsiDisk &Disk);

// What the logical unit is when it is not a disk a firmware boots from
// ("a storage array controller (SCSI device type 0x0C)"); nothing for a disk
// or when INQUIRY does not say.
std::optional<std::string> NotADisk(ScsiDisk &Disk);

}  // namespace boot
