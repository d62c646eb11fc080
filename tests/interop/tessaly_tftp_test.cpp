// Tessaly's TFTP download from Debian's tftpd-hpa: the size asked for with
// "tsize" (and a server that refuses it), the buffer steps up to 16 MiB, the
// progress bar and counter as the console shows them, a missing file, a server
// that stops answering, and installations with static and DHCP addresses.
#include <memory>
#include <string>
#include <vector>

#include "platform/net/dhcp4.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/tftpd.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"

namespace tessaly_test {
namespace {

using platform::Utf16;

constexpr char Mac[] = "020000000001";
const std::string StaticPath = std::string("PciRoot(0x0)/Pci(0x2,0x0)/MAC(") + Mac +
                               ",0x1)/IPv4(127.0.0.1,UDP,Static,127.0.0.1,0.0.0.0,255.0.0.0)/";
const std::string DhcpPath = std::string("PciRoot(0x0)/Pci(0x2,0x0)/MAC(") + Mac +
                             ",0x1)/IPv4(127.0.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/";
constexpr UINT64 MiB = 1 << 20;

platform::FirmwareOptions Clock(bool RealTime) {
  platform::FirmwareOptions Options;
  Options.RealTime = RealTime;
  return Options;
}

platform::NicOptions DemoNic() {
  platform::NicOptions Options;
  Options.Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  return Options;
}

size_t Occurrences(const std::string &Text, const std::string &Part) {
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) {
    Count++;
  }
  return Count;
}

// The bar line as the console shows it once Filled cells are drawn.
std::string BarLine(size_t Filled, UINT64 Kilobytes) {
  std::string Bar = "[" + std::string(40, ' ') + "]";
  for (size_t Cell = 1; Cell < Filled; Cell++) {
    Bar[Cell] = '=';
  }
  Bar[Filled] = '>';
  char Figure[16];
  std::snprintf(Figure, sizeof(Figure), " %7llu Kb", static_cast<unsigned long long>(Kilobytes));
  return Bar + Figure;
}

std::string CounterLine(UINT64 Kilobytes) {
  char Figure[16];
  std::snprintf(Figure, sizeof(Figure), "%7llu Kb", static_cast<unsigned long long>(Kilobytes));
  return Figure;
}

class TftpTest : public TessalyTest {
 protected:
  explicit TftpTest(bool RealTime = true) : TessalyTest(Clock(RealTime)) {}

  void SetUp() override {
    TessalyTest::SetUp();
    Port = std::make_unique<platform::Nic>(Fw, DemoNic());
  }
  void TearDown() override {
    if (Port != nullptr) {
      EXPECT_TRUE(Port->Mtftp4()->Children().empty()) << "an MTFTP4 child was left behind";
    }
    Dhcp.reset();
    Port.reset();
    TessalyTest::TearDown();
  }

  // A server of the test's own, which the controller's MTFTP4 service reaches.
  interop::TftpServer &StartServer(bool RefuseTransferSize) {
    interop::TftpServerOptions Options;
    Options.RefuseTransferSize = RefuseTransferSize;
    Server = std::make_unique<interop::TftpServer>(Options);
    Port->Mtftp4()->SetDefaultServerPort(Server->Port());
    return *Server;
  }

  // One installation with Path the only candidate (its status is the result).
  EFI_STATUS InstallFrom(const std::string &Path) {
    Fw.Console().Out().Clear();
    SetDefaultPaths(Utf16(Path));
    return InstallTree();
  }

  // The published copy, up to Size bytes.
  std::vector<UINT8> Published(size_t Size) const {
    std::optional<std::vector<UINT8>> Tree = PublishedTree();
    if (!Tree) {
      return {};
    }
    Tree->resize(std::min(Tree->size(), Size));
    return *Tree;
  }

  std::string ConsoleText() { return Fw.Console().Out().Text(); }

