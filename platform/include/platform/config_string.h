// Configuration strings as another firmware component writes and reads them when it
// talks to the routing service or to a driver's configuration access protocol: the
// header that names a driver's varstore, block names, blocks with their bytes, and the
// bytes of the blocks of a response. Digits are written in lower case, as drivers
// write theirs; hex is read in either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/device_path.h"
#include "uefi/types.h"

namespace platform {

// "GUID=<guid>&NAME=<name>&PATH=<path>" of the varstore Guid/Name of the driver whose
// handle carries Path (the whole device path, end node included; null for none).
std::u16string ConfigHeader(const EFI_GUID &Guid, std::u16string_view Name,
                            const EFI_DEVICE_PATH_PROTOCOL *Path);

// "&OFFSET=<hex>&WIDTH=<hex>".
std::u16string ConfigBlockName(UINT64 Offset, UINT64 Width);

// The block of Bytes at Offset: its name, then "&VALUE=" with the bytes, the last first.
std::u16string ConfigBlock(UINT64 Offset, const std::vector<UINT8> &Bytes);

// The starts of the requests (or responses) of a multi-request string: 0 and every "&GUID=".
std::vector<size_t> ConfigStarts(std::u16string_view Text);

// The bytes of each block of the response Text starts with (a header, then blocks that
// each carry the VALUE of their width), up to the next "&GUID=". None when it is not
// well formed; *FaultAt (when given) is then where the fault lies.
std::optional<std::vector<std::vector<UINT8>>> ConfigResponseValues(std::u16string_view Text,
                                                                    size_t *FaultAt = nullptr);

}  // namespace platform
