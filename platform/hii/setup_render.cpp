// Rendering a form as a firmware setup screen (see platform/setup_screen.h for the
// layout), and printing every form of the database once.
#include "platform/hii/setup_render.h"

#include <algorithm>

#include "platform/names.h"
#include "platform/setup_screen.h"

namespace platform {

namespace hii {

// Three columns go to the vertical borders and the left pane gets two thirds of the rest, rounded
// down: 80 columns give 77 * 2 / 3 = 51. Columns must be at least 3 or the unsigned subtraction
// wraps; DrawFrame and RenderSetup raise it to 40 first.
size_t LeftWidth(size_t Columns) {
  return (Columns - 3) * 2 / 3;
}

// Taken as the remainder, not as a third, so that both panes and the three borders add up to
// Columns whatever the rounding: 80 - 3 - 51 = 26.
size_t RightWidth(size_t Columns) {
  return Columns - 3 - LeftWidth(Columns);
}

// Seven rows are fixed: the top rule, two headings and a split above the body, then a split, the
// bottom line and the closing rule. 25 rows leave 18 for the body.
size_t BodyRows(size_t Rows) {
  return Rows - 7;
}

std::u16string Fit(std::u16string_view Text, size_t Width) {
  std::u16string Out(Text.substr(0, Width));
  Out.resize(Width, u' ');
  return Out;
}

// Width must be at least 1, because each pass has to shorten Text for the loop to end.
std::vector<std::u16string> Wrap(std::u16string_view Text, size_t Width) {
  std::vector<std::u16string> Lines;
  while (!Text.empty()) {
    if (Text.size() <= Width) {
      Lines.emplace_back(Text);
      break;
    }
    // Looking one unit past Width lets a word that fills the line exactly stay whole: "ab cd" at
    // width 2 finds the blank at index 2 and yields "ab", "cd".
    size_t Cut = Text.substr(0, Width + 1).find_last_of(u' ');
    // A blank at index 0 would produce an empty line, so it is treated like no blank at all and
    // the text is cut hard at Width.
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

// Everything is composed in UTF-16 and converted at the end, since the padding and the overwriting
// of cells for the box count one unit per column, which multi-byte UTF-8 would upset.
std::vector<std::string> DrawFrame(const SETUP_FRAME &Frame, size_t Columns, size_t Rows) {
  Columns = std::max<size_t>(Columns, 40);
  Rows = std::max<size_t>(Rows, 10);
  size_t Inner = Columns - 2, L = LeftWidth(Columns), R = RightWidth(Columns);
  auto Centred = [&](std::u16string_view Text) {
    std::u16string T(Text.substr(0, Inner));
    size_t Pad = (Inner - T.size()) / 2;
    return u"|" + Fit(std::u16string(Pad, u' ') + T, Inner) + u"|";
  };
  std::u16string Rule = u"+" + std::u16string(Inner, u'-') + u"+";
  std::u16string Split = u"+" + std::u16string(L, u'-') + u"+" + std::u16string(R, u'-') + u"+";
  std::vector<std::u16string> Lines = {Rule, Centred(Frame.Heading), Centred(Frame.Subheading),
                                       Split};
  size_t Body = BodyRows(Rows);
  for (size_t I = 0; I < Body; ++I) {
    std::u16string Left = I < Frame.Left.size() ? Frame.Left[I] : u"";
    std::u16string Right = I < Frame.Right.size() ? u" " + Frame.Right[I] : u"";
    Lines.push_back(u"|" + Fit(Left, L) + u"|" + Fit(Right, R) + u"|");
  }
  if (!Frame.Box.empty()) {
    size_t Width = 0;
    for (const auto &B : Frame.Box) {
      Width = std::max(Width, B.size());
    }
    Width = std::min(Width + 6, L - 2);  // borders, the mark and a blank each side
    // Two body rows are kept for the box's own borders. The minimum of 10 rows leaves a body of 3,
    // so at least one choice is shown.
    size_t Shown = std::min(Frame.Box.size(), Body - 2);
    // Scrolls just far enough to make the selected choice the last one shown: with 16 shown and
    // choice 20 selected, First is 5. BoxSelected must be an index into Box.
    size_t First = Frame.BoxSelected >= Shown ? Frame.BoxSelected - Shown + 1 : 0;
    // The 4 skips the lines above the body and the 1 skips the left border.
    size_t Top = 4 + (Body - Shown - 2) / 2, Left = 1 + (L - Width) / 2;
    auto Put = [&](size_t Row, const std::u16string &Text) {
      // Replaces as many units as it writes, so the line keeps its length and the right pane stays
      // in place.
      Lines[Row].replace(Left, Text.size(), Text);
    };
    Put(Top, u"+" + std::u16string(Width - 2, u'-') + u"+");
    for (size_t I = 0; I < Shown; ++I) {
      size_t Index = First + I;
      std::u16string Mark = Index == Frame.BoxSelected ? u"> " : u"  ";
      Put(Top + 1 + I, u"| " + Fit(Mark + Frame.Box[Index], Width - 4) + u" |");
    }
    Put(Top + 1 + Shown, u"+" + std::u16string(Width - 2, u'-') + u"+");
  }
  Lines.push_back(Split);
  Lines.push_back(u"|" + Fit(u" " + Frame.Bottom, Inner) + u"|");
  Lines.push_back(Rule);
  std::vector<std::string> Out;
  for (const auto &Line : Lines) {
    Out.push_back(Utf8(Line));
  }
  return Out;
}

}  // namespace hii

namespace {

const std::u16string KEYS = u"Up/Down=Move  Enter=Select  Esc=Back  F10=Save  F9=Discard";

// The kinds refused here have no value column; their prompt takes the whole width of the line.
bool Decorated(StatementKind Kind) {
  return Kind != StatementKind::Subtitle && Kind != StatementKind::Reference &&
         Kind != StatementKind::Action;
}

// A statement's line in the left pane (without the selection column).
std::u16string Line(const BrowserStatement &S, size_t Width, const SetupOverlay *Editing) {
  std::u16string Prompt = Utf16(S.Prompt);
  if (S.Kind == StatementKind::Reference) {
    Prompt = u"> " + Prompt;
  }
  // Comes after the reference arrow, so a grayed reference reads "(> Boot)" with the arrow inside.
  if (S.GrayedOut) {
    Prompt = u"(" + Prompt + u")";
  }
  if (!Decorated(S.Kind)) {
    return hii::Fit(Prompt, Width);
  }
  size_t PromptWidth = Width * 5 / 9;
  std::u16string Value;
  if (Editing != nullptr) {
    Value = S.Kind == StatementKind::Password ? std::u16string(Editing->Edit.size(), u'*')
                                              : Editing->Edit;
    Value = u"[" + Value + u"_]";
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
  }
  // A value too long for its column keeps its closing bracket, the cut shown as "...".
  size_t Room = Width - PromptWidth - 1;
  // With Room 21, a bracketed value of 30 units keeps its first 17, then "..." and the bracket.
  // Testing the size first also keeps back() from being called on an empty value.
  if (Value.size() > Room && Room > 4 && (Value.back() == u']' || Value.back() == u'>')) {
    Value = Value.substr(0, Room - 4) + u"..." + Value.back();
  }
  return hii::Fit(hii::Fit(Prompt, PromptWidth) + u" " + Value, Width);
}

}  // namespace

std::vector<std::string> RenderSetup(const Browser &B, const SetupOverlay &Overlay, size_t Columns,
                                     size_t Rows) {
  // The same minimums as in DrawFrame, applied here too because the scrolling and wrapping below
  // must use the sizes the frame will really have.
  Columns = std::max<size_t>(Columns, 40);
  Rows = std::max<size_t>(Rows, 10);
  hii::SETUP_FRAME Frame;
  Frame.Heading = Utf16(B.FormSetTitle());
  Frame.Subheading = Utf16(B.Title());
  std::vector<BrowserStatement> Shown = B.Statements();
  size_t Body = hii::BodyRows(Rows), Width = hii::LeftWidth(Columns);
  // Keeps the selected statement on the last body row once it lies beyond the first page: with 18
  // rows and statement 20 selected, rows show 3 to 20. A selection past the end means no
  // scrolling.
  size_t Top =
      Overlay.Selected < Shown.size() && Overlay.Selected >= Body ? Overlay.Selected - Body + 1 : 0;
  for (size_t I = Top; I < Shown.size() && I < Top + Body; ++I) {
    bool Marked = I == Overlay.Selected;
    Frame.Left.push_back((Marked ? u"> " : u"  ") +
                         Line(Shown[I], Width - 2, Marked && Overlay.Editing ? &Overlay : nullptr));
  }
  std::u16string Help;
  if (Overlay.Selected < Shown.size()) {
    Help = Utf16(Shown[Overlay.Selected].Help);
  }
  // One of the two columns taken off is the blank DrawFrame puts before each help line, the other
  // stays free at the right.
  Frame.Right = hii::Wrap(Help, hii::RightWidth(Columns) - 2);
  Frame.Bottom = Overlay.Message.empty() ? KEYS : Utf16(Overlay.Message);
  for (const std::string &C : Overlay.Choices) {
    Frame.Box.push_back(Utf16(C));
  }
  Frame.BoxSelected = Overlay.Choice;
  return hii::DrawFrame(Frame, Columns, Rows);
}

std::string PrintForm(const Browser &B, size_t Columns) {
  SetupOverlay None;
  // An index no statement has, so nothing is marked, no help is shown and the list is not
  // scrolled.
  None.Selected = static_cast<size_t>(-1);
  None.Message = B.FormSetHelp();
  std::string Out;
  // Adding the seven fixed rows makes the body exactly as tall as the statement list, so none is
  // cut off.
  for (const std::string &Line : RenderSetup(B, None, Columns, B.Statements().size() + 7)) {
    Out += Line + "\n";
  }
  return Out;
}

std::string PrintSetup(Browser &B, size_t Columns) {
  std::string Out;
  for (const BrowserFormSet &Set : B.FormSets()) {
    for (EFI_FORM_ID Form : Set.Forms) {
      // A form that can't be opened costs one line with its reason, and the remaining forms are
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