  std::unique_ptr<platform::Nic> Port;
  std::unique_ptr<platform::Dhcp4Service> Dhcp;
  std::unique_ptr<interop::TftpServer> Server;
};

// ---------------------------------------------------------------------------
// Sizes, buffers and the display
// ---------------------------------------------------------------------------

TEST_F(TftpTest, FileSizesAgainstTheBufferSteps) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  struct Case {
    const char *Name;
    UINT64 Size;
    bool RefuseTransferSize;
    EFI_STATUS Expected;
    std::vector<UINT64> Buffers;  // the read attempts' buffer sizes
  } Cases[] = {
      {"100000 bytes, announced", 100000, false, EFI_SUCCESS, {100000}},
      {"100000 bytes, not announced", 100000, true, EFI_SUCCESS, {8 * MiB}},
      {"10 MiB, not announced", 10 * MiB, true, EFI_SUCCESS, {8 * MiB, 16 * MiB}},
      {"exactly 16 MiB, not announced", 16 * MiB, true, EFI_SUCCESS, {8 * MiB, 16 * MiB}},
      {"16 MiB and a byte, not announced",
       16 * MiB + 1,
       true,
       EFI_BUFFER_TOO_SMALL,
       {8 * MiB, 16 * MiB}},
      {"16 MiB and a byte, announced", 16 * MiB + 1, false, EFI_BUFFER_TOO_SMALL, {}},
      // An empty file is no device tree; "tsize 0" sizes no buffer.
      {"empty, announced", 0, false, EFI_END_OF_FILE, {8 * MiB}},
      {"empty, not announced", 0, true, EFI_END_OF_FILE, {8 * MiB}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
    StartServer(C.RefuseTransferSize);
    std::vector<UINT8> Content = interop::NumberedBytes(C.Size);
    Server->AddFile("big.bin", Content);
    size_t Reads = Port->Mtftp4()->ReadBufferSizes().size();

    EXPECT_STATUS(C.Expected, InstallFrom(StaticPath + "big.bin"));
    std::vector<UINT64> Buffers(Port->Mtftp4()->ReadBufferSizes().begin() + Reads,
                                Port->Mtftp4()->ReadBufferSizes().end());
    EXPECT_EQ(Buffers, C.Buffers);
    std::string Text = ConsoleText();
    // Every attempt that did not fit says so, the last one too when the next
    // buffer would pass 16 MiB.
    size_t Retries = C.Expected == EFI_BUFFER_TOO_SMALL ? C.Buffers.size() : C.Buffers.size() - 1;
    EXPECT_EQ(Occurrences(Text, "Downloading failed, file larger than expected.\r\n"), Retries);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_TRUE(Published(C.Size) == Content) << "the published copy differs";
      EXPECT_EQ(PublishedPages(), (C.Size + 4095) / 4096);
      EXPECT_EQ(Text.find("Failed to download"), std::string::npos) << Text.substr(0, 400);
    } else {
      EXPECT_EQ(PublishedTable(), nullptr);
      EXPECT_NE(Text.find("Failed to download the file - Error=" +
                          std::string(C.Expected == EFI_END_OF_FILE ? "End of File"
                                                                    : "Buffer Too Small") +
                          "\r\n"),
                std::string::npos)
          << Text.substr(0, 400);
      EXPECT_EQ(Text.find("Failed to allocate"), std::string::npos);
    }
    EXPECT_EQ(Leaks(), "");
  }
}

// With the size announced the bar fills cell by cell; 53 backspaces take the
// cursor back over the line before each redraw.
TEST_F(TftpTest, AnnouncedSizeDrawsTheBar) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(false);
  Server->AddFile("fdt.dtb", interop::NumberedBytes(100000));
  ASSERT_STATUS(EFI_SUCCESS, InstallFrom(StaticPath + "fdt.dtb"));

  std::string Text = ConsoleText();
  const std::string Start = "Downloading the file <fdt.dtb> from the TFTP server\r\n[" +
                            std::string(40, ' ') + "]       0 Kb";
  EXPECT_EQ(Text.substr(0, Start.size()), Start);
  std::string Erase(53, '\b');
  // Every cell is gained once; 2500 bytes a cell over 512-byte blocks.
  EXPECT_EQ(Occurrences(Text, Erase), 40u);
  EXPECT_NE(Text.find(Erase + BarLine(1, 2) + Erase + BarLine(2, 5)), std::string::npos);
  EXPECT_EQ(Text.substr(Text.size() - (53 + 53 + 2)), Erase + BarLine(40, 97) + "\r\n");
  // What stays on the screen.
  std::optional<std::pair<UINTN, UINTN>> At = Fw.Console().Out().Find("Downloading the file");
  ASSERT_TRUE(At.has_value());
  EXPECT_EQ(Fw.Console().Out().Row(At->second + 1), BarLine(40, 97));
}

