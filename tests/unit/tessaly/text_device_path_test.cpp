// Tessaly's own reading of textual device paths gives the nodes the platform's
// conversion protocol gives for every form the loaders read, and nothing for
// text that is not a device path.
#include <cstring>

#include "drivers/tessaly/text_device_path_parser.h"
#include "platform/device_path_text.h"
#include "support/pool_device_path.h"
#include "tests/unit/support/platform_fixture.h"

// Parses device path texts with ParseTextDevicePath and compares the resulting bytes with those of
// platform::DevicePathFromText. Other texts must be refused with a null result. The last test
// makes single allocations fail and checks that no memory stays behind. All of them go through the
// helper Tessaly, which copies the path into a vector and frees the original, so a test never
// holds pool memory.
const IMAGE_FRAME gImageFrame = {};

namespace {

using platform::Utf16;

class TextDevicePathTest : public PlatformFixture {};

std::optional<std::vector<UINT8>> Tessaly(const std::u16string &Text) {
  EFI_DEVICE_PATH_PROTOCOL *Path = ParseTextDevicePath(Text.c_str());
  if (Path == nullptr) {
    return std::nullopt;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  std::vector<UINT8> Out(Bytes, Bytes + DevicePathSize(Path));
  PoolFree(Path);
  return Out;
}

TEST_F(TextDevicePathTest, TheFormsTheLoadersReadAsThePlatformReadsThem) {
  // Numbers may be decimal or hexadecimal, and some arguments may be left out, as in "PciRoot()".
  // After a first node, text that fits no node form is read as a file name, even with brackets in
  // it, such as "a file (1).dtb".
  const char *Texts[] = {
      "PciRoot(0x0)/Pci(0x1F,0x7)/MAC(0002f700570b,0x1)",
      "PciRoot()/Pci(3,0)",
      "MAC(0002f700570b,0x1)/IPv4(192.168.1.1)/fdt.dtb",
      "MAC(0002f700570b)/IPv4(192.168.1.1,UDP,Static,192.168.1.20,192.168.1.254,255.255.255.0)/"
      "dir\\fdt.dtb",
      "MAC(0002f700570b,0x1)/IPv4(10.0.0.1:69,TCP,DHCP,0.0.0.0:1024,0.0.0.0,0.0.0.0)",
      "MAC(0002f700570b,0x1)/IPv4(10.0.0.1,17)",
      "MemoryMapped(0xB,0x1000,0x2000)",
      "MemoryMapped(11,4096,0xFFFFFFFFFFFFFFFF)",
      "VenHw(0A0B0C0D-1112-1314-2122-232425262728)",
      "VenHw(0a0b0c0d-1112-1314-2122-232425262728,00FF10)/HD(1,GPT,4252414E-4E4F-434B-8000-"
      "000000000002,0x800,0x77DF)/\\EFI\\fdt.dtb",
      "HD(2,MBR,0x4252414E,0x800,0x1000)/\\FDT.DTB",
      "HD(1,MBR,0x1)",
      "/VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,"
      "00)/HD(1,0x01,0,0x800,0xf800)/\\fdt.dtb",
      "Fv(6E3A1C52-9B0D-4F27-B841-2C5E7390A61D)/FvFile(4B6B2A1E-0C5D-4E6F-9A7B-8C9D0E1F2A3B)",
      "PciRoot(0x0)/a file (1).dtb",
      "PciRoot(0x0)/(x)",
  };
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    std::optional<std::vector<UINT8>> Mine = Tessaly(Utf16(Text));
    // A refused text stops here, before the byte comparison.
    ASSERT_TRUE(Mine.has_value());
    EXPECT_EQ(Mine, platform::DevicePathFromText(Utf16(Text)));
  }
}

TEST_F(TextDevicePathTest, TextThatIsNotADevicePathGivesNothing) {
  // Several entries sit just past a limit accepted above: PCI device 0x20 after 0x1F, or a length
  // one above the largest 64-bit value. Others break a field: port 70000 exceeds 16 bits, and
  // eleven hex digits do not make whole bytes. "fdt.dtb" alone is refused because no node comes
  // before it.
  const char *Texts[] = {
      "",
      "fs0:\\fdt.dtb",
      "fdt.dtb",
      "Unknown(1)",
      "Pci(0x1)",
      "Pci(0x20,0x0)",
      "PciRoot(0x0)/Pci(0x0,9)",
      "PciRoot(0x0)/",
      "PciRoot(0x0)//fdt.dtb",
      "PciRoot(0x0",
      "PciRoot(0x0))",
      "PciRoot((0))",
      "IPv4(256.1.1.1)",
      "IPv4(1.2.3)",
      "IPv4(1.2.3.4.5)",
      "IPv4(1.2.3.4,UDP,Sometimes)",
      "IPv4(1.2.3.4:70000)",
      "HD(1,XYZ,0x1)",
      "HD(1,0x1,0x5)",
      "/",
      "//PciRoot(0x0)",
      "HD(1,GPT,not-a-guid)",
      "MemoryMapped(0xB,0x1000)",
      "MemoryMapped(0xB,0x1000,0x10000000000000000)",
      "MAC(0002f700570)",
      "MAC()",
      "VenHw(0A0B0C0D-1112-1314-2122-232425262728,0)",
      "PciRoot(0)/\"quoted\"",
  };
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    EXPECT_FALSE(Tessaly(Utf16(Text)).has_value());
  }
}

TEST_F(TextDevicePathTest, AnAllocationFailureGivesNothingAndLeavesNothing) {
  std::u16string Text = u"VenHw(0A0B0C0D-1112-1314-2122-232425262728,00FF10)/HD(1,MBR,0x1)/x";
  for (UINT64 N = 1; N <= 8; N++) {
    SCOPED_TRACE(N);
    Fw.Memory().FailAllocation(N);
    std::optional<std::vector<UINT8>> Path = Tessaly(Text);
    // Holds for either outcome: if the parse needs fewer than N allocations, nothing fails and a
    // path must come back.
    EXPECT_EQ(Path.has_value(), !Fw.Memory().FailureInjected());
    Fw.Memory().CancelFailure();
    EXPECT_EQ(NewAllocations(), "");
  }
}

}  // namespace
