// Device paths as text and back, and the two conversion protocols that serve it
// to images.
//
// Node forms: PciRoot/PcieRoot/Acpi, Pci, MemoryMapped, VenHw, MAC, IPv4 (the
// full form unless display-only), Vlan, USB, UsbClass, UsbWwid, HD (MBR, GPT,
// or a partition format by number without a signature), Fv, FvFile, file paths; every other node in the generic
// Path(type,subtype,data) form. A text is a device path when it is one or more
// nodes separated by "/" (one "/" may lead, as U-Boot writes them), the first of them a named node ("Name(...)" of a known
// name with valid arguments); later nodes without parentheses are file paths.
// Anything else (an empty text, "fs0:\x", an unknown name, a bad argument) is
// not a device path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firmware.h"
#include "platform/names.h"
#include "uefi/protocol/device_path_text.h"

namespace platform {

// The path with its end node, or nothing when Text is not a device path.
std::optional<std::vector<UINT8>> DevicePathFromText(std::u16string_view Text);
// One node (no end node), or nothing.
std::optional<std::vector<UINT8>> DeviceNodeFromText(std::u16string_view Text);

// The text of a well-formed path; nodes joined by "/".
std::u16string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly = false);
std::u16string DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, bool DisplayOnly = false);

// Installs the to-text and/or the from-text protocol on a handle of its own;
// results are pool buffers charged to the calling image. Destroy it before the
// firmware.
class DevicePathTextProtocols {
 public:
  explicit DevicePathTextProtocols(Firmware &Fw, bool ToText = true, bool FromText = true);
  ~DevicePathTextProtocols();
  DevicePathTextProtocols(const DevicePathTextProtocols &) = delete;
  DevicePathTextProtocols &operator=(const DevicePathTextProtocols &) = delete;
  EFI_HANDLE Handle() const;

  struct State;

 private:
  std::unique_ptr<State> S_;
};

}  // namespace platform