// Without a size the counter moves every 51200 bytes; its first redraw erases
// two characters more than the 8 of "    0 Kb".
TEST_F(TftpTest, UnannouncedSizeDrawsTheCounter) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(true);
  Server->AddFile("fdt.dtb", interop::NumberedBytes(10 * MiB));
  ASSERT_STATUS(EFI_SUCCESS, InstallFrom(StaticPath + "fdt.dtb"));

  std::string Text = ConsoleText();
  std::string Erase(10, '\b');
  const std::string Line = "Downloading the file <fdt.dtb> from the TFTP server\r\n";
  // The 8 MiB attempt: 163 steps of 50 KiB fit, then the retry from the start.
  const std::string First = Line + "    0 Kb" + Erase + CounterLine(50) + Erase + CounterLine(100);
  EXPECT_EQ(Text.substr(0, First.size()), First);
  size_t Retry = Text.find("Downloading failed, file larger than expected.\r\n");
  ASSERT_NE(Retry, std::string::npos);
  EXPECT_EQ(Occurrences(Text.substr(0, Retry), Erase), 8 * MiB / 51200);
  EXPECT_EQ(Occurrences(Text.substr(Retry), Erase), 10 * MiB / 51200);
  EXPECT_EQ(Text.substr(Retry + 48, Line.size() + 8), Line + "    0 Kb");
  EXPECT_EQ(Text.substr(Text.size() - 12), CounterLine(10200) + "\r\n");
  std::optional<std::pair<UINTN, UINTN>> At = Fw.Console().Out().Find("Downloading failed");
  ASSERT_TRUE(At.has_value());
  EXPECT_EQ(Fw.Console().Out().Row(At->second + 2), CounterLine(10200));
}

TEST_F(TftpTest, OnlyTheQueryCarriesAnOption) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(false);
  Server->AddFile("fdt.dtb", SampleTree("options"));
  ASSERT_STATUS(EFI_SUCCESS, InstallFrom(StaticPath + "fdt.dtb"));
  // The children are gone; the service counted what they did.
  EXPECT_EQ(Port->Mtftp4()->ChildrenCreated(), 1u);
  platform::Mtftp4Stats Stats = Port->Mtftp4()->TotalStats();
  EXPECT_EQ(Stats.Requests, 2u);  // GetInfo, then ReadFile
  EXPECT_EQ(Stats.Retransmissions, 0u);
  EXPECT_EQ(Port->Mtftp4()->RequestOptions(),
            (std::vector<std::vector<std::string>>{{"tsize=0"}, {}}));
  EXPECT_EQ(Port->Mtftp4()->ReadBufferSizes(), std::vector<UINT64>{SampleTree("options").size()});
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(TftpTest, AMissingFileIsTheServersError) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(false);
  EXPECT_STATUS(EFI_TFTP_ERROR, InstallFrom(StaticPath + "missing.dtb"));
  std::optional<platform::Mtftp4ErrorPacket> Error = Port->Mtftp4()->LastError();
  ASSERT_TRUE(Error.has_value());
  EXPECT_EQ(Error->Code, EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND);
  EXPECT_EQ(ConsoleText(),
            "Downloading the file <missing.dtb> from the TFTP server\r\n\r\n"
            "Failed to download the file - Error=TFTP Error\r\n");
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_EQ(Leaks(), "");
}

// Paths of the right kinds with nodes that do not hold what they claim are
// refused before anything goes on the network.
TEST_F(TftpTest, BadNodesNeverReachTheServer) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(false);
  struct Case {
    const char *Name;
    std::string Path;
    EFI_STATUS Expected;
  } Cases[] = {
      {"a name outside ASCII", StaticPath + "fdt\xC4\xAF.dtb", EFI_INVALID_PARAMETER},
      {"an empty name", StaticPath, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_STATUS(C.Expected, InstallFrom(C.Path));
    EXPECT_EQ(Port->Mtftp4()->ChildrenCreated(), 0u);
    EXPECT_EQ(Leaks(), "");
  }
}

// The virtual clock lets the six tries of four seconds pass at once.
class TftpStallTest : public TftpTest {
 protected:
  TftpStallTest() : TftpTest(false) {}
};

TEST_F(TftpStallTest, AServerThatStopsAnsweringTimesOut) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(false);
  Server->AddFile("fdt.dtb", interop::NumberedBytes(300000));
  Port->Mtftp4()->OnPacket([this](UINT16 OpCode, UINT16 Block) {
    if (OpCode == EFI_MTFTP4_OPCODE_DATA && Block == 100) {
      Server->Pause();
    }
  });
  UINT64 Start = Fw.Clock().Now();
  EXPECT_STATUS(EFI_TIMEOUT, InstallFrom(StaticPath + "fdt.dtb"));
  Server->Resume();
  // The last ACK went out six times, four seconds apart.
  EXPECT_EQ(Port->Mtftp4()->TotalStats().Retransmissions, 5u);
  EXPECT_GE(Fw.Clock().Now() - Start, 24'000'000'000ULL);
  std::string Text = ConsoleText();
  const std::string End = "\r\nFailed to download the file - Error=Time out\r\n";
  ASSERT_GE(Text.size(), End.size());
  EXPECT_EQ(Text.substr(Text.size() - End.size()), End);
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_EQ(Leaks(), "");
}

