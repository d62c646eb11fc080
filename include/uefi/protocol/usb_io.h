// USB devices: the USB I/O protocol on each device's interface handle, and the
// standard descriptors it hands out.
#pragma once

#include "uefi/types.h"

inline constexpr EFI_GUID EFI_USB_IO_PROTOCOL_GUID = {
    0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

// The device descriptor, as the device sends it (all fields little endian).
#pragma pack(push, 1)
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;  // 0: each interface names its own class
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;  // string descriptor index, 0 for none
  UINT8 NumConfigurations;
};

// The descriptor of the interface the handle stands for.
struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
#pragma pack(pop)
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(EFI_USB_DEVICE_DESCRIPTOR, DeviceClass) == 4 &&
              offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdVendor) == 8 &&
              offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdProduct) == 10 &&
              offsetof(EFI_USB_DEVICE_DESCRIPTOR, StrSerialNumber) == 16);
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(offsetof(EFI_USB_INTERFACE_DESCRIPTOR, InterfaceNumber) == 2 &&
              offsetof(EFI_USB_INTERFACE_DESCRIPTOR, InterfaceClass) == 5);

struct EFI_USB_IO_PROTOCOL;
// The members this system does not call carry no parameter lists here.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_MEMBER)(EFI_USB_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(
    EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(
    EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
// *String: a new pool string the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                             UINT16 LangID, UINT8 StringID,
                                                             CHAR16 **String);
// *LangIDTable: the device's own table (not freed); *TableSize in bytes.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGES)(EFI_USB_IO_PROTOCOL *This,
                                                               UINT16 **LangIDTable,
                                                               UINT16 *TableSize);

struct EFI_USB_IO_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_USB_IO_PROTOCOL_GUID;
  EFI_USB_IO_MEMBER UsbControlTransfer;
  EFI_USB_IO_MEMBER UsbBulkTransfer;
  EFI_USB_IO_MEMBER UsbAsyncInterruptTransfer;
  EFI_USB_IO_MEMBER UsbSyncInterruptTransfer;
  EFI_USB_IO_MEMBER UsbIsochronousTransfer;
  EFI_USB_IO_MEMBER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_MEMBER UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_MEMBER UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGES UsbGetSupportedLanguages;
  EFI_USB_IO_MEMBER UsbPortReset;
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * 8);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 6 * 8 &&
              offsetof(EFI_USB_IO_PROTOCOL, UsbGetInterfaceDescriptor) == 8 * 8 &&
              offsetof(EFI_USB_IO_PROTOCOL, UsbGetStringDescriptor) == 10 * 8 &&
              offsetof(EFI_USB_IO_PROTOCOL, UsbGetSupportedLanguages) == 11 * 8);
