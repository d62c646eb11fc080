// What a port's iSCSI settings look like in the variable store, written from the
// stored layout as the firmware's setup would leave it: the initiator name, the
// session settings and the CHAP settings of one port, named by its MAC text.
// The driver reads them; this encoder shares no code with it, so that a
// misreading of the layout on either side shows as a failed login.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/firmware.h"

namespace boot {

enum class Chap : uint8_t { None = 0, OneWay = 1, Mutual = 2 };

struct PortSettings {
  bool Enabled = true;
  bool Dhcp = false;
  std::array<uint8_t, 4> InitiatorAddress{};
  std::array<uint8_t, 4> SubnetMask{};
  std::array<uint8_t, 4> Gateway{};
  bool TargetFromDhcp = false;
  std::string TargetName;
  std::array<uint8_t, 4> TargetAddress{};
  uint16_t TargetPort = 3260;
  // The SCSI LUN structure: four big-endian 16-bit groups.
  std::array<uint8_t, 8> Lun{};
  std::array<uint8_t, 6> Isid{};

  Chap ChapType = Chap::None;
  std::string ChapName, ChapSecret, ReverseChapName, ReverseChapSecret;
};

// Sizes of the two records.
inline constexpr size_t SessionSettingsSize = 259;
inline constexpr size_t ChapSettingsSize = 289;

// "00-11-22-33-44-AA", and "\0064" after it on VLAN 100.
std::u16string PortVariableName(const std::array<uint8_t, 6> &Mac, uint16_t VlanId);

// The 259-byte session settings record and the 289-byte CHAP settings record.
// Texts longer than their fields are refused (std::invalid_argument).
std::vector<uint8_t> EncodeSessionSettings(const PortSettings &Settings);
std::vector<uint8_t> EncodeChapSettings(const PortSettings &Settings);

// The ISID a port gets by default: its MAC address with the top two bits of the
// first byte cleared (an OUI-format ISID).
std::array<uint8_t, 6> DefaultIsid(const std::array<uint8_t, 6> &Mac);

// Stores both records of the port and the system's initiator name ("I_NAME",
// lower-cased as the name service keeps it), non-volatile with boot-service
// access.
void StorePortSettings(platform::VariableStore &Variables, const std::array<uint8_t, 6> &Mac,
                       uint16_t VlanId, const PortSettings &Settings);
void StoreInitiatorName(platform::VariableStore &Variables, const std::string &Name);

// For a port whose records a store kept from an earlier run: only what a new run of the
// same target changes (its TCP port and the CHAP secrets of Settings) is written into
// them, the rest stays as the user saved it. False, and nothing written, when the port
// has no stored records of the right sizes.
bool RenewStoredPortTarget(platform::VariableStore &Variables, const std::array<uint8_t, 6> &Mac,
                           uint16_t VlanId, const PortSettings &Settings);

}  // namespace boot
