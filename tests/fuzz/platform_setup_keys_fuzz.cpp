// Fuzz target for a person at the setup screen: the bytes a terminal sends (escape
// sequences for the arrows and function keys, UTF-8, control characters, and all of
// them cut anywhere, as reads deliver them), pauses that end a partial sequence as a
// terminal's timeout does, and the screen resized between keys. The keys drive the
// setup navigator over Brannock's "iSCSI Configuration" form with one port, as
// ./run setup does; the frame is drawn on the console at each new size and at the end.
// The decoder never takes more than it was given and, without pauses, reads the same
// keys however the bytes were cut; every frame fills the screen; nothing is
// left allocated and every stored record keeps its size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/config_form.h"
#include "platform/browser.h"
#include "platform/firmware.h"
#include "platform/hii.h"
#include "platform/hii/setup_navigator.h"
#include "platform/net/nic.h"
#include "platform/terminal.h"
#include "support/hii.h"
#include "support/image_frame.h"
#include "tests/fuzz/fuzz_check.h"

// The form's code is linked in, not loaded as an image.
const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr char16_t kPortName[] = u"00-11-22-33-44-AA";

struct WORLD {
  platform::Firmware Fw;
  platform::Hii Hii{Fw};
  platform::Nic Port{Fw};

  WORLD() {
    gImageHandle = Fw.FirmwareImage();
    gST = Fw.SystemTable();
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    (VOID) HiiServicesConstructor(gImageHandle, gST);
    CHECK(ConfigFormInit() == EFI_SUCCESS);
    // A driver's pop-up waits for a key: the person answers at once.
    Fw.Console().In().OnKeyWanted([this] { Fw.Console().In().PushKey(0, u'\r'); });
  }
};

WORLD &World() {
  static WORLD *W = new WORLD();
  return *W;
}

// Characters in a line of UTF-8.
size_t Width(const std::string &Line) {
  size_t Characters = 0;
  for (unsigned char C : Line) {
    Characters += (C & 0xC0) != 0x80;
  }
  return Characters;
}

// Keys as the terminal's reader takes them from what it holds: whole keys only, or,
// after a pause, whatever is there.
void Decode(std::string &Held, bool Complete, std::vector<EFI_INPUT_KEY> &Keys) {
  for (;;) {
    EFI_INPUT_KEY Key;
    size_t Taken = platform::DecodeTerminalKey(Held, Complete, &Key);
    CHECK(Taken <= Held.size());
    CHECK(!Complete || Held.empty() || Taken > 0);
    if (Taken == 0) {
      return;
    }
    Held.erase(0, Taken);
    Keys.push_back(Key);
  }
}

bool SameKeys(const std::vector<EFI_INPUT_KEY> &A, const std::vector<EFI_INPUT_KEY> &B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t Index = 0; Index < A.size(); Index++) {
    if (A[Index].ScanCode != B[Index].ScanCode || A[Index].UnicodeChar != B[Index].UnicodeChar) {
      return false;
    }
  }
  return true;
}

// The frame of the moment, as large as the screen, drawn on a console of that size.
void Draw(WORLD &W, platform::hii::SETUP_NAVIGATOR &Navigator, size_t Columns, size_t Rows) {
  platform::hii::SETUP_PICTURE Picture = Navigator.Frame(Columns, Rows);
  if (Columns < platform::hii::SETUP_MIN_COLUMNS || Rows < platform::hii::SETUP_MIN_ROWS) {
    return;
  }
  // The last row stays blank: writing its last cell would scroll the console.
  CHECK(Picture.Lines.size() == Rows - 1);
  for (const std::string &Line : Picture.Lines) {
    CHECK(Width(Line) == Columns);
  }
  CHECK(!Picture.Cursor || (Picture.Cursor->first < Columns && Picture.Cursor->second < Rows));
  // The console takes the terminal's size, as the terminal front-end makes it.
  W.Fw.Console().Out().SetModes({{Columns, Rows}});
  platform::hii::DrawOnConsole(W.Fw.SystemTable()->ConOut, Picture);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  WORLD &W = World();
  // Every input starts from the port as stored settings of none make it.
  W.Fw.Variables().Remove(kPortName, ISCSI_SESSION_SETTINGS_GUID);
  W.Fw.Variables().Remove(kPortName, ISCSI_CHAP_STORE_GUID);
  CHECK(ConfigFormUpdate(nullptr, W.Port.Handle(), FALSE) == EFI_SUCCESS);
  CHECK(ConfigFormUpdate(nullptr, W.Port.Handle(), TRUE) == EFI_SUCCESS);
  size_t Live = W.Fw.Memory().LiveAllocations().size();
  {
    FuzzedDataProvider Input(Data, Size);
    platform::Browser Browser(W.Hii);
    platform::hii::SETUP_NAVIGATOR Navigator(Browser);
    size_t Columns = 80, Rows = 25;
    std::string Held, Typed;
    std::vector<EFI_INPUT_KEY> Keys;
    size_t Fed = 0;
    bool Paused = false;
    // Every key costs the browser a look at the form's strings: a few dozen events
    // and keys per input keep the target quick.
    for (int Event = 0; Event < 48 && Fed < 64 && Input.remaining_bytes() > 0; Event++) {
      switch (Input.ConsumeIntegralInRange(0, 9)) {
        case 7:
          Paused = true;
          Decode(Held, true, Keys);
          break;
        case 8:
          Columns = Input.ConsumeIntegralInRange<size_t>(1, 240);
          Rows = Input.ConsumeIntegralInRange<size_t>(1, 80);
          Draw(W, Navigator, Columns, Rows);
          break;
        default: {
          std::string Chunk = Input.ConsumeRandomLengthString(16);
          Held += Chunk;
          Typed += Chunk;
          Decode(Held, false, Keys);
          break;
        }
      }
      for (; Fed < Keys.size() && !Navigator.Done(); Fed++) {
        platform::hii::SETUP_KEY Key = platform::hii::FromInputKey(Keys[Fed]);
        if (Key.Kind != platform::hii::SETUP_KEY::KIND::None) {
          Navigator.Key(Key);
        }
      }
      if (Navigator.Done()) {
        break;
      }
    }
    Draw(W, Navigator, Columns, Rows);
    // However the bytes were cut, the keys are the same.
    if (!Paused) {
      std::string Whole = Typed;
      std::vector<EFI_INPUT_KEY> Again;
      Decode(Whole, false, Again);
      CHECK(SameKeys(Again, Keys));
      CHECK(Whole == Held);
    }
  }
  for (const char16_t *Name : {kPortName}) {
    if (auto V = W.Fw.Variables().Get(Name, ISCSI_SESSION_SETTINGS_GUID)) {
      CHECK(V->Data.size() == sizeof(ISCSI_SESSION_SETTINGS));
    }
    if (auto V = W.Fw.Variables().Get(Name, ISCSI_CHAP_STORE_GUID)) {
      CHECK(V->Data.size() == sizeof(ISCSI_CHAP_SETTINGS));
    }
  }
  CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
  CHECK(W.Fw.Faults().empty());
  W.Fw.Console().Out().Clear();
  return 0;
}
