// The setup screen: a form rendered with its values (passwords never in clear), every form
// printed once, the firmware console's SendForm run with scripted keys (a driver's pop-up
// drawn over the form), and the terminal front-end fed keys through a pipe.
#include "platform/setup_screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  const ROW Rows[] = {
      {"|> Enable", "[X]"},  {"|  Count", "[3]"},         {"|  Mode", "<On>"},
      {"|  Name", "[abc]"},  {"|  Secret", "[********]"}, {"|  Level", "[0]"},
      {"|  Version", "1.0"}, {"|  \u25BA Advanced", "|"}, {"|  Apply", "|"},
  };
  for (const ROW &R : Rows) {
    const std::string *L = LineWith(Lines, R.Has);
    ASSERT_NE(L, nullptr) << R.Has << "\n" << Join(Lines);
    EXPECT_NE(L->find(R.Also), std::string::npos) << *L;
  }
  EXPECT_NE(Lines[4].find("| Turns it on"), std::string::npos);  // the help pane's first line
  EXPECT_NE(Lines[23].find("F10 or s=Save"), std::string::npos);
  EXPECT_EQ(Join(Lines).find("hunter22"), std::string::npos);

  // Grayed statements in parentheses; typing a password shows stars only; options in a box.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Off"));
  Lines = platform::RenderSetup(Browser, {});
  EXPECT_NE(LineWith(Lines, "(Name)"), nullptr) << Join(Lines);
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Auto"));
  Overlay.Selected = IndexOf("Secret");
  Overlay.Editing = true;
  Overlay.Edit = u"pa55";
  Lines = platform::RenderSetup(Browser, Overlay);
  EXPECT_NE(LineWith(Lines, "|> Secret")->find("[****_]"), std::string::npos);
  EXPECT_EQ(Join(Lines).find("pa55"), std::string::npos);
  // A value wider than its column is cut, its bracket kept.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Name", u"abcdefgh"));
  Lines = platform::RenderSetup(Browser, {}, 40, 20);
  EXPECT_NE(LineWith(Lines, "|  Name")->find("[abcd...]|"), std::string::npos) << Join(Lines);
  Overlay = {};
  Overlay.Selected = IndexOf("Mode");
  Overlay.Choices = {"Off", "On", "Auto"};
  Overlay.Choice = 1;
  Overlay.Message = "Pick one";
  Lines = platform::RenderSetup(Browser, Overlay, 60, 16);
  ASSERT_EQ(Lines.size(), 16u);
  EXPECT_NE(LineWith(Lines, "\u2502 > On"), nullptr) << Join(Lines);
  EXPECT_NE(LineWith(Lines, "\u2502   Auto"), nullptr);
  EXPECT_NE(Lines[12].find("Pick one"), std::string::npos) << Join(Lines);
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
  auto Text = [](std::u16string_view T) {
    std::vector<platform::hii::SETUP_KEY> Keys;
    for (CHAR16 C : T) {
      Keys.push_back({K::Char, C});
    }
    return Keys;
  };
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
  const CASE Cases[] = {
      {"a number typed", Then({Down, Enter, {K::Backspace}}, Then(Text(u"7"), {Enter})), "Count",
       "7", "Home/End=Move"},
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
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
    platform::BrowserFormSet Set = Browser.FormSets()[0];
    platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
    for (const auto &Key : Case.Keys) {
      Navigator.Key(Key);
    }
    EXPECT_EQ(Browser.Statement(Case.Prompt)->Value, Case.Value);
    std::vector<std::string> Frame = Navigator.Frame(80, 25).Lines;
    EXPECT_NE(Join({Frame.end() - 4, Frame.end()}).find(Case.Message), std::string::npos)
        << Join(Frame);
    EXPECT_NE(LineWith(Frame, "|> " + std::string(Case.Prompt)), nullptr) << Join(Frame);
    EXPECT_FALSE(Navigator.Done());
  }
  platform::BrowserFormSet Set = Browser.FormSets()[0];
  platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
  Navigator.Key({K::Char, u'q'});
  EXPECT_TRUE(Navigator.Done());
  EXPECT_FALSE(Browser.IsOpen());
}

}  // namespace

