// Typed, length-checked views of the device-path nodes Tessaly reads. Paths
// reach the loaders from text a user typed, so a node is only read through its
// record when the node is at least as long as the record.
#pragma once

#include "support/pool_device_path.h"

// The node as record T when it has the given type and sub-type and is long
// enough to hold T; null otherwise.
template <class T>
const T *NodeAs(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  if (Node == nullptr || NodeType(Node) != Type || NodeSubType(Node) != SubType ||
      NodeLength(Node) < sizeof(T)) {
    return nullptr;
  }
  return reinterpret_cast<const T *>(Node);
}

inline BOOLEAN NodeIs(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return NodeType(Node) == Type && NodeSubType(Node) == SubType;
}

inline BOOLEAN NodeIsMemoryMapped(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeIs(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
}

inline BOOLEAN NodeIsFilePath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
}

// A pool copy of the file-path node's name (the caller frees it).
// EFI_INVALID_PARAMETER when the node is no file-path node or its name is not
// terminated inside it.
[[nodiscard]] EFI_STATUS FilePathNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node, CHAR16 **Name);
