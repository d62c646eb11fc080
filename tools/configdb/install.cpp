/*
 * Sets up the firmware objects that hold a pair of database images: a volume with one driver file
 * around the DXE image, and a HOB for the PEI image. The PlatformDatabases constructor does all
 * the placing. InstallConfigDatabases hands such an object to a shutdown callback, which keeps it
 * alive until Fw shuts down.
 */
#include "tools/configdb/install.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace configdb {

namespace {

EFI_GUID ToEfiGuid(const Guid &Id) {
  EFI_GUID Out;
  // The bytes are copied unswapped, so Id must already be in EFI_GUID's memory layout.
  std::memcpy(&Out, Id.Bytes.data(), sizeof(Out));
  return Out;
}

// Reads little-endian whatever the host's byte order: 10 02 00 00 gives 0x210. A field that runs
// past the end reads as 0.
uint32_t Load32(const std::vector<uint8_t> &Bytes, size_t At) {
  if (At + 4 > Bytes.size()) {
    return 0;
  }
  return uint32_t(Bytes[At]) | uint32_t(Bytes[At + 1]) << 8 | uint32_t(Bytes[At + 2]) << 16 |
         uint32_t(Bytes[At + 3]) << 24;
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), {});
}

}  // namespace

const EFI_GUID HostVolumeName = {
    0x6E3A1C52, 0x9B0D, 0x4F27, {0xB8, 0x41, 0x2C, 0x5E, 0x73, 0x90, 0xA6, 0x1D}};

PlatformDatabases::PlatformDatabases(platform::Firmware &Fw, const Images &Databases)
    : Volume_(std::make_unique<platform::FirmwareVolume>(Fw, HostVolumeName)),
      Hobs_(std::make_unique<platform::HobList>(Fw)) {
  platform::FfsFile File;
  File.Name = ToEfiGuid(DatabaseFileGuid);
  File.Type = EFI_FV_FILETYPE_DRIVER;
  std::u16string UiName = u"Quindle";
  // The + 1 takes in the terminating null: seven characters make 16 bytes.
  std::vector<UINT8> Ui(reinterpret_cast<const UINT8 *>(UiName.c_str()),
                        reinterpret_cast<const UINT8 *>(UiName.c_str() + UiName.size() + 1));
  File.Sections.push_back({EFI_SECTION_USER_INTERFACE, Ui});
  File.Sections.push_back({EFI_SECTION_RAW, Databases.Dxe});
  Volume_->AddFile(std::move(File));

  if (!Databases.Pei.empty()) {
    // The HOB carries the zero-filled part too: the driver uses the database in place.
    std::vector<uint8_t> Pei = Databases.Pei;
    // Offset 24 is ZeroDataLengthAt in format.h. A 0x200-byte image with 0x80 there becomes 0x280
    // bytes of HOB data.
    Pei.resize(Pei.size() + Load32(Databases.Pei, 24), 0);
    (void)Hobs_->AddGuidHob(ToEfiGuid(PeiHobGuid), Pei);
  }
}

PlatformDatabases::~PlatformDatabases() = default;

UINT8 *PlatformDatabases::PeiDatabase() const {
  return Hobs_->GuidHobData(ToEfiGuid(PeiHobGuid));
}

EFI_STATUS InstallConfigDatabases(platform::Firmware &Fw, const Images &Databases,
                                  EFI_HANDLE QuindleImage) {
  // Checked before anything is built, so a handle with no loaded image leaves Fw as it was.
  if (Fw.LoadedImage(QuindleImage) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Kept = std::make_shared<PlatformDatabases>(Fw, Databases);
  Kept->Volume().Holds(QuindleImage);
  // Shutdown callbacks run before the firmware's state goes, as these objects need.
  Fw.OnShutdown([Kept]() mutable { Kept.reset(); });
  return EFI_SUCCESS;
}

Images ReadImages(const std::string &PeiPath, const std::string &DxePath) {
  return {ReadFile(PeiPath), ReadFile(DxePath)};
}

Images HostPlatformDatabases() {
  return ReadImages(CONFIGDB_HOST_PEI, CONFIGDB_HOST_DXE);
}

}  // namespace configdb
