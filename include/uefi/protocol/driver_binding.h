// The driver binding protocol and the component name protocols of the UEFI driver model.
#pragma once

#include "uefi/system_table.h"

// Declares the tables through which a driver offers itself to the UEFI driver model and supplies
// readable names for itself and its controllers. Firmware calls Supported to probe a controller,
// Start to take it over and Stop to let it go again. The two name tables have one layout and share
// their function types, so the same functions can serve both.
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

struct EFI_DRIVER_BINDING_PROTOCOL;
// A probe only: it may be called many times for one controller and must leave the controller as it
// found it.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(
    EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// NumberOfChildren of 0 stops the controller itself; otherwise only the children listed in
// ChildHandleBuffer are to be stopped.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren,
                                                    EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_DRIVER_BINDING_PROTOCOL_GUID;
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Among drivers that support a controller, a higher Version is preferred. Four bytes of padding
  // follow, which puts ImageHandle at 32 rather than 28.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24 &&
              offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32 &&
              offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);

// The older and the newer component name protocols share one layout; they
// differ only in the language codes they take (ISO 639-2 vs RFC 4646).
struct EFI_COMPONENT_NAME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                               const CHAR8 *Language,
                                                               CHAR16 **DriverName);
// A null ChildHandle asks for the name of the controller itself.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(
    EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    const CHAR8 *Language, CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_COMPONENT_NAME2_PROTOCOL_GUID;
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);

// Adds no data, only a GUID that hides the inherited one, so code that looks a protocol up by its
// type's GUID finds the right table.
struct EFI_COMPONENT_NAME_PROTOCOL : EFI_COMPONENT_NAME2_PROTOCOL {
  static constexpr const EFI_GUID &GUID = EFI_COMPONENT_NAME_PROTOCOL_GUID;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);
