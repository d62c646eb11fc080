// The setup browser's faces for people: a form rendered as a firmware setup screen, the
// whole database printed once, and an interactive front-end for a terminal.
//
// The screen (as RenderSetup draws it, Columns x Rows characters):
//
//   +------------------------------------------------------------------------------+
//   |                             iSCSI Configuration                              |   form set
//   |                                 Port 00-...                                  |   form title
//   +--------------------------------------------------+---------------------------+
//   |  Enable iSCSI                 [X]                | Help of the selected      |
//   |> Enable DHCP                  [ ]                | statement, wrapped        |
//   |    Initiator IP Address       [10.0.0.5]         |                           |
//   |  > Advanced                                      |                           |
//   +--------------------------------------------------+---------------------------+
//   | the last message                                                             |
//   | the keys that work now (one or two lines)                                    |
//   +------------------------------------------------------------------------------+
//
// The form title is left out when it is the form set's own. Each statement shows its
// prompt and its value: checkboxes "[X]" or "[ ]", numbers and strings in brackets,
// one-of questions as "<option>", a password as "[********]" once set (never its text,
// neither while it is typed: each typed character shows as "*"), references with a
// right-pointing triangle before the prompt, grayed statements in parentheses. The
// selected statement is marked with ">" in the first column (and drawn in reverse video
// on a terminal). A long form scrolls to keep the selection in sight; a field being
// edited scrolls to keep the cursor in sight. A one-of's options and the question asked
// when leaving with unsaved changes are boxes drawn like a driver's pop-up.
//
// Keys (terminal and firmware console alike):
//   Up / Down        move between the statements that can be selected; PgUp / PgDn a
//                    screen at a time, Home / End to the first or last
//   Enter            follow a reference, press an action, toggle a checkbox, start
//                    editing a number, string or password (Left / Right, Home / End move
//                    the cursor, Backspace and Delete erase, Enter takes it, Esc drops
//                    it), open the options of a one-of (Up / Down, Enter picks, Esc
//                    leaves them)
//   Esc              back to the form this one was entered from; from the first form,
//                    back to the list of form sets (asking first, when changes are not
//                    saved: save, discard or stay); from the list, leave
//   "+" / "-"        step a number up or down (by its step, else by 1)
//   F10 or "s"       save;  F9 or "d": discard the changes;  "q" or Ctrl-C: leave
//
// A driver's pop-up (drawn on the firmware console while its callback runs) is shown on
// the terminal as the console holds it, and the next key answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser.h"

namespace platform {

// What a front-end shows besides the browser's own state.
struct SetupOverlay {
  size_t Selected = 0;               // index into Browser::Statements() of the marked statement
  std::string Message;               // shown in the bottom line instead of the keys
  bool Editing = false;              // the marked statement shows Edit instead of its value
  std::u16string Edit;               // as typed (a password's shows as stars)
  size_t EditCursor = SIZE_MAX;      // where in Edit the cursor stands; past its end by default
  std::vector<std::string> Choices;  // a one-of's options, drawn in a box over the form
  size_t Choice = 0;
  std::string ChoicesTitle;  // the box's first line when not empty
  // The keys that work now, one line each, shown under the body (joined when they fit).
  std::vector<std::string> Keys;
};

// The current form of an open browser as Rows lines of Columns characters (UTF-8; every
// line holds exactly Columns characters). At least 40 x 10.
std::vector<std::string> RenderSetup(const Browser &B, const SetupOverlay &Overlay,
                                     size_t Columns = 80, size_t Rows = 25);
// The same, and while editing, the cell (column, row) the cursor stands in.
std::vector<std::string> RenderSetup(const Browser &B, const SetupOverlay &Overlay, size_t Columns,
                                     size_t Rows, std::optional<std::pair<size_t, size_t>> *Cursor);

// The current form of an open browser as PrintSetup prints it: nothing selected, the form
// set's help in the bottom line, as tall as its statements need; one line each.
std::string PrintForm(const Browser &B, size_t Columns = 80);

// Every form of every form set of the database, each rendered once (nothing selected, the
// form set's help in the bottom line, as tall as its statements need), one after the other,
// with the form sets the browser cannot read named with the reason. The browser's session
// is left closed.
std::string PrintSetup(Browser &B, size_t Columns = 80);

struct SetupTerminalOptions {
  int InFd = 0;   // keys: a terminal is put in raw mode for the run and restored after
  int OutFd = 1;  // ANSI screen output
  // Open this form set directly (by title) instead of starting at the list.
  std::string FormSet;
};

// The interactive front-end: runs until the user leaves the list of form sets (or the
// keys end). The screen is the firmware console's (ConOut, its mode's size): each frame
// is drawn there and the console's cells are painted on the terminal, so that a driver's
// pop-up shows over the form. While it runs, it is the console's key source. Returns
// whether anything was saved.
bool RunSetupTerminal(Browser &B, const SetupTerminalOptions &Options = {});

}  // namespace platform
