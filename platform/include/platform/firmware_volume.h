// Firmware volumes: files of the firmware file system, each a list of sections,
// served through the firmware volume protocol on a handle of the volume's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/firmware.h"
#include "uefi/protocol/firmware_volume2.h"

namespace platform {

struct FfsSection {
  EFI_SECTION_TYPE Type = EFI_SECTION_RAW;
  std::vector<UINT8> Data;  // without the section header
};

struct FfsFile {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  std::vector<FfsSection> Sections;  // every type but EFI_FV_FILETYPE_RAW
  std::vector<UINT8> Raw;            // EFI_FV_FILETYPE_RAW: the data as it is
};

// A file's data as ReadFile returns it: its sections one after another, each with
// its header and starting on a 4-byte boundary (the raw data for raw files).
std::vector<UINT8> FfsFileData(const FfsFile &File);

class FirmwareVolume {
 public:
  // A volume called Name: a new handle with the firmware volume protocol and the
  // device path Fv(Name). Destroy it before the firmware.
  FirmwareVolume(Firmware &Fw, const EFI_GUID &Name);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  // Adds a file, replacing one of the same name.
  void AddFile(FfsFile File);
  bool RemoveFile(const EFI_GUID &Name);
  const FfsFile *File(const EFI_GUID &Name) const;

  // The image was dispatched from this volume: its loaded image's DeviceHandle
  // becomes the volume's handle, as a DXE dispatcher leaves it.
  void Holds(EFI_HANDLE Image);
  // LoadHostImage, then Holds.
  EFI_STATUS LoadImage(const std::string &HostPath, EFI_HANDLE *Image);

  // With reads disabled ReadFile and ReadSection answer EFI_ACCESS_DENIED.
  void SetReadable(bool Readable);
  // Every ReadFile and ReadSection answers Status (a device error, say) until cleared.
  void FailReads(std::optional<EFI_STATUS> Status);
  // ReadFile and ReadSection calls so far.
  UINTN ReadCount() const;

  EFI_HANDLE Handle() const;
  const EFI_GUID &Name() const;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol();

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
