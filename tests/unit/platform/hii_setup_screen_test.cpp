// The setup screen: a form rendered with its values (passwords never in clear), every form
// printed once, the firmware console's SendForm run with scripted keys (a driver's pop-up
// drawn over the form), and the terminal front-end fed keys through a pipe.
#include "platform/setup_screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hii/setup_navigator.h"
#include "tests/unit/platform/hii_forms.h"
#include "tests/unit/platform/hii_test.h"

namespace {

using namespace forms;

// Characters, not bytes: every line of a screen is as wide as the screen.
size_t Width(const std::string &Utf8Line) {
  // A character of several UTF-8 bytes counts once this way; one outside the basic plane would
  // count as two.
  return platform::Utf16(Utf8Line).size();
}

std::string Join(const std::vector<std::string> &Lines) {
  std::string All;
  for (const auto &L : Lines) {
    // The line break keeps a search of the joined text from matching across two lines.
    All += L + "\n";
  }
  return All;
}

// Gives each test the sample form set, registered with its strings for a fake driver that holds
// the starting values, and a browser that is not yet open. Tests change values through the
// browser, the console or key events, and read Driver.Block to see what was really saved.
class HiiSetupScreenTest : public HiiTest {
 protected:
  HiiSetupScreenTest() : Driver(Fw, Hii, DRIVER_PATH_GUID, STORE_GUID, STORE_NAME, STORE_SIZE) {
    // Filled in before any form is opened, as the browser takes its values from the driver.
    Driver.Block = StartingBlock();
    Handle = Hii.Register(forms::SET_GUID,
                          {FormSet().Package(), platform::StringPackage("en-US", STRINGS, 1)},
                          Driver.Handle);
  }
  void TearDown() override {
    // Comes first, so that what an open form set still holds is released before leaks are counted.
    Browser.Close();
    EXPECT_EQ(Fw.Memory().LeakReport(), "");
    HiiTest::TearDown();
  }
  // Gives the position among the statements shown now, which is what an overlay's Selected
  // expects. Conditions hide and reveal statements, so an index must be looked up again after a
  // value changes.
  size_t IndexOf(const std::string &Prompt) {
    std::vector<platform::BrowserStatement> All = Browser.Statements();
    for (size_t I = 0; I < All.size(); ++I) {
      if (All[I].Prompt == Prompt) {
        return I;
      }
    }
    // Records a failure without ending the test; the 0 returned only lets the caller go on.
    ADD_FAILURE() << Prompt << " not shown";
    return 0;
  }
  // Finds the first match from the top and points into the caller's vector, so the result is good
  // only until those lines are replaced; null when nothing matches.
  const std::string *LineWith(const std::vector<std::string> &Lines, const std::string &Text) {
    for (const auto &L : Lines) {
      if (L.find(Text) != std::string::npos) {
        return &L;
      }
    }
    return nullptr;
  }

