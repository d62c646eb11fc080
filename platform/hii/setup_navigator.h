// What the keys do on a setup screen: the state of one front-end (which form set or
// statement is marked, what is being typed, which option is offered) over a Browser.
// The terminal front-end and SendForm's console front-end feed it keys and show its
// frames.
#pragma once

#include <string>
#include <vector>

#include "platform/setup_screen.h"
#include "uefi/protocol/simple_text.h"

namespace platform::hii {

struct SETUP_KEY {
  enum class KIND { None, Up, Down, Enter, Escape, Save, Discard, Quit, Backspace, Char };
  KIND Kind = KIND::None;
  CHAR16 Char = 0;
};

// A firmware console key as a setup key.
SETUP_KEY FromInputKey(const EFI_INPUT_KEY &Key);

// A frame drawn on a firmware console from its top left corner; the marked line (a ">" in
// its first column inside the frame) in reverse.
void DrawOnConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const std::vector<std::string> &Lines);

class SETUP_NAVIGATOR {
 public:
  // Starts at the list of the database's form sets, or, with Only set, on that form set,
  // leaving it ending the run.
  explicit SETUP_NAVIGATOR(Browser &B, const BrowserFormSet *Only = nullptr);

  void Key(const SETUP_KEY &Key);
  bool Done() const { return Done_; }
  bool Saved() const { return Saved_; }
  // The screen as it stands now.
  std::vector<std::string> Frame(size_t Columns, size_t Rows);

 private:
  enum class MODE { List, Form, Edit, Pick };
  void ListKey(const SETUP_KEY &Key);
  void FormKey(const SETUP_KEY &Key);
  void EditKey(const SETUP_KEY &Key);
  void PickKey(const SETUP_KEY &Key);
  void Move(int Step);
  void Settle();  // keeps the mark on a statement that can be selected
  void Report(EFI_STATUS Status, const char *Done);
  void Leave();

  Browser &B_;
  bool Single_ = false;
  BrowserFormSet Only_;
  MODE Mode_ = MODE::List;
  std::vector<BrowserFormSet> Sets_;
  size_t ListMark_ = 0;
  size_t Mark_ = 0;
  std::u16string Edit_;
  std::vector<BrowserOption> Options_;
  size_t Choice_ = 0;
  std::string Message_;
  bool Done_ = false;
  bool Saved_ = false;
};

}  // namespace platform::hii
