// The iSCSI Boot Firmware Table read back as an operating system reads it, field
// by field from the published offsets, into lines for a person. CHAP secrets are
// shown as <secret> with their length. A table that is short, mis-summed or
// points outside itself is reported, never read past.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boot {

std::vector<std::string> DecodeIbft(const std::vector<uint8_t> &Table);

}  // namespace boot
