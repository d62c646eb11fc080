// The demo platform's default list as Quindle serves it (token 1 of the
// databases the tool makes from tools/configdb/host_platform.cfg): its FAT entry
// installs the tree from a disk made as the demo makes it, after the entry
// before it is declined.
#include <gtest/gtest.h>

#include "platform/device_path_text.h"
#include "platform/disk.h"
#include "platform/dxe_services.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/names.h"
#include "support/disk_image.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"
#include "tools/configdb/install.h"
#include "uefi/protocol/config_value.h"

namespace tessaly_test {
namespace {

// Runs the whole chain as the demo does: Quindle serves the default path list from its databases,
// and Tessaly reads it and installs a tree from disk. Quindle's databases are installed between
// loading and starting it, since the call needs the image's handle and the driver needs the data
// when it starts. The list's order is checked first, because the installation only proves
// something about the FAT entry if the network entry before it was tried and declined.
TEST(DefaultList, TheHostPlatformsListInstallsFromTheDemoDisk) {
  platform::Firmware Fw;
  platform::Hii Hii(Fw);
  platform::DevicePathTextProtocols Text(Fw);
  platform::DxeServices Dxe(Fw);
  EFI_HANDLE Quindle = nullptr, Tessaly = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Quindle));
  ASSERT_STATUS(EFI_SUCCESS,
                configdb::InstallConfigDatabases(Fw, configdb::HostPlatformDatabases(), Quindle));
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Quindle));
  ASSERT_STATUS(EFI_SUCCESS, Fw.LoadHostImage(FIRMWARE_IMAGE_DIR "/libtessaly.so", &Tessaly));
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Tessaly));

  auto *Values =
      Fw.Protocol<CONFIG_VALUE_PROTOCOL>(Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID).at(0));
  // Token 1 holds UTF-16 text; it is converted so that it can be searched and printed with narrow
  // strings.
  std::string List = platform::Utf8(static_cast<const CHAR16 *>(Values->GetTokenPtr(1)));
  size_t Separator = List.find(';');
  // Has to stop the test: the checks below cut the list at this position.
  ASSERT_NE(Separator, std::string::npos) << List;
  EXPECT_NE(List.substr(0, Separator).find("/MAC("), std::string::npos)
      << "the TFTP path comes first: " << List;
  EXPECT_NE(List.substr(0, Separator).find("/IPv4("), std::string::npos)
      << "the TFTP path comes first: " << List;
  EXPECT_EQ(List.substr(Separator + 1, 3), "HD(") << "the FAT path second: " << List;

  // Declared before the disk so that the directory holding the image is removed only after the
  // disk is gone.
  ScratchDirectory Scratch;
  std::vector<UINT8> Tree = SampleTree("default list");
  interop::DiskImageOptions Options;
  Options.FileName = "FDT.DTB";
  Options.FileContent = std::string(Tree.begin(), Tree.end());
  // The 16 MiB disk appears only after both drivers have started, so the installer has to find it
  // when it runs.
  platform::Disk Disk(
      Fw, interop::MakeDiskImage(Scratch.Path() / "demo.img", 16 << 20, Options).Path.string());
  auto *Installer = Fw.Protocol<FDT_INSTALLER_PROTOCOL>(Tessaly);
  ASSERT_NE(Installer, nullptr);
  ASSERT_STATUS(EFI_SUCCESS, Installer->InstallTree(Installer));
  const UINT8 *Table = static_cast<const UINT8 *>(Fw.ConfigurationTable(EFI_DTB_TABLE_GUID));
  ASSERT_NE(Table, nullptr);
  // The configuration table gives a pointer without a length, so as many bytes are compared as the
  // source tree has.
  EXPECT_EQ(std::vector<UINT8>(Table, Table + Tree.size()), Tree);
  EXPECT_TRUE(Fw.Faults().empty());
}

}  // namespace
}  // namespace tessaly_test
