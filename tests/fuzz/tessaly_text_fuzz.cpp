// Fuzz target for Tessaly's own reading of textual device paths over arbitrary
// text (one character per byte up to the first zero, the bytes 1 to 20 standing
// for the pieces of the node forms so that they are met often): whatever it reads as a
// device path, the platform's conversion reads as the same nodes; it never
// reads past the text and leaves nothing allocated.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drivers/tessaly/text_device_path_parser.h"
#include "platform/device_path_text.h"
#include "platform/firmware.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "tests/fuzz/fuzz_check.h"

constinit const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr const char16_t *kPieces[] = {
    u"PciRoot(",
    u"Pci(",
    u"MAC(",
    u"IPv4(",
    u"HD(",
    u"GPT,",
    u"MBR,",
    u"VenHw(",
    u"MemoryMapped(",
    u"Fv(",
    u"FvFile(",
    u"0x",
    u",",
    u")",
    u"/",
    u"\\",
    u"4252414E-4E4F-434B-8000-000000000002",
    u"127.0.0.1",
    u"Static",
    u"UDP",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static platform::Firmware Fw;
  static bool Ready = (ServiceTablesConstructor(Fw.FirmwareImage(), Fw.SystemTable()), true);
  (void)Ready;
  std::u16string Text;
  for (size_t At = 0; At < Size && Data[At] != 0; At++) {
    if (Data[At] <= std::size(kPieces)) {
      Text += kPieces[Data[At] - 1];
    } else {
      Text.push_back(Data[At]);
    }
  }
  size_t Live = Fw.Memory().LiveAllocations().size();
  EFI_DEVICE_PATH_PROTOCOL *Path = ParseTextDevicePath(Text.c_str());
  if (Path != nullptr) {
    UINTN PathSize = DevicePathSize(Path);
    CHECK(PathSize != 0);
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
    std::optional<std::vector<UINT8>> Platform = platform::DevicePathFromText(Text);
    CHECK(Platform.has_value());
    CHECK(*Platform == std::vector<UINT8>(Bytes, Bytes + PathSize));
    PoolFree(Path);
  }
  CHECK(Fw.Memory().LiveAllocations().size() == Live);
  return 0;
}
