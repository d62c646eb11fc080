// Fuzz target for the command-line parser of Tessaly's shell command over
// arbitrary argument vectors (one character per byte, arguments separated by
// zero bytes, the first byte choosing the parser's switches), with an option
// row of every kind. A parse either fails with nothing left or yields a line
// whose lookups hold; freeing it leaves nothing.
#include <memory>
#include <string>
#include <vector>

#include "drivers/tessaly/shell_support.h"
#include "platform/firmware.h"
#include "platform/shell.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "tests/fuzz/fuzz_check.h"

constinit const IMAGE_FRAME gImageFrame = {};

namespace {

struct World {
  platform::Firmware Fw;
  std::unique_ptr<platform::Shell> Shell;
  World() {
    Shell = std::make_unique<platform::Shell>(Fw);
    gImageHandle = Fw.FirmwareImage();
    (void)ServiceTablesConstructor(Fw.FirmwareImage(), Fw.SystemTable());
  }
};

constexpr OPTION_SPEC Table[] = {{u"-i", OPTION_FLAG},         {u"-v", OPTION_VALUE},
                                 {u"-d", OPTION_DOUBLE_VALUE}, {u"-r", OPTION_REST_VALUE},
                                 {u"-t", OPTION_TIME_VALUE},   {u"-p", OPTION_PREFIX},
                                 {nullptr, OPTION_END}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static World W;
  if (Size == 0) {
    return 0;
  }
  BOOLEAN Numbers = (Data[0] & 1) != 0;
  std::vector<std::u16string> Arguments(1);
  for (size_t At = 1; At < Size && Arguments.size() < 64; At++) {
    if (Data[At] == 0) {
      Arguments.emplace_back();
    } else {
      Arguments.back().push_back(Data[At]);
    }
  }
  std::vector<CHAR16 *> Argv;
  for (std::u16string &Argument : Arguments) {
    Argv.push_back(Argument.data());
  }
  size_t Live = W.Fw.Memory().LiveAllocations().size();
  LIST_LINK *Line = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status =
      ParseArguments(Table, Argv.data(), Argv.size(), &Line, &Problem, FALSE, Numbers);
  if (EFI_ERROR(Status)) {
    CHECK(Line == nullptr);
    CHECK(Status == EFI_VOLUME_CORRUPTED && Problem != nullptr);
    PoolFree(Problem);
  } else {
    CHECK(Problem == nullptr);
    UINTN Positionals = CountPositionals(Line);
    CHECK(Positionals <= Argv.size());
    for (UINTN Position = 0; Position < Positionals; Position++) {
      CHECK(GetPositionalValue(Line, Position) != nullptr);
    }
    CHECK(GetPositionalValue(Line, Positionals) == nullptr);
    (void)HasFlag(Line, u"-i");
    (void)HasFlag(Line, u"-p");
    FreeParsedLine(Line);
  }
  CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
  return 0;
}