// ---------------------------------------------------------------------------
// Installations through the candidate list, static and by DHCP
// ---------------------------------------------------------------------------

platform::Dhcp4ScriptedOffer LoopbackOffer() {
  platform::Dhcp4ScriptedOffer Offer;
  Offer.Offer.YourAddress = {{127, 0, 0, 1}};
  Offer.Offer.Options = {
      platform::Dhcp4Option::Address(54, {{127, 0, 0, 1}}),
      platform::Dhcp4Option::Address(1, {{255, 0, 0, 0}}),
      platform::Dhcp4Option::Address(3, {{127, 0, 0, 1}}),
      platform::Dhcp4Option::Number(51, 3600),
  };
  return Offer;
}

TEST_F(TftpTest, InstallationsFromTheDefaultList) {
  ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  StartServer(false);
  Dhcp = std::make_unique<platform::Dhcp4Service>(Fw, Port->Handle());
  Dhcp->SetOffers({LoopbackOffer()});
  struct Case {
    const char *Name;
    std::string Path;
    bool LeaseOfAnother;  // another agent holds the lease already
  } Cases[] = {
      {"static addresses", StaticPath, false},
      {"addresses by DHCP", DhcpPath, false},
      {"a lease another agent holds", DhcpPath, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Model = std::string("tftp ") + C.Name;
    Server->AddFile("fdt.dtb", SampleTree(Model));
    Fw.Variables().Remove(u"Fdt", FDT_PATH_VARIABLE_GUID);
    SetDefaultPaths(Utf16(C.Path + "fdt.dtb;bad"));
    EFI_HANDLE Other = nullptr;
    EFI_DHCP4_PROTOCOL *OtherDhcp = nullptr;
    if (C.LeaseOfAnother) {
      ASSERT_STATUS(EFI_SUCCESS, Dhcp->Binding()->CreateChild(Dhcp->Binding(), &Other));
      OtherDhcp = Dhcp->Child(Other)->Protocol();
      EFI_DHCP4_CONFIG_DATA Config{};
      ASSERT_STATUS(EFI_SUCCESS, OtherDhcp->Configure(OtherDhcp, &Config));
      ASSERT_STATUS(EFI_SUCCESS, OtherDhcp->Start(OtherDhcp, nullptr));
    }
    Dhcp->ClearLogs();

    ASSERT_STATUS(EFI_SUCCESS, InstallTree());
    std::string Source = DecompileTree(*PublishedTree());
    EXPECT_NE(Source.find("model = \"" + Model + "\";"), std::string::npos) << Source;
    bool Stopped = false;
    for (const platform::Dhcp4Call &Call : Dhcp->Calls()) {
      Stopped |= Call.Member == "Stop";
    }
    if (C.Path == StaticPath) {
      EXPECT_TRUE(Dhcp->Calls().empty()) << "a static node asks no DHCP";
    } else if (C.LeaseOfAnother) {
      EXPECT_FALSE(Stopped) << "another agent's lease was given up";
      EXPECT_EQ(Dhcp->Dhcp4State(), Dhcp4Bound);
    } else {
      EXPECT_TRUE(Stopped) << "the loader's own lease stays";
      // The request asked for the mask and the router.
      ASSERT_FALSE(Dhcp->Sent().empty());
      const platform::Dhcp4Option *Asked = Dhcp->Sent().front().Find(55);
      ASSERT_NE(Asked, nullptr);
      EXPECT_EQ(Asked->Data, (std::vector<UINT8>{1, 3}));
    }
    if (Other != nullptr) {
      (void)OtherDhcp->Stop(OtherDhcp);
      ASSERT_STATUS(EFI_SUCCESS, Dhcp->Binding()->DestroyChild(Dhcp->Binding(), Other));
    }
    EXPECT_TRUE(Dhcp->Children().empty());
    EXPECT_EQ(Leaks(), "");
  }
}

}  // namespace
}  // namespace tessaly_test
