// The initiator's DHCP work against the platform: a network controller with a DHCP4
// service whose server the test scripts, the agent's handle, and a session whose
// settings copy starts out filled with marker values, so that a test sees which fields
// were written.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/brannock/dhcp.h"
#include "platform/net/dhcp4.h"
#include "platform/net/nic.h"
#include "tests/unit/support/platform_fixture.h"

namespace dhcp_test {

inline constexpr EFI_GUID IMAGE_MARK = {
    0x3A61C0B2, 0x77D4, 0x4E19, {0x8B, 0x05, 0x6C, 0x2E, 0x91, 0xD4, 0x30, 0x11}};
inline UINT8 Dummy[4];

inline constexpr char ROOT_PATH[] = "iscsi:192.168.1.10:6:3261:1:iqn.2001-04.test:disk1";

inline EFI_IPv4_ADDRESS Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return {{A, B, C, D}};
}

inline std::string Text(const EFI_IPv4_ADDRESS &A) {
  return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." +
         std::to_string(A.Addr[2]) + "." + std::to_string(A.Addr[3]);
}

// An offer of 192.168.1.<Host> from 192.168.1.2, with a mask, two routers, two DNS
// servers and, when asked, the root path; acked as offered.
inline platform::Dhcp4ScriptedOffer Offer(UINT8 Host, const char *RootPath) {
  platform::Dhcp4Reply Reply;
  Reply.YourAddress = Ip(192, 168, 1, Host);
  Reply.ServerAddress = Ip(192, 168, 1, 3);
  Reply.Options = {
      platform::Dhcp4Option::Address(54, Ip(192, 168, 1, 2)),
      platform::Dhcp4Option::Address(1, Ip(255, 255, 255, 0)),
      platform::Dhcp4Option::Addresses(3, {Ip(192, 168, 1, 254), Ip(192, 168, 1, 253)}),
      platform::Dhcp4Option::Addresses(6, {Ip(192, 168, 1, 53), Ip(192, 168, 1, 54)})};
  if (RootPath != nullptr) {
    Reply.Options.push_back(platform::Dhcp4Option::Text(17, RootPath));
  }
  platform::Dhcp4ScriptedOffer Scripted;
  Scripted.Offer = Reply;
  return Scripted;
}

class DhcpFixture : public PlatformFixture {
 protected:
  DhcpFixture() {
    EXPECT_STATUS(EFI_SUCCESS, Fw.InstallProtocol(&Image, IMAGE_MARK, Dummy));
    Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
    Mark(Session.get());
  }

  // Marker values in everything DHCP may write.
  static void Mark(ISCSI_SESSION_CONTEXT *S) {
    std::memset(S, 0, sizeof(*S));
    ISCSI_SESSION_SETTINGS &Settings = S->SessionSettings;
    Settings.IscsiEnabled = 1;
    Settings.DhcpEnabled = 1;
    Settings.InitiatorAddress = Ip(9, 9, 9, 1);
    Settings.InitiatorSubnetMask = Ip(9, 9, 9, 2);
    Settings.InitiatorGateway = Ip(9, 9, 9, 3);
    std::strcpy(Settings.TargetName, "iqn.marker");
    Settings.TargetIpAddress = Ip(9, 9, 9, 4);
    Settings.TargetPort = 1;
    std::memset(Settings.BootLun, 0xEE, sizeof(Settings.BootLun));
    S->PrimaryDnsServer = Ip(9, 9, 9, 5);
    S->SecondaryDnsServer = Ip(9, 9, 9, 6);
    S->DhcpServerAddress = Ip(9, 9, 9, 7);
  }

  EFI_STATUS Acquire(bool TargetFromDhcp) {
    Session->SessionSettings.TargetFromDhcp = TargetFromDhcp ? 1 : 0;
    return DhcpAcquire(Image, Nic.Handle(), Session.get());
  }

  // No DHCP4 child, no holder, and the machine stopped: nothing of the exchange is left.
  void ExpectReleased(const std::string &What) {
    EXPECT_TRUE(Dhcp.Children().empty()) << What;
    EXPECT_EQ(Dhcp.Holder(), nullptr) << What;
    EXPECT_EQ(Dhcp.Dhcp4State(), Dhcp4Stopped) << What;
    EXPECT_EQ(NewAllocations(), "") << What;
  }

  platform::Nic Nic{Fw};
  platform::Dhcp4Service Dhcp{Fw, Nic.Handle(), {.SnpMode = [this] { return Nic.Mode(); }}};
  EFI_HANDLE Image = nullptr;
  std::unique_ptr<ISCSI_SESSION_CONTEXT> Session;
};

}  // namespace dhcp_test
