// What the keys do on a setup screen: the state of one front-end (which form set or
// statement is marked, what is being typed and where the cursor is, which option is
// offered, whether leaving with unsaved changes is being asked) over a Browser. The
// terminal front-end and SendForm's console front-end feed it keys and show its frames.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/setup_screen.h"
#include "uefi/protocol/simple_text.h"

namespace platform::hii {

struct SETUP_KEY {
  enum class KIND {
    None,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Enter,
    Escape,
    Save,
    Discard,
    Quit,
    Backspace,
    Delete,
    Char
  };
  KIND Kind = KIND::None;
  CHAR16 Char = 0;
};

// A firmware console key as a setup key.
SETUP_KEY FromInputKey(const EFI_INPUT_KEY &Key);

// The smallest screen the setup browser is drawn on.
inline constexpr size_t SETUP_MIN_COLUMNS = 80, SETUP_MIN_ROWS = 24;

// A frame as drawn: its lines (UTF-8, each as wide as the screen) and, while a field is
// edited, the cell of the cursor (column, row).
struct SETUP_PICTURE {
  std::vector<std::string> Lines;
  std::optional<std::pair<size_t, size_t>> Cursor;
};

// A frame drawn on a firmware console from its top left corner: the marked line (a ">"
// in its first column inside the frame) in reverse, a box (a menu or a question) in the
// colours of a driver's pop-up with its marked line in reverse, the cursor shown where
// the frame has one and hidden otherwise.
void DrawOnConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const SETUP_PICTURE &Picture);

class SETUP_NAVIGATOR {
 public:
  // Starts at the list of the database's form sets, or, with Only set, on that form set,
  // leaving it ending the run.
  explicit SETUP_NAVIGATOR(Browser &B, const BrowserFormSet *Only = nullptr);

  void Key(const SETUP_KEY &Key);
  bool Done() const { return Done_; }
  // Whether any save sent changed settings to a driver (the user's, or one an action
  // of the form asked for).
  bool Saved() const { return B_.Saves() > 0; }
  // The screen as it stands now; below SETUP_MIN_COLUMNS x SETUP_MIN_ROWS, a line saying
  // the size it needs.
  SETUP_PICTURE Frame(size_t Columns, size_t Rows);

 private:
  enum class MODE { List, Form, Edit, Pick, Ask };
  void ListKey(const SETUP_KEY &Key);
  void FormKey(const SETUP_KEY &Key);
  void EditKey(const SETUP_KEY &Key);
  void PickKey(const SETUP_KEY &Key);
  void AskKey(const SETUP_KEY &Key);
  void Move(int Step);
  void MoveTo(bool First);
  void Settle();  // keeps the mark on a statement that can be selected
  void Report(EFI_STATUS Status, const char *Done);
  // After an act: what the saves it made (the user's or a driver's request) did.
  void Said(UINT64 SavesBefore, EFI_STATUS Status);
  // Leaving the form set (Esc on its first form, "q"): asks first when changes are unsaved.
  void LeaveFormSet(bool Quit);
  void Leave();
  // The list's line for each form set: its title, and for a title that repeats, the port
  // its driver handle is on.
  std::vector<std::u16string> ListTitles() const;

  Browser &B_;
  bool Single_ = false;
  BrowserFormSet Only_;
  MODE Mode_ = MODE::List;
  std::vector<BrowserFormSet> Sets_;
  size_t ListMark_ = 0;
  size_t Mark_ = 0;
  size_t Page_ = 1;  // rows of the last frame's body, for PgUp/PgDn
  std::u16string Edit_;
  size_t Cursor_ = 0;
  std::vector<BrowserOption> Options_;
  size_t Choice_ = 0;
  bool QuitAfterAsk_ = false;
  std::string Message_;
  bool Done_ = false;
};

}  // namespace platform::hii