// The screen says what a save did: the user's, one an action of the driver asked for (and
// one that asked to leave), and none when nothing changed.
TEST_F(HiiSetupScreenTest, TheScreenSaysWhatEachSaveDid) {
  using K = platform::hii::SETUP_KEY::KIND;
  const platform::hii::SETUP_KEY Down{K::Down}, Enter{K::Enter}, End{K::End}, F10{K::Save};
  struct CASE {
    const char *Name;
    EFI_BROWSER_ACTION_REQUEST Request;  // what "Apply" asks for
    std::vector<platform::hii::SETUP_KEY> Keys;
    const char *Message;
    bool Saved;
    bool Open;
    EFI_STATUS Refusal = EFI_SUCCESS;  // of the driver's RouteConfig
  };
  const CASE Cases[] = {
      {"nothing changed", EFI_BROWSER_ACTION_REQUEST_NONE, {F10}, "Nothing to save", false, true},
      {"a save refused",
       EFI_BROWSER_ACTION_REQUEST_NONE,
       {Down, {K::Char, u'+'}, F10},
       "Not saved: the driver did not take varstore TestData: access denied",
       false,
       true,
       EFI_ACCESS_DENIED},
      {"a change saved",
       EFI_BROWSER_ACTION_REQUEST_NONE,
       {Down, {K::Char, u'+'}, F10},
       "Saved.",
       true,
       true},
      {"an action that applies",
       EFI_BROWSER_ACTION_REQUEST_FORM_APPLY,
       {Down, {K::Char, u'+'}, End, Enter},
       "Saved.",
       true,
       true},
      {"an action that submits and leaves",
       EFI_BROWSER_ACTION_REQUEST_SUBMIT,
       {Down, {K::Char, u'+'}, End, Enter},
       "",
       true,
       false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Driver.Block = StartingBlock();
    Driver.RouteRefusal = Case.Refusal;
    Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8,
                          EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *Request) {
      if (Id == APPLY && Action == EFI_BROWSER_ACTION_CHANGED) {
        *Request = Case.Request;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    };
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
    platform::BrowserFormSet Set = Browser.FormSets()[0];
    platform::Browser Fresh(Hii);  // its own count of saves
    ASSERT_STATUS(EFI_SUCCESS, Fresh.Open("Test Setup"));
    platform::hii::SETUP_NAVIGATOR Navigator(Fresh, &Set);
    for (const auto &Key : Case.Keys) {
      Navigator.Key(Key);
    }
    EXPECT_EQ(Navigator.Saved(), Case.Saved);
    EXPECT_EQ(Driver.Block[COUNT_AT], Case.Saved ? 4 : 3);
    EXPECT_EQ(Fresh.IsOpen(), Case.Open);
    EXPECT_EQ(Navigator.Done(), !Case.Open);
    if (Case.Open) {
      std::string Screen = Join(Navigator.Frame(80, 25).Lines);
      EXPECT_NE(Screen.find(Case.Message), std::string::npos) << Screen;
    }
    Browser.Close();
  }
}

// Leaving the form set with unsaved changes asks: save and leave, discard and leave, or
// stay; leaving without changes asks nothing.
TEST_F(HiiSetupScreenTest, LeavingWithUnsavedChangesAsksFirst) {
  using K = platform::hii::SETUP_KEY::KIND;
  const platform::hii::SETUP_KEY Down{K::Down}, Enter{K::Enter}, Esc{K::Escape},
      Plus{K::Char, u'+'};
  struct CASE {
    const char *Name;
    std::vector<platform::hii::SETUP_KEY> Keys;
    bool Asked;  // the question is on the screen after the keys
    bool Open;
    UINT8 Stored;
  };
  const CASE Cases[] = {
      {"no changes", {Esc}, false, false, 3},
      {"asked", {Down, Plus, Esc}, true, true, 3},
      {"save and leave", {Down, Plus, Esc, Enter}, false, false, 4},
      {"discard and leave", {Down, Plus, Esc, Down, Enter}, false, false, 3},
      {"stay", {Down, Plus, Esc, Down, Down, Enter}, false, true, 3},
      {"Esc stays", {Down, Plus, Esc, Esc}, false, true, 3},
      {"s saves", {Down, Plus, Esc, {K::Char, u's'}}, false, false, 4},
      {"q asks too", {Down, Plus, {K::Char, u'q'}}, true, true, 3},
      {"q, then discard", {Down, Plus, {K::Char, u'q'}, {K::Char, u'd'}}, false, false, 3},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Driver.Block = StartingBlock();
    platform::BrowserFormSet Set = Browser.FormSets()[0];
    platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
    for (const auto &Key : Case.Keys) {
      Navigator.Key(Key);
    }
    std::string Screen = Join(Navigator.Frame(80, 25).Lines);
    EXPECT_EQ(Screen.find("Changes are not saved.") != std::string::npos, Case.Asked) << Screen;
    if (Case.Asked) {
      for (const char *Answer : {"> Save and leave", "Discard and leave", "Stay"}) {
        EXPECT_NE(Screen.find(Answer), std::string::npos) << Screen;
      }
    }
    EXPECT_EQ(Browser.IsOpen(), Case.Open);
    EXPECT_EQ(Navigator.Done(), !Case.Open);
    EXPECT_EQ(Driver.Block[COUNT_AT], Case.Stored);
    Browser.Close();
  }
}

// Inside a field: the cursor moves with Left/Right/Home/End, Backspace and Delete erase on
// either side of it, typing inserts at it; a text longer than the field scrolls so that the
// cursor and what is typed are in sight.
TEST_F(HiiSetupScreenTest, AFieldIsEditedAtItsCursorAndScrollsToShowIt) {
  using K = platform::hii::SETUP_KEY::KIND;
  auto Text = [](std::u16string_view T) {
    std::vector<platform::hii::SETUP_KEY> Keys;
    for (CHAR16 C : T) {
      Keys.push_back({K::Char, C});
    }
    return Keys;
  };
  struct CASE {
    const char *Name;
    std::vector<platform::hii::SETUP_KEY> Keys;  // after Enter on "Name" ("abc")
    const char *Value;
  };
  const CASE Cases[] = {
      {"typed at the end", Text(u"de"), "abcde"},
      {"inserted after Home", {{K::Home}, {K::Char, u'x'}}, "xabc"},
      {"inserted after Left", {{K::Left}, {K::Char, u'x'}}, "abxc"},
      {"Delete at the cursor", {{K::Home}, {K::Delete}}, "bc"},
      {"Backspace before it", {{K::Left}, {K::Backspace}}, "ac"},
      {"Right stops at the end",
       {{K::Home}, {K::Right}, {K::Right}, {K::Right}, {K::Right}, {K::Char, u'x'}},
       "abcx"},
      {"End after Home", {{K::Home}, {K::End}, {K::Char, u'x'}}, "abcx"},
      {"no more than the question takes", Text(u"defghijk"), "abcdefgh"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
    ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Auto"));
    platform::BrowserFormSet Set = Browser.FormSets()[0];
    platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
    for (int Step = 0; Step < 3; ++Step) {
      Navigator.Key({K::Down});
    }
    Navigator.Key({K::Enter});
    for (const auto &Key : Case.Keys) {
      Navigator.Key(Key);
    }
    Navigator.Key({K::Enter});
    EXPECT_EQ(Browser.Statement("Name")->Value, Case.Value);
    Browser.Close();
  }

  // A field of eight cells: the end of "abcdefgh" and the cursor after it are shown, the
  // cursor in the cell after the "h"; at Home, the start.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Auto"));
  platform::SetupOverlay Overlay;
  Overlay.Selected = IndexOf("Name");
  Overlay.Editing = true;
  Overlay.Edit = u"abcdefgh";
  std::optional<std::pair<size_t, size_t>> Cursor;
  std::vector<std::string> Lines = platform::RenderSetup(Browser, Overlay, 40, 20, &Cursor);
  const std::string *Line = LineWith(Lines, "|> Name");
  ASSERT_NE(Line, nullptr) << Join(Lines);
  EXPECT_NE(Line->find("[cdefgh_]"), std::string::npos) << *Line;
  ASSERT_TRUE(Cursor);
  EXPECT_EQ(Line->substr(Cursor->first, 1), "_");
  EXPECT_EQ(Lines[Cursor->second], *Line);
  Overlay.EditCursor = 0;
  Lines = platform::RenderSetup(Browser, Overlay, 40, 20, &Cursor);
  Line = LineWith(Lines, "|> Name");
  EXPECT_NE(Line->find("[abcdefg]"), std::string::npos) << *Line;
  EXPECT_EQ(Line->substr(Cursor->first, 1), "a");
}

// Home/End and PgUp/PgDn in the list of form sets and in a form; the keys that work are
// on the screen in each mode.
TEST_F(HiiSetupScreenTest, HomeEndAndPagesMoveAndTheKeysAreListed) {
  using K = platform::hii::SETUP_KEY::KIND;
  platform::BrowserFormSet Set = Browser.FormSets()[0];
  platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
  std::string Screen = Join(Navigator.Frame(80, 25).Lines);
  for (const char *Key : {"Up/Down", "PgUp/PgDn", "Home/End", "Enter", "+/-", "Esc", "F10 or s",
                          "F9 or d", "q=Quit"}) {
    EXPECT_NE(Screen.find(Key), std::string::npos) << Key << "\n" << Screen;
  }
  Navigator.Key({K::End});
  EXPECT_NE(Join(Navigator.Frame(80, 25).Lines).find("|> Apply"), std::string::npos);
  Navigator.Key({K::Home});
  EXPECT_NE(Join(Navigator.Frame(80, 25).Lines).find("|> Enable"), std::string::npos);
  Navigator.Key({K::PageDown});
  EXPECT_NE(Join(Navigator.Frame(80, 25).Lines).find("|> Apply"), std::string::npos);
  Navigator.Key({K::PageUp});
  EXPECT_NE(Join(Navigator.Frame(80, 25).Lines).find("|> Enable"), std::string::npos);
  Navigator.Key({K::Down});
  Navigator.Key({K::Enter});
  Screen = Join(Navigator.Frame(80, 25).Lines);
  for (const char *Key : {"Left/Right", "Home/End", "Backspace/Delete", "Enter=Take", "Esc=Drop"}) {
    EXPECT_NE(Screen.find(Key), std::string::npos) << Key << "\n" << Screen;
  }
}

// The screen fills any terminal of at least 80x24, closed on its last column; a taller one
// shows more rows, a smaller one says what it needs. A form titled as its form set shows
// the title once.
TEST_F(HiiSetupScreenTest, TheScreenFitsTheTerminalFromEightyByTwentyFour) {
  platform::BrowserFormSet Set = Browser.FormSets()[0];
  platform::hii::SETUP_NAVIGATOR Navigator(Browser, &Set);
  for (auto [Columns, Rows] : {std::pair<size_t, size_t>{80, 24}, {132, 50}, {100, 30}}) {
    SCOPED_TRACE(std::to_string(Columns) + "x" + std::to_string(Rows));
    std::vector<std::string> Lines = Navigator.Frame(Columns, Rows).Lines;
    ASSERT_EQ(Lines.size(), Rows - 1);  // the last row stays blank: its last cell would scroll
    for (const std::string &L : Lines) {
      EXPECT_EQ(Width(L), Columns) << L;
      EXPECT_TRUE(L.back() == '|' || L.back() == '+') << L;
    }
    EXPECT_NE(Lines[Rows - 3].find("F10 or s=Save"), std::string::npos) << Join(Lines);
  }
  for (auto [Columns, Rows] : {std::pair<size_t, size_t>{60, 20}, {80, 23}, {79, 40}}) {
    std::string Screen = Join(Navigator.Frame(Columns, Rows).Lines);
    std::replace(Screen.begin(), Screen.end(), '\n', ' ');
    EXPECT_NE(Screen.find("needs at least 80x24"), std::string::npos) << Screen;
    EXPECT_NE(Screen.find("this one is " + std::to_string(Columns) + "x" + std::to_string(Rows)),
              std::string::npos)
        << Screen;
  }
}

// Form sets that repeat per port are told apart in the list by the port their driver handle
// is on.
TEST_F(HiiSetupScreenTest, FormSetsRepeatedPerPortAreToldApartByThePort) {
  auto PortPath = [](UINT8 Last, std::optional<UINT16> Vlan) {
    std::vector<UINT8> Path = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
    const UINT8 Mac[32] = {0x00, 0x11, 0x22, 0x33, 0x44, Last};
    Path.insert(Path.end(), Mac, Mac + 32);
    Path.push_back(1);
    if (Vlan) {
      Path.insert(Path.end(),
                  {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, UINT8(*Vlan), UINT8(*Vlan >> 8)});
    }
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return Path;
  };
  std::vector<UINT8> First = PortPath(0xAA, std::nullopt), Second = PortPath(0xAA, 100);
  EFI_HANDLE Handles[2] = {nullptr, nullptr};
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.InstallProtocol(&Handles[0], EFI_DEVICE_PATH_PROTOCOL_GUID, First.data()));
  ASSERT_STATUS(EFI_SUCCESS,
                Fw.InstallProtocol(&Handles[1], EFI_DEVICE_PATH_PROTOCOL_GUID, Second.data()));
  EFI_HII_HANDLE Registered[2];
  for (int I = 0; I < 2; ++I) {
    Registered[I] = Hii.Register(
        forms::SET_GUID, {FormSet().Package(), platform::StringPackage("en-US", STRINGS, 1)},
        Handles[I]);
  }
  platform::hii::SETUP_NAVIGATOR Navigator(Browser);
  std::string Screen = Join(Navigator.Frame(80, 24).Lines);
  EXPECT_NE(Screen.find("> Test Setup  "), std::string::npos) << Screen;  // the vendor path's
  EXPECT_NE(Screen.find("Test Setup (00:11:22:33:44:AA)"), std::string::npos) << Screen;
  EXPECT_NE(Screen.find("Test Setup (00:11:22:33:44:AA VLAN 100)"), std::string::npos) << Screen;
  for (int I = 0; I < 2; ++I) {
    (void)Hii.Database()->RemovePackageList(Hii.Database(), Registered[I]);
  }
  (void)Fw.UninstallProtocol(Handles[0], EFI_DEVICE_PATH_PROTOCOL_GUID, First.data());
  (void)Fw.UninstallProtocol(Handles[1], EFI_DEVICE_PATH_PROTOCOL_GUID, Second.data());
}
