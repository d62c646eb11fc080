#include "tools/boot/port_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "uefi/protocol/iscsi_initiator_name.h"

namespace boot {

namespace {

// Vendor of the CHAP settings records.
constexpr EFI_GUID ChapStoreGuid = {
    0x786EC0AC, 0x65AE, 0x4D1B, {0xB1, 0x37, 0x0D, 0x11, 0x0A, 0x48, 0x37, 0x97}};
constexpr UINT32 NonVolatileBootService = 0x3;

// A NUL-terminated text in a field of Size bytes.
void PutText(std::vector<uint8_t> &Record, size_t Offset, size_t Size, const std::string &Text,
             const char *What) {
  // The + 1 keeps room for the NUL, which is never copied because the zero-filled record already
  // holds it: a 224-byte field takes at most 223 bytes of text. The message names the field
  // through What and not its content, so a CHAP secret that is too long does not end up in it.
  if (Text.size() + 1 > Size) {
    throw std::invalid_argument(std::string(What) + " is longer than " + std::to_string(Size - 1) +
                                " bytes");
  }
  std::memcpy(Record.data() + Offset, Text.data(), Text.size());
}

template <size_t N>
void PutBytes(std::vector<uint8_t> &Record, size_t Offset, const std::array<uint8_t, N> &Bytes) {
  std::memcpy(Record.data() + Offset, Bytes.data(), N);
}

}  // namespace

std::u16string PortVariableName(const std::array<uint8_t, 6> &Mac, uint16_t VlanId) {
  std::string Text;
  char Pair[8];
  for (size_t Index = 0; Index < Mac.size(); Index++) {
    std::snprintf(Pair, sizeof(Pair), Index == 0 ? "%02X" : "-%02X", Mac[Index]);
    Text += Pair;
  }
  if (VlanId != 0) {
    // The VLAN digits are lower-case hex while the MAC is upper-case, so VLAN 4094 adds "\0ffe".
    std::snprintf(Pair, sizeof(Pair), "\\%04x", VlanId);
    Text += Pair;
  }
  return std::u16string(Text.begin(), Text.end());
}

// Where the fields a new run of a target changes lie in the two records.
constexpr size_t TargetPortAt = 243, ChapSecretAt = 128, ReverseChapSecretAt = 272,
                 ChapSecretSize = 17;

std::vector<uint8_t> EncodeSessionSettings(const PortSettings &S) {
  std::vector<uint8_t> Record(SessionSettingsSize, 0);
  Record[0] = S.Enabled ? 1 : 0;
  Record[1] = S.Dhcp ? 1 : 0;
  PutBytes(Record, 2, S.InitiatorAddress);
  PutBytes(Record, 6, S.SubnetMask);
  PutBytes(Record, 10, S.Gateway);
  Record[14] = S.TargetFromDhcp ? 1 : 0;
  PutText(Record, 15, 224, S.TargetName, "the target name");
  PutBytes(Record, 239, S.TargetAddress);
  Record[TargetPortAt] = static_cast<uint8_t>(S.TargetPort);
  Record[TargetPortAt + 1] = static_cast<uint8_t>(S.TargetPort >> 8);
  PutBytes(Record, 245, S.Lun);
  PutBytes(Record, 253, S.Isid);
  return Record;
}

std::vector<uint8_t> EncodeChapSettings(const PortSettings &S) {
  std::vector<uint8_t> Record(ChapSettingsSize, 0);
  Record[0] = static_cast<uint8_t>(S.ChapType);
  PutText(Record, 1, 127, S.ChapName, "the CHAP name");
  PutText(Record, ChapSecretAt, ChapSecretSize, S.ChapSecret, "the CHAP secret");
  PutText(Record, 145, 127, S.ReverseChapName, "the reverse CHAP name");
  PutText(Record, ReverseChapSecretAt, ChapSecretSize, S.ReverseChapSecret,
          "the reverse CHAP secret");
  return Record;
}

std::array<uint8_t, 6> DefaultIsid(const std::array<uint8_t, 6> &Mac) {
  std::array<uint8_t, 6> Isid = Mac;
  Isid[0] &= 0x3F;
  return Isid;
}

void StorePortSettings(platform::VariableStore &Variables, const std::array<uint8_t, 6> &Mac,
                       uint16_t VlanId, const PortSettings &Settings) {
  std::u16string Name = PortVariableName(Mac, VlanId);
  Variables.Set(Name, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, NonVolatileBootService,
                EncodeSessionSettings(Settings));
  Variables.Set(Name, ChapStoreGuid, NonVolatileBootService, EncodeChapSettings(Settings));
}

void StoreInitiatorName(platform::VariableStore &Variables, const std::string &Name) {
  if (Name.size() + 1 > 224) {
    throw std::invalid_argument("the initiator name is longer than 223 bytes");
  }
  std::vector<uint8_t> Value;
  for (char C : Name) {
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    Value.push_back(static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(C))));
  }
  Value.push_back(0);
  Variables.Set(u"I_NAME", EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, NonVolatileBootService, Value);
}

bool RenewStoredPortTarget(platform::VariableStore &Variables, const std::array<uint8_t, 6> &Mac,
                           uint16_t VlanId, const PortSettings &Settings) {
  std::u16string Name = PortVariableName(Mac, VlanId);
  std::optional<platform::Variable> Session =
      Variables.Get(Name, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  std::optional<platform::Variable> Chap = Variables.Get(Name, ChapStoreGuid);
  if (!Session || !Chap || Session->Data.size() != SessionSettingsSize ||
      Chap->Data.size() != ChapSettingsSize) {
    return false;
  }
  std::vector<uint8_t> Renewed = EncodeSessionSettings(Settings);
  std::copy_n(Renewed.begin() + TargetPortAt, 2, Session->Data.begin() + TargetPortAt);
  Renewed = EncodeChapSettings(Settings);
  for (size_t At : {ChapSecretAt, ReverseChapSecretAt}) {
    std::copy_n(Renewed.begin() + At, ChapSecretSize, Chap->Data.begin() + At);
  }
  Variables.Set(Name, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, Session->Attributes, Session->Data);
  Variables.Set(Name, ChapStoreGuid, Chap->Attributes, Chap->Data);
  return true;
}

}  // namespace boot
