// A TFTP installation against tftpd-hpa with every call into the platform preempted in
// turn: the timers armed then (the DHCP exchange's among them) fall due right there.
// The installation either publishes the tree or fails with a clear status, and neither
// pages, pool nor a DHCP4 or MTFTP4 child is left behind.
#include <memory>

#include "platform/net/dhcp4.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/tftpd.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"
#include "tests/fault/preemption_sweep.h"

namespace tessaly_test {
namespace {

platform::FirmwareOptions RealClock() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

class TftpPreemptionTest : public TessalyTest {
 protected:
  TftpPreemptionTest() : TessalyTest(RealClock()) {}
};

TEST_F(TftpPreemptionTest, ADownloadSurvivesEveryPreemption) {
  platform::NicOptions Options;
  Options.Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  platform::Nic Port(Fw, Options);
  platform::Dhcp4Service Dhcp(Fw, Port.Handle());
  platform::Dhcp4ScriptedOffer Offer;
  Offer.Offer.YourAddress = {{127, 0, 0, 1}};
  Offer.Offer.Options = {platform::Dhcp4Option::Address(54, {{127, 0, 0, 1}}),
                         platform::Dhcp4Option::Address(1, {{255, 0, 0, 0}})};
  Dhcp.SetOffers({Offer});
  interop::TftpServer Server;
  Server.AddFile("fdt.dtb", SampleTree("sweep"));
  Port.Mtftp4()->SetDefaultServerPort(Server.Port());
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());

  for (const char *Addressing :
       {"Static,127.0.0.1,0.0.0.0,255.0.0.0", "DHCP,0.0.0.0,0.0.0.0,0.0.0.0"}) {
    SCOPED_TRACE(Addressing);
    SetDefaultPaths(platform::Utf16(std::string("PciRoot(0x0)/Pci(0x2,0x0)/MAC(020000000001,0x1)/"
                                                "IPv4(127.0.0.1,UDP,") +
                                    Addressing + ")/fdt.dtb"));
    fault_test::SweepPreemptions(
        Fw, 10,
        [&] {
          (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
          return InstallTree();
        },
        [&](EFI_STATUS Status, bool) {
          if (EFI_ERROR(Status)) {
            EXPECT_EQ(PublishedTable(), nullptr);
          } else {
            EXPECT_EQ(*PublishedTree(), SampleTree("sweep"));
          }
          EXPECT_EQ(Leaks(), "");
          EXPECT_TRUE(Port.Mtftp4()->Children().empty());
          EXPECT_TRUE(Dhcp.Children().empty());
          ASSERT_TRUE(Fw.Faults().empty()) << Fw.Faults().front();
        },
        [] {});
  }
}

}  // namespace
}  // namespace tessaly_test
