// Tessaly's own reading of textual device paths, for firmware that offers no
// conversion protocol (U-Boot): the node forms its loaders read, PciRoot, Pci,
// VenHw, MemoryMapped, MAC, IPv4, HD (MBR, GPT, or a partition format by
// number without a signature), Fv, FvFile and file paths (one "/" may lead), with the firmware's
// rules for text that is not a device path: the first node must be a known Name(...) with valid
// arguments, later nodes without parentheses are file paths, and anything else gives nothing.
#pragma once

#include "uefi/uefi.h"

// A pool device path the caller frees, or null when Text is not a device path
// of these forms or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *ParseTextDevicePath(const CHAR16 *Text);
