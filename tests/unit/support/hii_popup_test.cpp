// The pop-up box on a small screen grid: its place and frame, lines centred,
// cut with "..." or left out when the screen is too small, display widths of
// wide characters, the console restored afterwards, and the key it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/names.h"
#include "support/hii.h"
#include "tests/unit/support/platform_fixture.h"

// Runs PopUpMessage with gST pointed at a table whose console is a SCREEN, a grid that records
// characters and attributes cell by cell. A test builds the screen, installs it with Use, draws,
// and then compares the rows as text together with the saved console state. For the key, an INPUT
// plays back a fixed series of read results and counts the reads. Both objects get back from the
// protocol pointer to themselves by a cast, so the protocol has to be their first member.
const IMAGE_FRAME gImageFrame = {};

namespace {

// A text console of Columns × Rows cells that keeps what was drawn where, and
// notes any write outside the screen. After U+FFF1 a character takes two cells
// (the second holds 0), after U+FFF0 one.
struct SCREEN {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  UINTN Columns = 0;
  UINTN Rows = 0;
  std::vector<std::u16string> Cells;
  // The attribute in force when each cell was drawn. Cells not drawn keep 0.
  std::vector<std::vector<INT32>> Attributes;
  // Once set it stays set, so one check after the drawing covers all the output.
  bool Outside = false;
  // Kept between calls of Output, so a width character also governs the following strings until
  // the other one arrives.
  bool Wide = false;