  // Declared before Browser and thus destroyed after it, so the driver outlives the browser that
  // reads from it.
  FakeDriver Driver;
  EFI_HII_HANDLE Handle = nullptr;
  platform::Browser Browser{Hii};
};

TEST_F(HiiSetupScreenTest, AFormRendersWithItsValuesAndTheHelpOfTheMarkedStatement) {
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
  platform::SetupOverlay Overlay;
  Overlay.Selected = IndexOf("Enable");
  std::vector<std::string> Lines = platform::RenderSetup(Browser, Overlay);
  // The default screen is 80 columns by 25 lines; fixed line numbers below count from 0.
  ASSERT_EQ(Lines.size(), 25u);
  for (const auto &L : Lines) {
    EXPECT_EQ(Width(L), 80u) << L;
  }
  EXPECT_NE(Lines[1].find("Test Setup"), std::string::npos);
  EXPECT_NE(Lines[2].find("Main"), std::string::npos);
  struct ROW {
    const char *Has;
    const char *Also;
  };
  // The text before a prompt shows the mark, the brackets after it the kind of value: "[3]" can be
  // typed, "<On>" is picked from options. The secret has eight characters, hence eight stars.
  // Where the second text is just "|", only the row's presence matters.
  const ROW Rows[] = {
      {"|> Enable", "[X]"},  {"|  Count", "[3]"},         {"|  Mode", "<On>"},
      {"|  Name", "[abc]"},  {"|  Secret", "[********]"}, {"|  Level", "[0]"},
      {"|  Version", "1.0"}, {"|  > Advanced", "|"},      {"|  Apply", "|"},
  };
  for (const ROW &R : Rows) {
    const std::string *L = LineWith(Lines, R.Has);
    ASSERT_NE(L, nullptr) << R.Has << "\n" << Join(Lines);
    EXPECT_NE(L->find(R.Also), std::string::npos) << *L;
  }
  EXPECT_NE(Lines[4].find("| Turns it on"), std::string::npos);  // the help pane's first line
  EXPECT_NE(Lines[23].find("F10=Save"), std::string::npos);
  EXPECT_EQ(Join(Lines).find("hunter22"), std::string::npos);

  // Grayed statements in parentheses; typing a password shows stars only; options in a box.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Off"));
  // An empty overlay marks nothing, so this frame shows the form alone.
  Lines = platform::RenderSetup(Browser, {});
  EXPECT_NE(LineWith(Lines, "(Name)"), nullptr) << Join(Lines);
  // The secret is hidden while the mode is Off, so the mode must change before the secret can be
  // looked up.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Auto"));
  Overlay.Selected = IndexOf("Secret");
  Overlay.Editing = true;
  Overlay.Edit = u"pa55";
  Lines = platform::RenderSetup(Browser, Overlay);
  // One star for each of the four typed characters, then the cursor.
  EXPECT_NE(LineWith(Lines, "|> Secret")->find("[****_]"), std::string::npos);
  EXPECT_EQ(Join(Lines).find("pa55"), std::string::npos);
  // A value wider than its column is cut, its bracket kept.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Name", u"abcdefgh"));
  // "[abcdefgh]" needs 10 columns and this narrow screen leaves 9: four letters, three dots and
  // the two brackets.
  Lines = platform::RenderSetup(Browser, {}, 40, 20);
  EXPECT_NE(LineWith(Lines, "|  Name")->find("[abcd...]|"), std::string::npos) << Join(Lines);
  // Drops the unfinished password edit, which would otherwise carry over into the options frame.
  Overlay = {};
  Overlay.Selected = IndexOf("Mode");
  Overlay.Choices = {"Off", "On", "Auto"};
  // An index into Choices: 1 marks "On" and leaves "Auto" unmarked.
  Overlay.Choice = 1;
  Overlay.Message = "Pick one";
  Lines = platform::RenderSetup(Browser, Overlay, 60, 16);
  ASSERT_EQ(Lines.size(), 16u);
  EXPECT_NE(LineWith(Lines, "| > On"), nullptr) << Join(Lines);
  EXPECT_NE(LineWith(Lines, "|   Auto"), nullptr);
  EXPECT_NE(Lines[14].find("Pick one"), std::string::npos);
}

TEST_F(HiiSetupScreenTest, EveryFormIsPrintedOnceAndUnreadableOnesAreNamed) {
  IFR Broken;
  // Opens the form set's scope and never ends it, so the reader must give up on this package list.
  Broken.Op(EFI_IFR_FORM_SET_OP, Cat({Guid(DRIVER_PATH_GUID), U16(2), U16(3), U8(0)}), true);
  ASSERT_NE(Hii.Register(DRIVER_PATH_GUID, {Broken.Package()}), nullptr);
  std::string All = platform::PrintSetup(Browser);
  EXPECT_NE(All.find("Main"), std::string::npos);
  // This title belongs to the second form, so printing goes beyond the form that opens first.
  EXPECT_NE(All.find("Advanced settings"), std::string::npos);
  EXPECT_NE(All.find("[0x40]"), std::string::npos);  // the port, in hex
  EXPECT_NE(All.find("Settings of the test driver"), std::string::npos);
  // The broken set is named with its reason, and the good one is printed all the same.
  EXPECT_NE(All.find("not shown: package list"), std::string::npos);
  EXPECT_NE(All.find("never closed"), std::string::npos);
  EXPECT_EQ(All.find("hunter22"), std::string::npos);
  EXPECT_EQ(All.find("|>"), std::string::npos);  // nothing marked
  // Printing opens form sets by itself and must leave the browser closed, as it found it.
  EXPECT_FALSE(Browser.IsOpen());
}

TEST_F(HiiSetupScreenTest, SendFormRunsTheFormOnTheConsoleWithItsKeys) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Fw.SystemTable()->ConIn;
  std::string SeenAtPopUp;
  // The driver asks before the change is kept, with a pop-up that waits for a key.
  Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8, EFI_IFR_TYPE_VALUE *,
                        EFI_BROWSER_ACTION_REQUEST *) {
    // The name, the secret, the reference and the action also have the callback flag, so the
    // driver is called for more than this one question and declines the rest.
    if (Id != ENABLE || Action != EFI_BROWSER_ACTION_CHANGED) {
      return EFI_UNSUPPORTED;
    }
    Out->SetAttribute(Out, EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE);
    Out->SetCursorPosition(Out, 30, 12);
    Out->OutputString(Out, u"Disabled!");
    // Copied while the pop-up is up, since the console is cleared when the form ends.
    SeenAtPopUp = Fw.Console().Out().Screen();
    EFI_INPUT_KEY Key;
    UINTN Index;
    // ReadKeyStroke does not block, so the driver waits on the key event between tries. This runs
    // inside the browser's own key handling and takes the next key from the same queue.
    while (In->ReadKeyStroke(In, &Key) == EFI_NOT_READY) {
      Bs->WaitForEvent(1, &In->WaitForKey, &Index);
    }
    EXPECT_EQ(Key.UnicodeChar, u'x');
    return EFI_SUCCESS;
  };
  // All keys are queued before SendForm, which returns only once they have led out of the form;
  // their order is the script.
  auto &Keys = Fw.Console().In();
  Keys.PushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN);  // toggle "Enable", the first to select
  Keys.PushKey(SCAN_NULL, u'x');                  // answers the pop-up
  // With "Enable" off, count, mode and secret are hidden, so one step down lands on the name.
  Keys.PushKey(SCAN_DOWN, 0);
  Keys.PushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN);  // edit the name: "abc" to "abob"
  Keys.PushKey(SCAN_NULL, CHAR_BACKSPACE);
  Keys.PushKey(SCAN_NULL, CHAR_BACKSPACE);
  Keys.PushText(u"bob");
  Keys.PushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN);
  Keys.PushKey(SCAN_UP, 0);  // back to "Enable"; the level below the name is not shown
  Keys.PushKey(SCAN_DOWN, 0);
  Keys.PushKey(SCAN_DOWN, 0);  // "Level", signed: down by one, twice, from 0
  Keys.PushText(u"--");
  // Saves to the driver before Escape leaves the form.
  Keys.PushKey(SCAN_F10, 0);
  Keys.PushKey(SCAN_ESC, 0);
  EFI_FORM_BROWSER2_PROTOCOL *B = Hii.FormBrowser();
  // A start value that is no expected answer, so the check below proves that the call wrote it.
  EFI_BROWSER_ACTION_REQUEST Request = 99;
  ASSERT_STATUS(EFI_SUCCESS, B->SendForm(B, &Handle, 1, nullptr, 0, nullptr, &Request));
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_NONE);
  // Nothing is left over: the pop-up took exactly one key and the form all the others.
  EXPECT_EQ(Keys.Pending(), 0u);
  EXPECT_EQ(Driver.Block[ENABLE_AT], 0);
  // Characters take two bytes, so this is the third one: "abc" had 'c' here, "abob" has 'o'.
  EXPECT_EQ(Driver.Block[NAME_AT + 4], 'o');
  // The signed level is stored in one byte, where -2 is 0xFE.
  EXPECT_EQ(Driver.Block[LEVEL_AT], UINT8(-2));
  // The pop-up stood over the form as drawn.
  EXPECT_NE(SeenAtPopUp.find("Test Setup"), std::string::npos);
  EXPECT_NE(SeenAtPopUp.find("Disabled!"), std::string::npos);
  EXPECT_NE(SeenAtPopUp.find("|> Enable"), std::string::npos) << SeenAtPopUp;
  EXPECT_EQ(Fw.Console().Out().Cell(30, 12).Attribute, EFI_LIGHTGRAY);  // cleared at the end

  EFI_HII_HANDLE None = reinterpret_cast<EFI_HII_HANDLE>(7);
  EXPECT_STATUS(EFI_NOT_FOUND, B->SendForm(B, &None, 1, nullptr, 0, nullptr, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, B->SendForm(B, &Handle, 0, nullptr, 0, nullptr, nullptr));
}

