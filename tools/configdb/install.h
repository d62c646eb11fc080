// Puts configuration database images where the host platform's firmware keeps
// them for the configuration value driver: the DXE image as the raw section of the
// driver's firmware file in a firmware volume, the PEI image in its GUID HOB.
#pragma once

#include <memory>
#include <string>

#include "platform/firmware.h"
#include "platform/firmware_volume.h"
#include "platform/hob_list.h"
#include "tools/configdb/configdb.h"

namespace configdb {

// The name of the volume that holds the driver's firmware file.
extern const EFI_GUID HostVolumeName;

class PlatformDatabases {
 public:
  // A volume with the driver's file and a HOB list with the PEI database (its
  // zero-filled part included). Destroy it before the firmware.
  PlatformDatabases(platform::Firmware &Fw, const Images &Databases);
  ~PlatformDatabases();

  platform::FirmwareVolume &Volume() { return *Volume_; }
  platform::HobList &Hobs() { return *Hobs_; }
  // The PEI database inside its HOB, where the driver reads and writes it.
  UINT8 *PeiDatabase() const;

 private:
  std::unique_ptr<platform::FirmwareVolume> Volume_;
  std::unique_ptr<platform::HobList> Hobs_;
};

// For a whole boot: sets up the volume and the HOB list on Fw for as long as Fw
// lives, and makes QuindleImage (loaded, not yet started) an image of that volume.
EFI_STATUS InstallConfigDatabases(platform::Firmware &Fw, const Images &Databases,
                                  EFI_HANDLE QuindleImage);

// Both image files as the tool wrote them; empty images when a file is missing.
Images ReadImages(const std::string &PeiPath, const std::string &DxePath);
// The host platform's databases, made by the tool from tools/configdb/host_platform.cfg
// when the tree is built.
Images HostPlatformDatabases();

}  // namespace configdb
