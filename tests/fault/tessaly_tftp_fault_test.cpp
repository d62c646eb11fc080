// Every allocation of a TFTP installation failed in turn, against tftpd-hpa:
// the installation fails cleanly or succeeds, and neither pages, pool nor a
// DHCP4 or MTFTP4 child is left behind.
#include <memory>

#include "platform/net/dhcp4.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/tftpd.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"

namespace tessaly_test {
namespace {

platform::FirmwareOptions RealClock() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

class TftpFaultTest : public TessalyTest {
 protected:
  TftpFaultTest() : TessalyTest(RealClock()) {}
};

TEST_F(TftpFaultTest, AnAllocationFailureAnywhereLosesNothing) {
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
  interop::TftpServerOptions NoSize;
  NoSize.RefuseTransferSize = true;
  interop::TftpServer SizeRefused(NoSize);
  SizeRefused.AddFile("fdt.dtb", SampleTree("sweep"));
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());

  struct Case {
    const char *Addressing;
    interop::TftpServer *Server;  // the second one refuses "tsize": the file moves pages
  } Cases[] = {
      {"Static,127.0.0.1,0.0.0.0,255.0.0.0", &Server},
      {"DHCP,0.0.0.0,0.0.0.0,0.0.0.0", &Server},
      {"Static,127.0.0.1,0.0.0.0,255.0.0.0", &SizeRefused},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Addressing);
    Port.Mtftp4()->SetDefaultServerPort(C.Server->Port());
    SetDefaultPaths(platform::Utf16(std::string("PciRoot(0x0)/Pci(0x2,0x0)/MAC(020000000001,0x1)/"
                                                "IPv4(127.0.0.1,UDP,") +
                                    C.Addressing + ")/fdt.dtb"));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryAllocationFailureClean(SampleTree("sweep"), 4, [&] {
      EXPECT_TRUE(Port.Mtftp4()->Children().empty());
      EXPECT_TRUE(Dhcp.Children().empty());
    }));
  }
}

}  // namespace
}  // namespace tessaly_test
