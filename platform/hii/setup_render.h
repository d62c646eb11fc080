// The frame every setup screen is drawn in, shared by the form renderer and the list of
// form sets.
#pragma once

#include <string>
#include <vector>

namespace platform::hii {

struct SETUP_FRAME {
  std::u16string Heading;             // first line: the form set
  std::u16string Subheading;          // second line: the form
  std::vector<std::u16string> Left;   // body lines, one per row, already cut to fit
  std::vector<std::u16string> Right;  // help pane
  std::u16string Bottom;
  std::vector<std::u16string> Box;  // drawn centred over the body when not empty
  size_t BoxSelected = 0;
};

// Widths of the two panes for a screen of Columns characters.
size_t LeftWidth(size_t Columns);
size_t RightWidth(size_t Columns);
// Rows the body holds on a screen of Rows lines.
size_t BodyRows(size_t Rows);

// The frame as Rows lines of Columns characters (UTF-8).
std::vector<std::string> DrawFrame(const SETUP_FRAME &Frame, size_t Columns, size_t Rows);

// Text cut or padded to exactly Width units.
std::u16string Fit(std::u16string_view Text, size_t Width);
// Text broken into lines of at most Width units at blanks where it can be.
std::vector<std::u16string> Wrap(std::u16string_view Text, size_t Width);

}  // namespace platform::hii
