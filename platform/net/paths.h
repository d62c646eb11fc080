// Device paths built by the network layer, node by node.
#pragma once

#include <cstring>
#include <vector>

#include "uefi/device_path.h"

namespace platform::netpath {

using PATH = std::vector<UINT8>;

// Appends one node: its header and Body's bytes.
inline void Append(PATH &Path, UINT8 Type, UINT8 SubType, const void *Body, size_t BodySize) {
  size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + BodySize;
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(static_cast<UINT8>(Length));
  Path.push_back(static_cast<UINT8>(Length >> 8));
  const UINT8 *Bytes = static_cast<const UINT8 *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + BodySize);
}

// Appends a whole node record (header included, its Length field is filled in).
template <class NODE>
void AppendNode(PATH &Path, UINT8 Type, UINT8 SubType, const NODE &Node) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Node);
  Append(Path, Type, SubType, Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL),
         sizeof(NODE) - sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

inline void AppendEnd(PATH &Path) {
  Append(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

// The nodes of a path before its end node.
inline PATH WithoutEnd(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  PATH Nodes;
  if (Path == nullptr) {
    return Nodes;
  }
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    size_t Length = Node[2] | (Node[3] << 8);
    if (Node[0] == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Nodes;
    }
    Nodes.insert(Nodes.end(), Node, Node + Length);
    Node += Length;
  }
}

}  // namespace platform::netpath
