// USB devices: the USB I/O protocol on each device's interface handle.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID EFI_USB_IO_PROTOCOL_GUID = {
    0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

struct EFI_USB_IO_PROTOCOL;
// Laid out as the protocol defines its thirteen members; this system only finds
// USB devices by their handles and device paths and calls none of them, so they
// carry no parameter lists here.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_MEMBER)(EFI_USB_IO_PROTOCOL *This);

struct EFI_USB_IO_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_USB_IO_PROTOCOL_GUID;
  EFI_USB_IO_MEMBER UsbControlTransfer;
  EFI_USB_IO_MEMBER UsbBulkTransfer;
  EFI_USB_IO_MEMBER UsbAsyncInterruptTransfer;
  EFI_USB_IO_MEMBER UsbSyncInterruptTransfer;
  EFI_USB_IO_MEMBER UsbIsochronousTransfer;
  EFI_USB_IO_MEMBER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_MEMBER UsbGetDeviceDescriptor;
  EFI_USB_IO_MEMBER UsbGetConfigDescriptor;
  EFI_USB_IO_MEMBER UsbGetInterfaceDescriptor;
  EFI_USB_IO_MEMBER UsbGetEndpointDescriptor;
  EFI_USB_IO_MEMBER UsbGetStringDescriptor;
  EFI_USB_IO_MEMBER UsbGetSupportedLanguages;
  EFI_USB_IO_MEMBER UsbPortReset;
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * 8);
