// Tessaly loaded as an image into the host platform with what its loaders read
// from (device-path text conversion, the DXE dispatcher, a configuration value
// service holding the default path list), the HII database and the shell,
// device trees made by dtc, and the published devicetree table read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_path_text.h"
#include "platform/dxe_services.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/names.h"
#include "platform/shell.h"
#include "uefi/config_tables.h"
#include "uefi/protocol/fdt_installer.h"

#define EXPECT_STATUS(Expected, Actual) \
  EXPECT_EQ(platform::ToString(Actual), platform::ToString(Expected))
#define ASSERT_STATUS(Expected, Actual) \
  ASSERT_EQ(platform::ToString(Actual), platform::ToString(Expected))

namespace tessaly_test {

// A device tree source compiled by dtc into a blob.
std::vector<UINT8> CompileTree(const std::string &Source);
// A blob decompiled by dtc into source text.
std::string DecompileTree(const std::vector<UINT8> &Blob);
// A small tree whose model names Model, compiled.
std::vector<UINT8> SampleTree(const std::string &Model);

// A scratch directory of the test's own, removed with it.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::filesystem::path &Path() const { return Path_; }

 private:
  std::filesystem::path Path_;
};

class TessalyTest : public ::testing::Test {
 protected:
  // Tests against real peers run the firmware on the real clock.
  explicit TessalyTest(platform::FirmwareOptions Options = {}) : Fw(std::move(Options)) {}
  void SetUp() override;
  void TearDown() override;

  // Loads and starts the image; its entry's status.
  EFI_STATUS StartTessaly();
  // The default path list the configuration value service gives for token 1;
  // nothing makes the service answer null.
  void SetDefaultPaths(std::optional<std::u16string> List);
  // Sets the "Fdt" variable to Text with its terminator, as setfdt stores it.
  void SetFdtVariable(const std::u16string &Text);
  // InstallTree of the installer protocol.
  EFI_STATUS InstallTree();
  // The blob the devicetree table points at (its size from the blob's header),
  // or nothing without a table.
  std::optional<std::vector<UINT8>> PublishedTree() const;
  // The devicetree table's address, or null.
  const void *PublishedTable() const;
  // Runtime pages holding the table: their count, 0 when they are not runtime pages.
  UINTN PublishedPages() const;
  // What Tessaly left allocated, the published copies aside.
  std::string Leaks() const;
  // A memory range holding Data that stays valid for the test, as a text path.
  std::u16string MemoryPath(const std::vector<UINT8> &Data);
  // Counts the allocations of one InstallTree (at least AtLeast + 1), then runs
  // it again with each of them failing in turn: every run fails cleanly without
  // a table or installs Expected, nothing but a published copy stays, and
  // AfterEach (when given) checks the caller's own leftovers after every run.
  void ExpectEveryAllocationFailureClean(const std::vector<UINT8> &Expected, UINT64 AtLeast,
                                         const std::function<void()> &AfterEach = {});

  platform::Firmware Fw;
  std::unique_ptr<platform::Hii> Hii;
  std::unique_ptr<platform::Shell> Shell;
  std::unique_ptr<platform::DevicePathTextProtocols> Text;
  std::unique_ptr<platform::DxeServices> Dxe;
  EFI_HANDLE Image = nullptr;
  FDT_INSTALLER_PROTOCOL *Installer = nullptr;
  ScratchDirectory Scratch;

 private:
  std::vector<std::unique_ptr<std::vector<UINT8>>> Ranges_;
};

}  // namespace tessaly_test
