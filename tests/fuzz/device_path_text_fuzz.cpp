// Fuzz target for the conversion of text into device paths: arbitrary text either converts to
// nothing or to a well-formed path, whose own text converts back to the same nodes (but for
// what firmware's text of a node leaves out by design: an Ethernet MAC address is shown as
// its 6 bytes, whatever the rest of the node's 32 holds).
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/device_path_text.h"
#include "platform/storage/nodes.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Walks the path within its bytes: every node at least a header long, the end
// node last.
bool WellFormed(const std::vector<UINT8> &Path) {
  size_t At = 0;
  while (At + 4 <= Path.size()) {
    size_t Length = Path[At + 2] | (Path[At + 3] << 8);
    if (Length < 4 || At + Length > Path.size()) {
      return false;
    }
    if (Path[At] == END_DEVICE_PATH_TYPE) {
      return Path[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE && At + Length == Path.size();
    }
    At += Length;
  }
  return false;
}

// The path as its text describes it.
std::vector<UINT8> AsShown(std::vector<UINT8> Path) {
  for (size_t At = 0; At + 4 <= Path.size() && Path[At] != END_DEVICE_PATH_TYPE;) {
    size_t Length = Path[At + 2] | (Path[At + 3] << 8);
    if (Path[At] == MESSAGING_DEVICE_PATH && Path[At + 1] == MSG_MAC_ADDR_DP &&
        Length == sizeof(MAC_ADDR_DEVICE_PATH) && Path[At + 36] <= 1) {
      std::fill(Path.begin() + At + 4 + 6, Path.begin() + At + 4 + 32, 0);
    }
    At += Length;
  }
  return Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // One character per byte: node names and numbers are within reach at once.
  std::u16string Text(Data, Data + Size);
  std::optional<std::vector<UINT8>> Path = platform::DevicePathFromText(Text);
  if (!Path) {
    return 0;
  }
  CHECK(WellFormed(*Path));
  std::u16string Again =
      platform::DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path->data()));
  std::optional<std::vector<UINT8>> Reparsed = platform::DevicePathFromText(Again);
  CHECK(Reparsed.has_value());
  CHECK(*Reparsed == AsShown(*Path));
  return 0;
}