TEST_F(HiiSetupScreenTest, TheTerminalFrontEndTakesKeysFromAFileDescriptor) {
  int Keys[2];
  ASSERT_EQ(pipe(Keys), 0);
  // The list: open the first form set; toggle "Enable"; go down to "Name" past the hidden
  // ones; "abc" becomes "azed"; save; back to the list; leave.
  const std::string Typed = "\r\r\x1b[B\r\x7f\x7fzed\rs\x1b\x1b";
  // Written in one go before anyone reads; so few bytes fit in the pipe's buffer and the call does
  // not block.
  ASSERT_EQ(write(Keys[1], Typed.data(), Typed.size()), static_cast<ssize_t>(Typed.size()));
  // With the writing end closed, reading past the last key gives end of file instead of waiting
  // forever.
  close(Keys[1]);
  // An array rather than a literal pointer, because mkstemp writes the real name over the X's.
  char Path[] = "/tmp/setup_screen_XXXXXX";
  int Screen = mkstemp(Path);
  ASSERT_GE(Screen, 0);
  EXPECT_TRUE(platform::RunSetupTerminal(Browser, {Keys[0], Screen, ""}));
  close(Keys[0]);
  close(Screen);
  // Opened by name to read from the start, whatever position the drawing left; the file is removed
  // only after that.
  std::ifstream File(Path);
  std::stringstream Drawn;
  Drawn << File.rdbuf();
  unlink(Path);
  EXPECT_EQ(Driver.Block[ENABLE_AT], 0);
  // The second character, two bytes in: "abc" became "azed".
  EXPECT_EQ(Driver.Block[NAME_AT + 2], 'z');
  EXPECT_NE(Drawn.str().find("Form sets"), std::string::npos);
  EXPECT_NE(Drawn.str().find("Saved."), std::string::npos);
  EXPECT_NE(Drawn.str().find("\x1b[0;30;47m"), std::string::npos);  // the marked line
  EXPECT_EQ(Drawn.str().find("hunter22"), std::string::npos);
  EXPECT_FALSE(Browser.IsOpen());
}

