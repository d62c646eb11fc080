// The MTFTP4 service's own state and the transfer engine it runs
// (mtftp4_transfer.cpp), shared by the protocol entries (mtftp4.cpp).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/mtftp4.h"

namespace platform {

struct Mtftp4Service::State {
  Firmware &Fw;
  EFI_HANDLE Controller;
  Mtftp4ServiceOptions Options;
  EFI_MTFTP4_SERVICE_BINDING_PROTOCOL Binding{};
  std::vector<std::unique_ptr<Mtftp4Child>> Children;
  std::map<std::string, EFI_STATUS> Failures;
  UINT64 Created = 0;
  Mtftp4Stats Retired;  // of destroyed children
  std::optional<Mtftp4ErrorPacket> LastError;
  std::vector<UINT64> ReadBufferSizes;
  std::vector<std::vector<std::string>> RequestOptions;
  std::function<void(UINT16, UINT16)> Observer;

  State(Firmware &F, EFI_HANDLE C, Mtftp4ServiceOptions O)
      : Fw(F), Controller(C), Options(std::move(O)) {}
  bool Alive() const { return Firmware::Current() == &Fw; }
  // True (with the status) when a failure was armed for Member.
  bool Injected(const char *Member, EFI_STATUS *Status) {
    auto Found = Failures.find(Member);
    if (Found == Failures.end()) {
      return false;
    }
    *Status = Found->second;
    Failures.erase(Found);
    return true;
  }
  EFI_STATUS CreateChild(EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE ChildHandle);
};

struct Mtftp4Child::State {
  Mtftp4Service::State &Service;
  EFI_HANDLE Handle = nullptr;
  EFI_MTFTP4_PROTOCOL *Protocol = nullptr;  // pool, so that creating a child can fail
  bool Configured = false;
  bool Busy = false;
  EFI_MTFTP4_CONFIG_DATA Config{};
  std::optional<Mtftp4ErrorPacket> LastError;
  Mtftp4Stats Stats;

  explicit State(Mtftp4Service::State &S) : Service(S) {}
  Firmware &Fw() const { return Service.Fw; }
};

namespace mtftp4 {

inline UINT32 Ip4Value(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) |
         (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

inline bool ContiguousMask(UINT32 Mask) {
  UINT32 Host = ~Mask;
  return (Host & (Host + 1)) == 0;
}

// Not 0, not broadcast, not class D or E.
inline bool HostAddress(UINT32 Address) {
  return Address != 0 && Address != 0xFFFFFFFF && (Address >> 28) < 0xE;
}

inline UINT16 Be16(const UINT8 *Bytes) {
  return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]);
}

// The option pairs of an OACK packet; none when the packet is malformed.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> OackPairs(
    const UINT8 *Packet, size_t Length);

// A read of the token to its end (the token's Status is the caller's to set).
EFI_STATUS RunReadFile(Mtftp4Child::State &C, EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);

// A request with the options and the server's first answer, as GetInfo returns it.
EFI_STATUS RunGetInfo(Mtftp4Child::State &C, EFI_MTFTP4_PROTOCOL *This,
                      const EFI_MTFTP4_OVERRIDE_DATA *OverrideData, const UINT8 *Filename,
                      const UINT8 *ModeStr, UINT8 OptionCount, const EFI_MTFTP4_OPTION *OptionList,
                      UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet);

}  // namespace mtftp4
}  // namespace platform