  // Valid only while Protocol sits at offset 0, which the constructor asserts.
  static SCREEN &Of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    return *reinterpret_cast<SCREEN *>(This);
  }
  static EFI_STATUS EFIAPI Output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *Text) {
    SCREEN &S = Of(This);
    for (; *Text != 0; Text++) {
      if (*Text == NARROW_CHAR || *Text == WIDE_CHAR) {
        S.Wide = *Text == WIDE_CHAR;
        continue;
      }
      for (int Cell = 0; Cell < (S.Wide ? 2 : 1); Cell++) {
        // The casts turn a negative position into a huge one, so a single comparison catches both
        // sides. A cell outside is noted and dropped, and the cursor stays where it is.
        if (UINTN(S.Mode.CursorColumn) >= S.Columns || UINTN(S.Mode.CursorRow) >= S.Rows) {
          S.Outside = true;
          continue;
        }
        S.Cells[S.Mode.CursorRow][S.Mode.CursorColumn] = Cell == 0 ? *Text : 0;
        S.Attributes[S.Mode.CursorRow][S.Mode.CursorColumn] = S.Mode.Attribute;
        S.Mode.CursorColumn++;
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Query(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN, UINTN *Columns,
                                 UINTN *Rows) {
    *Columns = Of(This).Columns;
    *Rows = Of(This).Rows;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Value) {
    Of(This).Mode.Attribute = INT32(Value);
    return EFI_SUCCESS;
  }
  // Takes any position without complaint. Only drawing there counts as a write outside the screen.
  static EFI_STATUS EFIAPI Cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
    Of(This).Mode.CursorColumn = INT32(Column);
    Of(This).Mode.CursorRow = INT32(Row);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Enable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
    Of(This).Mode.CursorVisible = Visible;
    return EFI_SUCCESS;
  }

  SCREEN(UINTN C, UINTN R) : Columns(C), Rows(R) {
    // Placed in the constructor body because offsetof needs the complete type.
    static_assert(offsetof(SCREEN, Protocol) == 0);
    Protocol.OutputString = Output;
    Protocol.QueryMode = Query;
    Protocol.SetAttribute = Attribute;
    Protocol.SetCursorPosition = Cursor;
    Protocol.EnableCursor = Enable;
    Protocol.Mode = &Mode;
    Cells.assign(R, std::u16string(C, u' '));
    Attributes.assign(R, std::vector<INT32>(C, 0));
    // Cursor, attribute and visibility start at values that the tests expect back after the box is
    // gone. Changing them here means changing those checks.
    Mode.Attribute = 0x07;
    Mode.CursorColumn = 3;
    Mode.CursorRow = 1;
    Mode.CursorVisible = TRUE;
  }
};

class HiiPopUpTest : public PlatformFixture {
 protected:
  // The system table with the screen as its console output.
  void Use(SCREEN &Screen) {
    // A fresh copy leaves the platform's own table alone, and also drops a ConIn set earlier, so
    // input is attached after this call. The screen must outlive any output made through gST.
    Table = *Fw.SystemTable();
    Table.ConOut = &Screen.Protocol;
    gST = &Table;
  }
  EFI_SYSTEM_TABLE Table{};
};

// Each row is copied, so erasing does not disturb the screen. A row with wide characters comes out
// shorter than the column count: 中文x fills five cells but gives three characters.
std::vector<std::string> Lines(const SCREEN &Screen) {
  std::vector<std::string> Out;
  for (std::u16string Row : Screen.Cells) {
    std::erase(Row, u'\0');  // the second cells of wide characters
    Out.push_back(platform::Utf8(Row.c_str()));
  }
  return Out;
}

// Spare space is halved with the odd column on the right: "Hello" needs 7 columns with its frame,
// and the 9 left of 16 split into 4 and 5. Likewise "ab" in a field of 5 gets one blank before it
// and two after.
TEST_F(HiiPopUpTest, BoxIsCentredAndCutsWhatDoesNotFit) {
  struct CASE {
    const char *Name;
    UINTN Columns, Rows;
    std::vector<const CHAR16 *> Text;
    // The rows expected. A cut line keeps what fits beside the dots: 12 columns leave 10 inside
    // the frame, 7 for "Invalid" and 3 for "...". With 7 columns the inside is 5, so one wide
    // character and the dots remain. Of four lines on five rows only two are shown.
    std::vector<std::string> Screen;
  } const Cases[] = {
      {"one line",
       16,
       6,
       {u"Hello"},
       {"                ", "    ┌─────┐     ", "    │Hello│     ", "    └─────┘     ",
        "                ", "                "}},
      {"narrower lines centred",
       12,
       6,
       {u"ab", u"abcde"},
       {"  ┌─────┐   ", "  │ ab  │   ", "  │abcde│   ", "  └─────┘   ", "            ",
        "            "}},
      {"line wider than the screen",
       12,
       4,
       {u"Invalid iSCSI Name!"},
       {"┌──────────┐", "│Invalid...│", "└──────────┘", "            "}},
      {"more lines than rows",
       8,
       5,
       {u"1", u"2", u"3", u"4"},
       {"  ┌─┐   ", "  │1│   ", "  │2│   ", "  └─┘   ", "        "}},
      {"wide characters count two columns",
       10,
       4,
       {u"\xFFF1\x4E2D\x6587\xFFF0x"},
       {" ┌─────┐  ", " │中文x│  ", " └─────┘  ", "          "}},
      {"wide characters cut",
       7,
       4,
       {u"\xFFF1\x4E2D\x6587\x5B57"},
       {"┌─────┐", "│中...│", "└─────┘", "       "}},
  };
  for (const CASE &Case : Cases) {
    SCREEN Screen(Case.Columns, Case.Rows);
    Use(Screen);
    std::vector<const CHAR16 *> Text = Case.Text;
    // The argument list is fixed at compile time, so each line count needs its own call. The
    // default branch reads four texts, so a row must have one, two or four lines.
    switch (Text.size()) {
      case 1:
        PopUpMessage(0x17, nullptr, Text[0], nullptr);
        break;
      case 2:
        PopUpMessage(0x17, nullptr, Text[0], Text[1], nullptr);
        break;
      default:
        PopUpMessage(0x17, nullptr, Text[0], Text[1], Text[2], Text[3], nullptr);
        break;
    }
    EXPECT_EQ(Lines(Screen), Case.Screen) << Case.Name;
    EXPECT_FALSE(Screen.Outside) << Case.Name;
    // What the box draws is in the pop-up's attribute.
    for (UINTN Row = 0; Row < Case.Rows; Row++) {
      for (UINTN Column = 0; Column < Case.Columns; Column++) {
        // Blanks are skipped, since a blank inside the box looks like the untouched background.
        // The second cells of wide characters hold 0 and are therefore checked too.
        if (Screen.Cells[Row][Column] != u' ') {
          EXPECT_EQ(Screen.Attributes[Row][Column], 0x17)
              << Case.Name << " at " << Column << "," << Row;
        }
      }
    }
    EXPECT_EQ(Screen.Mode.Attribute, 0x07) << Case.Name;
    EXPECT_EQ(Screen.Mode.CursorColumn, 3) << Case.Name;
    EXPECT_EQ(Screen.Mode.CursorRow, 1) << Case.Name;
    EXPECT_EQ(Screen.Mode.CursorVisible, TRUE) << Case.Name;
  }
}

// One column cannot hold the two sides of a frame, and two rows cannot hold a line between its
// edges. The box must then be left out entirely, not drawn in part.
TEST_F(HiiPopUpTest, ScreenTooSmallForTheFrameDrawsNothing) {
  SCREEN Screen(1, 2);
  Use(Screen);
  PopUpMessage(0x17, nullptr, u"Hello", nullptr);
  EXPECT_EQ(Lines(Screen), (std::vector<std::string>{" ", " "}));
  EXPECT_FALSE(Screen.Outside);
}

// The input answers "not ready" (the box waits on its key event), then an
// error (read again), then the key; once its answers are used up, the last again.
struct INPUT {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol{};
  std::vector<EFI_STATUS> Answers = {EFI_NOT_READY, EFI_DEVICE_ERROR, EFI_SUCCESS};
  size_t Reads = 0;
  static EFI_STATUS EFIAPI Read(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
    INPUT &In = *reinterpret_cast<INPUT *>(This);
    EFI_STATUS Status = In.Answers[std::min(In.Reads++, In.Answers.size() - 1)];
    if (Status == EFI_SUCCESS) {
      *Key = {SCAN_NULL, u'y'};
    }
    return Status;
  }
};

TEST_F(HiiPopUpTest, WaitsForTheKeyWhenOneIsAskedFor) {
  SCREEN Screen(20, 6);
  Use(Screen);
  INPUT In;
  In.Protocol.ReadKeyStroke = INPUT::Read;
  ASSERT_STATUS(EFI_SUCCESS,
                gBS->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &In.Protocol.WaitForKey));
  ASSERT_STATUS(EFI_SUCCESS, gBS->SignalEvent(In.Protocol.WaitForKey));
  Table.ConIn = &In.Protocol;
  EFI_INPUT_KEY Key = {};
  PopUpMessage(0x17, &Key, u"Error!", nullptr);
  EXPECT_EQ(Key.UnicodeChar, u'y');
  EXPECT_EQ(In.Reads, 3u);
  In.Reads = 0;
  PopUpMessage(0x17, nullptr, u"Error!", nullptr);
  EXPECT_EQ(In.Reads, 0u) << "no key asked, none read";

  // An input that keeps failing is given up on, with no key.
  In.Reads = 0;
  In.Answers = {EFI_NOT_READY, EFI_DEVICE_ERROR};
  ASSERT_STATUS(EFI_SUCCESS, gBS->SignalEvent(In.Protocol.WaitForKey));
  Key = {SCAN_UP, u'x'};
  PopUpMessage(0x17, &Key, u"Error!", nullptr);
  EXPECT_EQ(Key.ScanCode, SCAN_NULL);
  EXPECT_EQ(Key.UnicodeChar, 0);
  EXPECT_LT(In.Reads, 100u);
  EXPECT_STATUS(EFI_SUCCESS, gBS->CloseEvent(In.Protocol.WaitForKey));
}

// Above TPL_APPLICATION no event can be waited for: the box does not spin on the key.
TEST_F(HiiPopUpTest, AKeyThatCannotBeWaitedForIsGivenUpOn) {
  SCREEN Screen(20, 6);
  Use(Screen);
  INPUT In;
  In.Answers = {EFI_NOT_READY};
  In.Protocol.ReadKeyStroke = INPUT::Read;
  ASSERT_STATUS(EFI_SUCCESS,
                gBS->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &In.Protocol.WaitForKey));
  Table.ConIn = &In.Protocol;
  EFI_INPUT_KEY Key = {SCAN_UP, u'x'};
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  PopUpMessage(0x17, &Key, u"Error!", nullptr);
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Key.ScanCode, SCAN_NULL);
  EXPECT_EQ(Key.UnicodeChar, 0);
  EXPECT_LT(In.Reads, 100u);
  EXPECT_STATUS(EFI_SUCCESS, gBS->CloseEvent(In.Protocol.WaitForKey));
}

}  // namespace