// The keys of a setup screen, each case from the form freshly opened with "Enable" marked.
TEST_F(HiiSetupScreenTest, KeysEditPickStepAndLeaveAsTheScreenSays) {
  using K = platform::hii::SETUP_KEY::KIND;
  // One character key for each unit of the text, with no Enter, so a case says itself how the
  // typing ends.
  auto Text = [](std::u16string_view T) {
    std::vector<platform::hii::SETUP_KEY> Keys;
    for (CHAR16 C : T) {
      Keys.push_back({K::Char, C});
    }
    return Keys;
  };
  // A is taken by value and extended as a copy, which leaves the caller's run of keys as it was.
  auto Then = [](std::vector<platform::hii::SETUP_KEY> A,
                 const std::vector<platform::hii::SETUP_KEY> &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  const platform::hii::SETUP_KEY Down{K::Down}, Up{K::Up}, Enter{K::Enter}, Esc{K::Escape};
  struct CASE {
    const char *Name;
    std::vector<platform::hii::SETUP_KEY> Keys;
    const char *Prompt;
    const char *Value;
    const char *Message;  // part of the bottom line; "" for the keys
  };
  // From "Enable", one step down is the count, two the mode, three the name. An edit starts with
  // the current text, so Backspace removes the 3 before 7 or 99 is typed, and "x" without it makes
  // "3x". Nine plus signs from 3 reach 10 after seven; the next ones try 11 and are refused.
  const CASE Cases[] = {
      {"a number typed", Then({Down, Enter, {K::Backspace}}, Then(Text(u"7"), {Enter})), "Count",
       "7", "Up/Down=Move"},
      {"no number", Then({Down, Enter}, Then(Text(u"x"), {Enter})), "Count", "3",
       "is not a number"},
      {"out of bounds", Then({Down, Enter, {K::Backspace}}, Then(Text(u"99"), {Enter})), "Count",
       "3", "99 is outside 1 to 10"},
      {"an option picked", {Down, Down, Enter, Down, Enter}, "Mode", "Auto", "Up/Down"},
      {"options left", {Down, Down, Enter, Down, Esc}, "Mode", "On", "Up/Down"},
      {"an edit dropped", Then({Down, Down, Down, Enter}, Then(Text(u"zz"), {Esc})), "Name", "abc",
       "Up/Down"},
      {"stepped up", Then({Down}, Text(u"+")), "Count", "4", "Up/Down"},
      {"not past the top", Then({Down}, Text(u"+++++++++")), "Count", "10", "11 is outside"},
      {"the mark stays on what can be selected",
       {Up, Up, {K::Char, u' '}},
       "Enable",
       "[X]",
       "Up/Down"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Opening again loads the driver's values, so the unsaved 7 of the first case is back to 3 in
    // the second.
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
    // Kept in a local of its own because the navigator is given its address.
    platform::BrowserFormSet Set = Browser.FormSets()[0];
    platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
    for (const auto &Key : Case.Keys) {
      Navigator.Key(Key);
    }
    EXPECT_EQ(Browser.Statement(Case.Prompt)->Value, Case.Value);
    std::vector<std::string> Frame = Navigator.Frame(80, 25);
    EXPECT_NE(Frame[23].find(Case.Message), std::string::npos) << Frame[23];
    // The mark must still be on the statement the keys worked on, after a refusal as well.
    EXPECT_NE(LineWith(Frame, "|> " + std::string(Case.Prompt)), nullptr) << Join(Frame);
    EXPECT_FALSE(Navigator.Done());
  }
  platform::BrowserFormSet Set = Browser.FormSets()[0];
  platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
  // As a command rather than text being typed, "q" both ends the navigator and closes the browser.
  Navigator.Key({K::Char, u'q'});
  EXPECT_TRUE(Navigator.Done());
  EXPECT_FALSE(Browser.IsOpen());
}

}  // namespace
