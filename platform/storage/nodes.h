// Device-path node building and walking for the storage layer, on top of the
// network layer's node builders.
#pragma once

#include <cstring>
#include <vector>

#include "platform/net/paths.h"
#include "uefi/device_path.h"

namespace platform::nodes {

using PATH = netpath::PATH;

inline size_t Length(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | (Node->Length[1] << 8);
}

inline bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE;
}

inline const EFI_DEVICE_PATH_PROTOCOL *Next(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                            Length(Node));
}

using netpath::Append;
using netpath::AppendEnd;
using netpath::AppendNode;
using netpath::WithoutEnd;

// A file-path node for Name (UTF-16, terminated inside the node).
inline void AppendFilePath(PATH &Path, std::u16string_view Name) {
  std::vector<UINT8> Body((Name.size() + 1) * 2, 0);
  std::memcpy(Body.data(), Name.data(), Name.size() * 2);
  Append(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Body.data(), Body.size());
}

}  // namespace platform::nodes
