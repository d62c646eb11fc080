// Rendering a form as a firmware setup screen (see platform/setup_screen.h for the
// layout), and printing every form of the database once.
#include "platform/hii/setup_render.h"

#include <algorithm>

#include "platform/names.h"
#include "platform/setup_screen.h"

namespace platform {

namespace hii {

size_t LeftWidth(size_t Columns) {
  // Three columns go to the vertical borders. At 80 columns the left pane gets 77 * 2 / 3 = 51 and
  // the right one 26.
  return (Columns - 3) * 2 / 3;
}

size_t RightWidth(size_t Columns) {
  return Columns - 3 - LeftWidth(Columns);
}

size_t BodyRows(size_t Rows, size_t Bottom) {
  // The six fixed rows are four rules and two headings. The result is unsigned, so Rows must be at
  // least 6 + Bottom or it wraps to a huge count.
  return Rows - 6 - Bottom;
}

std::vector<std::u16string> KeyLines(const std::vector<std::string> &Keys, size_t Columns) {
  std::u16string All;
  for (const std::string &K : Keys) {
    All += (All.empty() ? u"" : u"  ") + Utf16(K);
  }
  // The 3 stands for the two borders and the leading blank that DrawFrame() puts around a bottom
  // line. If the joined keys do not fit, each entry gets its own line.
  if (All.size() + 3 <= Columns) {
    return {All};
  }
  std::vector<std::u16string> Lines;
  for (const std::string &K : Keys) {
    Lines.push_back(Utf16(K));
  }
  return Lines;
}

// Cuts or pads to exactly Width UTF-16 units, each taken as one cell. The frame's borders line up
// because every pane row passes through here.
std::u16string Fit(std::u16string_view Text, size_t Width) {
  std::u16string Out(Text.substr(0, Width));
  Out.resize(Width, u' ');
  return Out;
}

std::vector<std::u16string> Wrap(std::u16string_view Text, size_t Width) {
  std::vector<std::u16string> Lines;
  while (!Text.empty()) {
    if (Text.size() <= Width) {
      Lines.emplace_back(Text);
      break;
    }
    // Looks one character past Width, since a blank right there means that the words before it
    // fill the line exactly: "ab cd" at width 2 gives "ab" and "cd". Without a usable blank the
    // word is cut at Width, which must be at least 1 for the loop to end. Empty text gives no
    // lines.
    size_t Cut = Text.substr(0, Width + 1).find_last_of(u' ');
    if (Cut == std::u16string_view::npos || Cut == 0) {
      Cut = Width;
    }
    Lines.emplace_back(Text.substr(0, Cut));
    Text.remove_prefix(Cut);
    while (!Text.empty() && Text.front() == u' ') {
      Text.remove_prefix(1);
    }
  }
  return Lines;
}

std::vector<std::string> DrawFrame(const SETUP_FRAME &Frame, size_t Columns, size_t Rows) {
  Columns = std::max<size_t>(Columns, 40);
  Rows = std::max<size_t>(Rows, 10);
  size_t Inner = Columns - 2;
  // A caller's left width is taken if it leaves the right pane at least two columns. Forms leave
  // it at 0 and get LeftWidth(), the width that RenderSetup() lays out its lines for.
  size_t L = Frame.LeftColumns != 0 && Frame.LeftColumns + 4 < Columns ? Frame.LeftColumns
                                                                       : LeftWidth(Columns);
  size_t R = Columns - 3 - L;
  auto Centred = [&](std::u16string_view Text) {
    std::u16string T(Text.substr(0, Inner));
    size_t Pad = (Inner - T.size()) / 2;
    return u"|" + Fit(std::u16string(Pad, u' ') + T, Inner) + u"|";
  };
  std::u16string Rule = u"+" + std::u16string(Inner, u'-') + u"+";
  std::u16string Split = u"+" + std::u16string(L, u'-') + u"+" + std::u16string(R, u'-') + u"+";
  std::vector<std::u16string> Lines = {Rule, Centred(Frame.Heading), Centred(Frame.Subheading),
                                       Split};
  std::vector<std::u16string> Bottom =
      Frame.Bottom.empty() ? std::vector<std::u16string>{u""} : Frame.Bottom;
  size_t Body = BodyRows(Rows, Bottom.size());
  for (size_t I = 0; I < Body; ++I) {
    std::u16string Left = I < Frame.Left.size() ? Frame.Left[I] : u"";
    std::u16string Right = I < Frame.Right.size() ? u" " + Frame.Right[I] : u"";
    Lines.push_back(u"|" + Fit(Left, L) + u"|" + Fit(Right, R) + u"|");
  }
  if (!Frame.Box.empty()) {
    std::vector<std::u16string> Inside;
    size_t Titled = Frame.BoxTitle.empty() ? 0 : 1;
    size_t Width = Frame.BoxTitle.size();
    for (const auto &B : Frame.Box) {
      Width = std::max(Width, B.size() + 2);
    }
    // Width starts as the longest choice with its two-cell mark, or the title if that is longer,
    // and is then held within the frame.
    Width = std::min(Width + 4, Inner - 2);  // borders and a blank each side
    size_t Shown = std::min(Frame.Box.size(), Body - 2 - Titled);
    // A long list scrolls so that the selected choice is the last one shown: selection 9 with 6
    // rows starts at 4.
    size_t First = Frame.BoxSelected >= Shown ? Frame.BoxSelected - Shown + 1 : 0;
    // The 4 skips the heading rows, and what is left of the body is halved to centre the box. With
    // 14 body rows, a title and three choices, Top is 4 + (14 - 3 - 2 - 1) / 2 = 8.
    size_t Top = 4 + (Body - Shown - 2 - Titled) / 2, Left = 1 + (Inner - Width) / 2;
    auto Put = [&](size_t Row, const std::u16string &Text) {
      // Replaces as many cells as Text has, so the line keeps its length and the panes show on
      // both sides of the box.
      Lines[Row].replace(Left, Text.size(), Text);
    };
    std::u16string Rule(Width - 2, BOX_HORIZONTAL);
    Put(Top, BOX_TOP_LEFT + Rule + BOX_TOP_RIGHT);
    if (Titled != 0) {
      Put(Top + 1, BOX_VERTICAL + (u" " + Fit(Frame.BoxTitle, Width - 4) + u" ") + BOX_VERTICAL);
    }
    for (size_t I = 0; I < Shown; ++I) {
      size_t Index = First + I;
      std::u16string Mark = Index == Frame.BoxSelected ? u"> " : u"  ";
      Put(Top + 1 + Titled + I,
          BOX_VERTICAL + (u" " + Fit(Mark + Frame.Box[Index], Width - 4) + u" ") + BOX_VERTICAL);
    }
    Put(Top + 1 + Titled + Shown, BOX_BOTTOM_LEFT + Rule + BOX_BOTTOM_RIGHT);
  }
  Lines.push_back(Split);
  for (const std::u16string &Line : Bottom) {
    Lines.push_back(u"|" + Fit(u" " + Line, Inner) + u"|");
  }
  Lines.push_back(Rule);
  std::vector<std::string> Out;
  for (const auto &Line : Lines) {
    Out.push_back(Utf8(Line));
  }
  return Out;
}

}  // namespace hii

namespace {

// The keys of a form as the bottom lines show them when no front-end says otherwise.
const std::vector<std::string> FORM_KEYS = {
    "Up/Down PgUp/PgDn Home/End=Move  Enter=Select  +/-=Step  Esc=Back",
    "F10 or s=Save  F9 or d=Discard  q=Quit",
};

// Before a reference's prompt: the triangle of the firmware console's glyphs, not a
// ">" that the selection mark would double.
constexpr char16_t REFERENCE_MARK = u'\u25BA';

// These kinds show no value, so their prompt gets the whole pane.
bool Decorated(StatementKind Kind) {
  return Kind != StatementKind::Subtitle && Kind != StatementKind::Reference &&
         Kind != StatementKind::Action;
}

// A field being edited in Room cells: its brackets, and between them as much of the text
// as fits, scrolled so that the cursor (a "_" past the end) stays in sight. Sets Column to
// the cursor's cell within the result.
std::u16string EditedValue(const BrowserStatement &S, const SetupOverlay &Editing, size_t Room,
                           size_t &Column) {
  std::u16string Text =
      S.Kind == StatementKind::Password ? std::u16string(Editing.Edit.size(), u'*') : Editing.Edit;
  size_t Cursor = std::min(Editing.EditCursor, Text.size());
  std::u16string Shown = Text + u"_";
  size_t Window = Room > 2 ? Room - 2 : 1;
  // With Room 6 the window is 4 cells. For "abcdef" with the cursor at the end, First is 6 - 4 + 1
  // = 3, the field reads "[def_]" and Column is 1 + 6 - 3 = 4, the cell of the "_".
  size_t First = Cursor >= Window ? Cursor - Window + 1 : 0;
  Column = 1 + Cursor - First;
  return u"[" + Shown.substr(First, Window) + u"]";
}

// A statement's line in the left pane (without the selection column); Cursor, while it
// is edited, is set to the cursor's column in the line.
std::u16string Line(const BrowserStatement &S, size_t Width, const SetupOverlay *Editing,
                    size_t *Cursor) {
  std::u16string Prompt = Utf16(S.Prompt);
  if (S.Kind == StatementKind::Reference) {
    Prompt = std::u16string(1, REFERENCE_MARK) + u" " + Prompt;
  }
  if (S.GrayedOut) {
    Prompt = u"(" + Prompt + u")";
  }
  if (!Decorated(S.Kind)) {
    return hii::Fit(Prompt, Width);
  }
  size_t PromptWidth = Width * 5 / 9;
  size_t Room = Width - PromptWidth - 1;
  std::u16string Value;
  if (Editing != nullptr) {
    size_t Column = 0;
    Value = EditedValue(S, *Editing, Room, Column);
    if (Cursor != nullptr) {
      *Cursor = PromptWidth + 1 + Column;
    }
  } else {
    std::u16string Shown = Utf16(S.Value);
    switch (S.Kind) {
      case StatementKind::Checkbox:
      case StatementKind::Text:
      case StatementKind::Other:
        Value = Shown;
        break;
      case StatementKind::OneOf:
        Value = u"<" + Shown + u">";
        break;
      default:
        Value = u"[" + Shown + u"]";
        break;
    }
    // A value too long for its column keeps its closing bracket, the cut shown as "...".
    if (Value.size() > Room && Room > 4 && (Value.back() == u']' || Value.back() == u'>')) {
      // The four cells taken off are for the three dots and the bracket, so the result is exactly
      // Room long.
      Value = Value.substr(0, Room - 4) + u"..." + Value.back();
    }
  }
  return hii::Fit(hii::Fit(Prompt, PromptWidth) + u" " + Value, Width);
}

}  // namespace

std::vector<std::string> RenderSetup(const Browser &B, const SetupOverlay &Overlay, size_t Columns,
                                     size_t Rows) {
  return RenderSetup(B, Overlay, Columns, Rows, nullptr);
}

std::vector<std::string> RenderSetup(const Browser &B, const SetupOverlay &Overlay, size_t Columns,
                                     size_t Rows,
                                     std::optional<std::pair<size_t, size_t>> *Cursor) {
  // The same lower limits as in DrawFrame(), applied here too because the rows and widths worked
  // out below must match what it draws.
  Columns = std::max<size_t>(Columns, 40);
  Rows = std::max<size_t>(Rows, 10);
  hii::SETUP_FRAME Frame;
  Frame.Heading = Utf16(B.FormSetTitle());
  // A form titled like its form set leaves the second heading row blank instead of saying the same
  // twice.
  if (B.Title() != B.FormSetTitle()) {
    Frame.Subheading = Utf16(B.Title());
  }
  if (!Overlay.Message.empty()) {
    Frame.Bottom.push_back(Utf16(Overlay.Message));
  }
  // A printed form (nothing selected) has no keys that work.
  if (Overlay.Selected != static_cast<size_t>(-1)) {
    for (std::u16string &Keys :
         hii::KeyLines(Overlay.Keys.empty() ? FORM_KEYS : Overlay.Keys, Columns)) {
      Frame.Bottom.push_back(std::move(Keys));
    }
  }
  std::vector<BrowserStatement> Shown = B.Statements();
  size_t Body = hii::BodyRows(Rows, Frame.Bottom.size()), Width = hii::LeftWidth(Columns);
  // Starts late enough to keep the selected statement on the last body row. With nothing selected
  // the index is out of range and the form is shown from its top.
  size_t Top =
      Overlay.Selected < Shown.size() && Overlay.Selected >= Body ? Overlay.Selected - Body + 1 : 0;
  if (Cursor != nullptr) {
    // Clears a position left from an earlier frame; it is set again below if the edited statement
    // is drawn.
    Cursor->reset();
  }
  for (size_t I = Top; I < Shown.size() && I < Top + Body; ++I) {
    bool Marked = I == Overlay.Selected;
    size_t Column = 0;
    Frame.Left.push_back(
        (Marked ? u"> " : u"  ") +
        Line(Shown[I], Width - 2, Marked && Overlay.Editing ? &Overlay : nullptr, &Column));
    if (Marked && Overlay.Editing && Cursor != nullptr) {
      *Cursor = std::pair<size_t, size_t>{1 + 2 + Column, 4 + I - Top};
    }
  }
  std::u16string Help;
  if (Overlay.Selected < Shown.size()) {
    Help = Utf16(Shown[Overlay.Selected].Help);
  }
  // The two columns taken off are the blank that DrawFrame() puts before the help and one left
  // free behind it.
  Frame.Right = hii::Wrap(Help, hii::RightWidth(Columns) - 2);
  for (const std::string &C : Overlay.Choices) {
    Frame.Box.push_back(Utf16(C));
  }
  Frame.BoxTitle = Utf16(Overlay.ChoicesTitle);
  Frame.BoxSelected = Overlay.Choice;
  return hii::DrawFrame(Frame, Columns, Rows);
}

std::string PrintForm(const Browser &B, size_t Columns) {
  SetupOverlay None;
  // An index that no statement has turns off the mark, the keys and the statement help in
  // RenderSetup().
  None.Selected = static_cast<size_t>(-1);
  None.Message = B.FormSetHelp();
  std::string Out;
  // Seven rows besides the statements: six fixed ones and one at the bottom for the form set's
  // help. Every statement then fits without scrolling.
  for (const std::string &Line : RenderSetup(B, None, Columns, B.Statements().size() + 7)) {
    Out += Line + "\n";
  }
  return Out;
}

std::string PrintSetup(Browser &B, size_t Columns) {
  std::string Out;
  for (const BrowserFormSet &Set : B.FormSets()) {
    for (EFI_FORM_ID Form : Set.Forms) {
      // A form that does not open costs one line of output with its reason, and the others are
      // still printed.
      if (EFI_ERROR(B.Open(Set.Handle, &Set.Guid, Form))) {
        Out += "form " + std::to_string(Form) + " of \"" + Set.Title +
               "\" is not shown: " + B.LastError() + "\n";
        continue;
      }
      Out += PrintForm(B, Columns);
    }
  }
  B.Close();
  for (const std::string &Error : B.FormSetErrors()) {
    Out += "not shown: " + Error + "\n";
  }
  return Out;
}

}  // namespace platform
