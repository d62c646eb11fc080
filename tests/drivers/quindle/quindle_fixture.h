// Quindle in the host platform: databases made by the tool from a description,
// placed as the firmware hands them over, the image started, and its protocols
// found as another driver would find them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firmware.h"
#include "tools/configdb/configdb.h"
#include "tools/configdb/install.h"
#include "uefi/protocol/config_value.h"

namespace quindle_test {

// The GUID of a token space of the description, in firmware form.
EFI_GUID SpaceGuid(const configdb::Description &Description, std::string_view Space);
EFI_GUID ToEfiGuid(const configdb::Guid &Id);

// A region at a fixed address below 4 GiB for VPD values: with a VPD base of 0 the
// database holds their addresses.
class VpdRegion {
 public:
  explicit VpdRegion(size_t Size = 4096);
  ~VpdRegion();
  VpdRegion(const VpdRegion &) = delete;
  VpdRegion &operator=(const VpdRegion &) = delete;
  uint32_t Base() const { return Base_; }
  uint8_t *Bytes() const { return reinterpret_cast<uint8_t *>(uintptr_t(Base_)); }
  void Fill(const std::vector<uint8_t> &Contents);

 private:
  uint32_t Base_ = 0;
  size_t Size_ = 0;
};

class QuindleTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Parses Text with the tool's library, builds both images and starts Quindle on them.
  EFI_STATUS Start(std::string_view Text, bool Names = true);
  // Starts Quindle on images made elsewhere (patched, damaged, ...).
  EFI_STATUS StartImages(const configdb::Images &Images);
  // Loads the image into the volume without starting it.
  void Load(const configdb::Images &Images);
  EFI_STATUS StartLoaded();

  EFI_GUID Space(std::string_view Name) const { return SpaceGuid(Description, Name); }
  // The system number the tool gave Space.Name.
  UINTN Number(std::string_view Space, std::string_view Name) const;
  // What the platform says Quindle left allocated.
  std::string Leaks() { return Fw.Memory().LeakReport(Image); }
  // Frees a name the info services allocated for the caller.
  void FreeName(CHAR8 *Name);

  platform::Firmware Fw;
  configdb::Description Description;
  std::unique_ptr<configdb::PlatformDatabases> Databases;
  EFI_HANDLE Image = nullptr;
  CONFIG_VALUE_PROTOCOL *Cv = nullptr;
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  CONFIG_VALUE_INFO_PROTOCOL *Info = nullptr;
  EFI_GET_PCD_INFO_PROTOCOL *PcdInfo = nullptr;
};

}  // namespace quindle_test
