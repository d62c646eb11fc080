// Pool allocation wrappers and device-path node helpers. Allocation failures
// come back as null pointers; callers report EFI_OUT_OF_RESOURCES.
#pragma once

#include "uefi/uefi.h"

VOID *PoolAllocate(UINTN Size);
VOID *PoolAllocateZero(UINTN Size);
VOID *PoolAllocateCopy(UINTN Size, const VOID *Source);
// Moves min(OldSize, NewSize) bytes into a new zero-filled buffer and frees the
// old one; on failure the old buffer is left as it was.
VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID PoolFree(VOID *Buffer);

// Typed pool allocation for records.
template <class T>
T *PoolNew() {
  return static_cast<T *>(PoolAllocateZero(sizeof(T)));
}

UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT8 NodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);
VOID NodeSetLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length);
EFI_DEVICE_PATH_PROTOCOL *NodeNext(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN NodeIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node);

// Checks that the path is a walkable chain of nodes ending in a 4-byte end
// node, no larger than MaxSize bytes unless MaxSize is 0.
BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
// Size in bytes including the end node; 0 for a null or malformed path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle);
// A new single-instance path: First's nodes followed by Second's.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);
