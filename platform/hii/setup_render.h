// The frame every setup screen is drawn in, shared by the form renderer and the list of
// form sets.
#pragma once

#include <string>
#include <vector>

namespace platform::hii {

struct SETUP_FRAME {
  std::u16string Heading;              // first line: the form set
  std::u16string Subheading;           // second line: the form
  std::vector<std::u16string> Left;    // body lines, one per row, already cut to fit
  std::vector<std::u16string> Right;   // help pane
  std::vector<std::u16string> Bottom;  // under the body, one row each
  size_t LeftColumns = 0;              // the left pane's width; 0: LeftWidth of the screen
  // Drawn centred over the body when not empty, in the characters of a driver's pop-up:
  // its title first when there is one, then the lines, BoxSelected marked.
  std::u16string BoxTitle;
  std::vector<std::u16string> Box;
  size_t BoxSelected = 0;
};

// The box drawing characters of a pop-up.
inline constexpr char16_t BOX_TOP_LEFT = u'\u250C', BOX_TOP_RIGHT = u'\u2510',
                          BOX_BOTTOM_LEFT = u'\u2514', BOX_BOTTOM_RIGHT = u'\u2518',
                          BOX_HORIZONTAL = u'\u2500', BOX_VERTICAL = u'\u2502';

// Widths of the two panes for a screen of Columns characters.
size_t LeftWidth(size_t Columns);
size_t RightWidth(size_t Columns);
// Rows the body holds on a screen of Rows lines with Bottom lines under it.
size_t BodyRows(size_t Rows, size_t Bottom = 1);
// The key lines as the bottom shows them on a screen of Columns: joined into one line
// when they fit.
std::vector<std::u16string> KeyLines(const std::vector<std::string> &Keys, size_t Columns);

// The frame as Rows lines of Columns characters (UTF-8).
std::vector<std::string> DrawFrame(const SETUP_FRAME &Frame, size_t Columns, size_t Rows);

// Text cut or padded to exactly Width units.
std::u16string Fit(std::u16string_view Text, size_t Width);
// Text broken into lines of at most Width units at blanks where it can be.
std::vector<std::u16string> Wrap(std::u16string_view Text, size_t Width);

}  // namespace platform::hii
