// The platform's device-path text forms: every form the loaders and the shell
// meet converts to nodes and back to the same text, and text that is not a
// device path converts to nothing.
#include <gtest/gtest.h>

#include "platform/device_path_text.h"
#include "uefi/device_path.h"

namespace {

using platform::DevicePathFromText;
using platform::DevicePathToText;
using platform::Utf16;
using platform::Utf8;

// Converts device-path text to node bytes, prints those bytes again and compares the text, so
// reader and printer are checked against each other. Full forms must come back unchanged, short
// forms come back with their defaults written out, and malformed text must yield no path. AsPath
// only views the vector's bytes as a path, without a copy, so the vector must outlive the pointer.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

TEST(DevicePathText, EveryFormRoundTrips) {
  const char *Texts[] = {
      "PciRoot(0x0)/Pci(0x1F,0x7)",
      "PcieRoot(0x2)",
      "Acpi(0x12345678,0x1)",
      "MemoryMapped(0xB,0x1000,0x2000)",
      "VenHw(0A0B0C0D-1112-1314-2122-232425262728)",
      "VenHw(0A0B0C0D-1112-1314-2122-232425262728,00FF10)",
      "PciRoot(0x0)/Pci(0x3,0x0)/MAC(0002f700570b,0x1)",
      ("MAC(0002f700570b,0x1)/"
       "IPv4(192.168.1.1,UDP,Static,192.168.1.20,192.168.1.254,255.255.255.0)/"
       "fdt.dtb"),
      "MAC(0002f700570b,0x1)/IPv4(10.0.0.1:69,TCP,DHCP,0.0.0.0:1024,0.0.0.0,0.0.0.0)",
      "MAC(0002f700570b,0x1)/Vlan(100)",
      ("MAC(0011223344aa,0x1)/IPv4(127.0.0.1:3260,TCP,Static,127.0.0.2,0.0.0.0,255.0.0.0)/"
       "iSCSI(iqn.2024-01.test:disk,0x1,0x0001000000000000,None,None,CHAP_BI,TCP)"),
      "iSCSI(iqn.2024-01.test:disk,0x0,0x0000000000000000,CRC32C,CRC32C,CHAP_UNI,TCP)",
      "iSCSI(iqn.2024-01.test:disk,0xFFFF,0x0102030405060708,None,CRC32C,None,TCP)",
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)",
      "UsbClass(0x781,0x5567,0x8,0x6,0x50)",
      "UsbWwid(0x781,0x5567,0x0,\"4C530001\")",
      "HD(1,GPT,4252414E-4E4F-434B-8000-000000000002,0x800,0x77DF)/\\EFI\\fdt.dtb",
      "HD(2,MBR,0x4252414E,0x800,0x1000)",
      "HD(1,0x1,0,0x800,0xF800)",
      "Fv(6E3A1C52-9B0D-4F27-B841-2C5E7390A61D)/FvFile(4B6B2A1E-0C5D-4E6F-9A7B-8C9D0E1F2A3B)",
      "Path(3,12,0A0B)",
      "Path(3,13)",
  };
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    std::optional<std::vector<UINT8>> Path = DevicePathFromText(Utf16(Text));
    ASSERT_TRUE(Path.has_value());
    EXPECT_EQ(Utf8(DevicePathToText(AsPath(*Path))), Text);
  }
}

TEST(DevicePathText, ShortAndDisplayFormsAreRead) {
  // Full is what the printer makes of Text. Omitted fields take defaults: a lone IPv4 address
  // gains protocol 0, DHCP and zero addresses. One leading slash is dropped, and hex digits come
  // out in upper case.
  struct Case {
    const char *Text;
    const char *Full;
  } Cases[] = {
      {"IPv4(192.168.1.1)", "IPv4(192.168.1.1,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"UsbClass()", "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)"},
      {"HD(1,MBR,0x1)", "HD(1,MBR,0x1,0x0,0x0)"},
      {"/VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/HD(1,0x01,0,0x800,0xf800)/\\fdt.dtb",
       "VenHw(E61D73B9-A384-4ACC-AEAB-82E828F3628B)/HD(1,0x1,0,0x800,0xF800)/\\fdt.dtb"},
      {"PciRoot(0)/Pci(3,0)/fdt dir/fdt.dtb", "PciRoot(0x0)/Pci(0x3,0x0)/fdt dir/fdt.dtb"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::optional<std::vector<UINT8>> Path = DevicePathFromText(Utf16(C.Text));
    ASSERT_TRUE(Path.has_value());
    EXPECT_EQ(Utf8(DevicePathToText(AsPath(*Path))), C.Full);
  }
  std::optional<std::vector<UINT8>> Ip =
      DevicePathFromText(u"IPv4(1.2.3.4,UDP,Static,5.6.7.8,0.0.0.0,0.0.0.0)");
  ASSERT_TRUE(Ip.has_value());
  // The second argument asks for the display form, which drops the protocol, the origin and the
  // other addresses. It therefore does not read back to the same node.
  EXPECT_EQ(Utf8(DevicePathToText(AsPath(*Ip), true)), "IPv4(1.2.3.4)");
}

TEST(DevicePathText, TextThatIsNotADevicePathGivesNothing) {
  // Several entries sit just past a limit: PCI device 0x20 after 0x1F, octet 256 after 255, VLAN
  // 4095 after 4094, and 2 to the 64th, one more than 64 bits hold. A file name is refused on its
  // own although it is accepted after a device node.
  const char *Texts[] = {
      "",
      "fs0:\\fdt.dtb",
      "fdt.dtb",
      "\\fdt.dtb",
      "Unknown(1)",
      "Pci(0x1)",
      "Pci(0x20,0x0)",
      "PciRoot(0x0)/Pci(0x0,9)",
      "PciRoot(0x0)/",
      "PciRoot(0x0)//fdt.dtb",
      "PciRoot(0x0",
      "PciRoot(0x0))",
      "IPv4(256.1.1.1)",
      "IPv4(1.2.3)",
      "IPv4(1.2.3.4,UDP,Sometimes)",
      "HD(1,XYZ,0x1)",
      "HD(1,0x1,0x5)",
      "/",
      "//PciRoot(0x0)",
      "HD(1,GPT,not-a-guid)",
      "MemoryMapped(0xB,0x1000)",
      "MemoryMapped(0xB,0x1000,0x10000000000000000)",
      "UsbWwid(0x1,0x2,0x0,serial)",
      "MAC(0002f700570)",
      "Path(127,255)",
      "Vlan(4095)",
  };
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    EXPECT_FALSE(DevicePathFromText(Utf16(Text)).has_value());
  }
}

}  // namespace
