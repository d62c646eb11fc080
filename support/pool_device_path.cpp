/*
 * Wraps boot-services pool allocation and walks UEFI device paths, which are packed chains of
 * variable-length nodes closed by an end node. The allocating helpers all go through PoolAllocate
 * and signal failure with null. The functions that build paths take their sizes from
 * DevicePathSize, which validates the chain before walking it, so a malformed path becomes size 0
 * and then a null result. Duplicated and appended paths are new pool buffers to be released with
 * PoolFree, while DevicePathOfHandle returns the interface pointer the firmware supplied.
 */
#include "support/pool_device_path.h"

#include "support/image_frame.h"
#include "support/primitives.h"

// Walks bounded paths through any node count; a build could cap it.
static constexpr UINTN MaxDevicePathNodeCount = 0;

VOID *PoolAllocate(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *PoolAllocateZero(UINTN Size) {
  VOID *Buffer = PoolAllocate(Size);
  if (Buffer != nullptr) {
    MemZero(Buffer, Size);
  }
  return Buffer;
}

VOID *PoolAllocateCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAllocate(Size);
  if (Buffer != nullptr) {
    MemMove(Buffer, Source, Size);
  }
  return Buffer;
}

// With a null OldBuffer this is a plain zeroed allocation. Growing from 16 to 24 bytes copies 16
// and leaves the last 8 zero; shrinking from 24 to 16 copies 16.
VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *Buffer = PoolAllocateZero(NewSize);
  if (Buffer != nullptr && OldBuffer != nullptr) {
    MemMove(Buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBuffer);
  }
  return Buffer;
}

VOID PoolFree(VOID *Buffer) {
  (VOID) gBS->FreePool(Buffer);
}

UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type;
}

UINT8 NodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->SubType;
}

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return LoadLe16(Node->Length);
}

VOID NodeSetLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  (VOID) StoreLe16(Node->Length, Length);
}

// The length is used unchecked, and a length of 0 would give back the same node, so check it
// before stepping.
EFI_DEVICE_PATH_PROTOCOL *NodeNext(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *Next = reinterpret_cast<const UINT8 *>(Node) + NodeLength(Node);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Next));
}

// Only the end-entire subtype stops a walk; an end node of another subtype is stepped over like an
// ordinary node.
BOOLEAN NodeIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeType(Node) == END_DEVICE_PATH_TYPE &&
         NodeSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  UINTN Total = 0;
  UINTN Count = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!NodeIsEnd(Node)) {
    UINT16 Length = NodeLength(Node);
    // A length below the 4-byte header cannot be a whole node, and 0 would keep the loop on this
    // node forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    Total += Length;
    // Counting the end node's 4 bytes in advance keeps the next header inside the bound: with
    // MaxSize 20, nodes totalling 16 pass and 17 fail.
    if (MaxSize != 0 && Total + END_DEVICE_PATH_LENGTH > MaxSize) {
      return FALSE;
    }
    Count++;
    if (MaxDevicePathNodeCount != 0 && Count == MaxDevicePathNodeCount) {
      return FALSE;
    }
    Node = NodeNext(Node);
  }
  return NodeLength(Node) == END_DEVICE_PATH_LENGTH;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || !DevicePathIsValid(Path, 0)) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!NodeIsEnd(Node)) {
    Node = NodeNext(Node);
  }
  // Nodes of 12 and 8 bytes put the end node at offset 20, so the size is 20 + 4 = 24.
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Node) -
                            reinterpret_cast<const UINT8 *>(Path)) +
         NodeLength(Node);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevicePathSize(Path);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocateCopy(Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) {
    if (Second != nullptr) {
      return DevicePathDuplicate(Second);
    }
    // Two null inputs still give a valid path, made of the end node alone.
    static constexpr EFI_DEVICE_PATH_PROTOCOL EndOnly = {
        END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
    return DevicePathDuplicate(&EndOnly);
  }
  if (Second == nullptr) {
    return DevicePathDuplicate(First);
  }
  UINTN FirstSize = DevicePathSize(First);
  UINTN SecondSize = DevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) {
    return nullptr;
  }
  UINT8 *Result =
      static_cast<UINT8 *>(PoolAllocate(FirstSize + SecondSize - END_DEVICE_PATH_LENGTH));
  if (Result == nullptr) {
    return nullptr;
  }
  MemMove(Result, First, FirstSize);
  // Second starts on top of First's end node, so the walk runs on into it. Sizes 24 and 16 place
  // it at offset 20 and fill 24 + 16 - 4 = 36 bytes.
  MemMove(Result + FirstSize - END_DEVICE_PATH_LENGTH, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}
