// The form browser driven as a user drives it, over a hand-made form set and a fake
// driver installed from the test: what it shows and hides, what it refuses, what it tells
// the driver and when, the action requests it honours, the driver's view of its copy of
// the varstore, and forms that change while they are shown.
#include "platform/browser.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/platform/hii_forms.h"
#include "tests/unit/platform/hii_test.h"
#include "tests/unit/platform/text_scan.h"

namespace {

using namespace forms;

// Three views of one varstore are compared in these tests: Driver.Block is what the driver stores,
// BrowserCopy gives what the browser holds while a form is open, and Driver.Routed is the text
// sent to the driver when the browser saves. An edit changes only the browser's copy until Save or
// a request from the driver's callback sends it. Driver.Log lists the calls the driver got, and
// Driver.Callback lets a test answer them.
class HiiBrowserTest : public HiiTest {
 protected:
  HiiBrowserTest() : Driver(Fw, Hii, DRIVER_PATH_GUID, STORE_GUID, STORE_NAME, STORE_SIZE) {
    Driver.Block = StartingBlock();
  }
  void TearDown() override {
    // The session is closed before the leak check, or what an open browser still holds could be
    // counted as a leak; the base class is torn down last.
    Browser.Close();
    EXPECT_EQ(Fw.Memory().LeakReport(), "");
    HiiTest::TearDown();
  }
  // Reads little-endian CHAR16 text from byte At up to a zero character or the end of the block;
  // the bound on I + 1 keeps a lone last byte from being read as half a character. The bytes 61 00
  // 62 00 00 00 give "ab".
  std::u16string TextAt(const std::vector<UINT8> &Block, size_t At) {
    std::u16string T;
    for (size_t I = At; I + 1 < Block.size() && (Block[I] | Block[I + 1]) != 0; I += 2) {
      T += CHAR16(Block[I] | Block[I + 1] << 8);
    }
    return T;
  }
  EFI_HII_HANDLE RegisterForms(const IFR &Forms) {
    // Forms and strings go in one package list because the opcodes name their texts by string id
    // within that list, and the list is tied to the driver's handle, whose device path leads the
    // browser to the driver's settings.
    EFI_HII_HANDLE H = Hii.Register(forms::SET_GUID,
                                    {Forms.Package(), platform::StringPackage("en-US", STRINGS, 1)},
                                    Driver.Handle);
    EXPECT_NE(H, nullptr);
    return H;
  }
  void OpenSet() {
    Handle = RegisterForms(FormSet());
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup")) << Browser.LastError();
    Driver.Log.clear();
  }
  std::vector<std::string> Prompts() {
    std::vector<std::string> All;
    for (const auto &S : Browser.Statements()) {
      All.push_back(S.Prompt);
    }
    return All;
  }
  // The browser's copy of the varstore, as the driver's callback reads it.
  std::vector<UINT8> BrowserCopy() {
    EFI_FORM_BROWSER2_PROTOCOL *B = Hii.FormBrowser();
    UINTN Size = 0;
    CHAR16 One[1];
    // The first call, with size 0, only asks how much room is needed. Any other answer, as when no
    // form is open, gives an empty block.
    if (B->BrowserCallback(B, &Size, One, TRUE, &STORE_GUID, STORE_NAME.c_str()) !=
        EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    // Size counts bytes and includes the terminator, hence the halving and, below, c_str():
    // appending the string itself would put the zero character inside the configuration text.
    std::u16string Results(Size / 2, u'\0');
    EXPECT_STATUS(EFI_SUCCESS, B->BrowserCallback(B, &Size, Results.data(), TRUE, &STORE_GUID,
                                                  STORE_NAME.c_str()));
    // The browser hands back only OFFSET, WIDTH and VALUE, while ConfigToBlock parses a full
    // response, so the driver's header is put in front.
    std::u16string Full = Driver.Header + u"&" + Results.c_str();
    std::vector<UINT8> Block(STORE_SIZE);
    UINTN BlockSize = Block.size();
    const CHAR16 *Progress = nullptr;
    EXPECT_STATUS(EFI_SUCCESS, Hii.Routing()->ConfigToBlock(Hii.Routing(), Full.c_str(),
                                                            Block.data(), &BlockSize, &Progress));
    return Block;
  }

  FakeDriver Driver;
  // Declared after Driver so that it is destroyed first, while the driver it talks to still
  // exists.
  platform::Browser Browser{Hii};
  EFI_HII_HANDLE Handle = nullptr;
};

TEST_F(HiiBrowserTest, OpeningShowsTheFormWithTheDriversValues) {
  Handle = RegisterForms(FormSet());
  std::vector<platform::BrowserFormSet> Sets = Browser.FormSets();
  ASSERT_EQ(Sets.size(), 1u);
  EXPECT_EQ(Sets[0].Title, "Test Setup");
  EXPECT_EQ(Sets[0].Help, "Settings of the test driver");
  EXPECT_EQ(Sets[0].DriverHandle, Driver.Handle);
  // The right form set on the wrong driver handle must not open: the GUID alone does not settle
  // it.
  EXPECT_STATUS(EFI_NOT_FOUND, Browser.Open(forms::SET_GUID, Fw.FirmwareImage()));
  EXPECT_STATUS(EFI_NOT_FOUND, Browser.Open("Other Setup"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open(forms::SET_GUID, Driver.Handle));
  EXPECT_EQ(Browser.Title(), "Main");
  EXPECT_EQ(Browser.FormSetTitle(), "Test Setup");
  EXPECT_EQ(Browser.FormSetHelp(), "Settings of the test driver");

  // The varstore is read through the routing service, by the driver handle's path.
  ASSERT_FALSE(Driver.Log.empty());
  // One request covers the whole varstore; the width is hexadecimal, 0x40 for 64 bytes.
  EXPECT_EQ(Driver.Log[0], "Extract " + platform::Utf8(Driver.Header) + "&OFFSET=0&WIDTH=40");
  // Entering the form tells every interactive question: opened, then asked for its value.
  EXPECT_EQ(std::vector<std::string>(Driver.Log.begin() + 1, Driver.Log.end()),
            (std::vector<std::string>{"FORM_OPEN 0x0010", "FORM_OPEN 0x0014", "FORM_OPEN 0x0015",
                                      "FORM_OPEN 0x0020", "FORM_OPEN 0x0030", "RETRIEVE 0x0010",
                                      "RETRIEVE 0x0014", "RETRIEVE 0x0015", "RETRIEVE 0x0020",
                                      "RETRIEVE 0x0030"}));

  struct ROW {
    const char *Prompt;
    platform::StatementKind Kind;
    const char *Value;
  };
  using K = platform::StatementKind;
  // The values are as the user would read them, after formatting by kind. The row order is the
  // form's, and the size is asserted before the loop because each row is read by index.
  const ROW Rows[] = {
      {"General", K::Subtitle, ""},   {"Enable", K::Checkbox, "[X]"},
      {"Count", K::Numeric, "3"},     {"Mode", K::OneOf, "On"},
      {"Name", K::String, "abc"},     {"Secret", K::Password, "********"},
      {"Level", K::Numeric, "0"},     {"Version", K::Text, "1.0"},
      {"Advanced", K::Reference, ""}, {"Apply", K::Action, ""},
  };
  std::vector<platform::BrowserStatement> Shown = Browser.Statements();
  ASSERT_EQ(Shown.size(), std::size(Rows));
  for (size_t I = 0; I < Shown.size(); ++I) {
    SCOPED_TRACE(Rows[I].Prompt);
    EXPECT_EQ(Shown[I].Prompt, Rows[I].Prompt);
    EXPECT_EQ(Shown[I].Kind, Rows[I].Kind);
    EXPECT_EQ(Shown[I].Value, Rows[I].Value);
  }
  EXPECT_EQ(Shown[1].Help, "Turns it on");
  EXPECT_TRUE(Shown[5].Text.empty());  // a password's text is never handed out
  EXPECT_EQ(Shown[3].Options.size(), 3u);
  EXPECT_TRUE(Shown[3].Options[2].Default);
  EXPECT_FALSE(Browser.Dirty());
}

TEST_F(HiiBrowserTest, ConditionsHideAndGrayByTheValuesShown) {
  struct CASE {
    UINT8 Enable, Mode;
    std::vector<std::string> Prompts;
    bool NameGrayed;
  };
  const std::vector<std::string> ALL = {"General", "Enable", "Count",   "Mode",     "Name",
                                        "Secret",  "Level",  "Version", "Advanced", "Apply"};
  // Enable at 0 hides Count, Mode and Secret; Mode at 0 hides Secret and grays Name. In the row
  // {0, 0} Mode itself is hidden and still grays Name: a condition reads the stored value whether
  // or not the question is shown. Mode at 2 behaves as 1 does.
  const CASE Cases[] = {
      {1, 1, ALL, false},
      {1,
       0,
       {"General", "Enable", "Count", "Mode", "Name", "Level", "Version", "Advanced", "Apply"},
       true},
      {0, 1, {"General", "Enable", "Name", "Level", "Version", "Advanced", "Apply"}, false},
      {0, 0, {"General", "Enable", "Name", "Level", "Version", "Advanced", "Apply"}, true},
      {1, 2, ALL, false},
  };
  Handle = RegisterForms(FormSet());
  for (const CASE &Case : Cases) {
    SCOPED_TRACE("enable " + std::to_string(Case.Enable) + " mode " + std::to_string(Case.Mode));
    // Written to the driver's block before Open, which has to read the varstore afresh even though
    // the session of the row before is still open.
    Driver.Block[ENABLE_AT] = Case.Enable;
    Driver.Block[MODE_AT] = Case.Mode;
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
    EXPECT_EQ(Prompts(), Case.Prompts);
    EXPECT_EQ(Browser.Statement("Name")->GrayedOut, Case.NameGrayed);
  }
  // The conditions follow the browser's copy, not the driver's.
  Driver.Block[ENABLE_AT] = 1;
  Driver.Block[MODE_AT] = 1;
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
  // None of these edits is saved, so Driver.Block still has both at 1 and the change in what is
  // shown can only come from the browser's copy.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Off"));
  EXPECT_TRUE(Browser.Statement("Name")->GrayedOut);
  EXPECT_FALSE(Browser.Statement("Secret"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable"));
  EXPECT_FALSE(Browser.Statement("Count"));
}

TEST_F(HiiBrowserTest, ValuesOutsideTheDeclaredBoundsAreRefusedAndTheDriverIsNotAsked) {
  OpenSet();
  struct CASE {
    const char *Name;
    std::function<EFI_STATUS(platform::Browser &)> Act;
    EFI_STATUS Status;
    const char *Why;  // part of LastError
  };
  // Two rows catch a check made after narrowing or without the sign: 0x101 cut to one byte would
  // be 1, which is allowed, and UINT8(-6) is 0xFA, which is 250 when read as unsigned but as the
  // signed value -6 lies just below -5.
  const CASE Cases[] = {
      {"numeric below", [](auto &B) { return B.SetNumber("Count", 0); }, EFI_INVALID_PARAMETER,
       "0 is outside 1 to 10"},
      {"numeric above", [](auto &B) { return B.SetNumber("Count", 11); }, EFI_INVALID_PARAMETER,
       "11 is outside 1 to 10"},
      {"numeric wider than its storage", [](auto &B) { return B.SetNumber("Count", 0x101); },
       EFI_INVALID_PARAMETER, "outside"},
      {"signed below", [](auto &B) { return B.SetNumber("Level", UINT8(-6)); },
       EFI_INVALID_PARAMETER, "outside -5 to 5"},
      {"option that does not exist", [](auto &B) { return B.Pick("Mode", "Sometimes"); },
       EFI_INVALID_PARAMETER, "no option"},
      {"string too short", [](auto &B) { return B.Type("Name", u"a"); }, EFI_INVALID_PARAMETER,
       "1 characters, not 2 to 8"},
      {"string too long", [](auto &B) { return B.Type("Name", u"abcdefghi"); },
       EFI_INVALID_PARAMETER, "9 characters"},
      {"string with a control character", [](auto &B) { return B.Type("Name", u"a\tb"); },
       EFI_INVALID_PARAMETER, "control character"},
      {"password too short", [](auto &B) { return B.Type("Secret", u"abc"); },
       EFI_INVALID_PARAMETER, "the password has 3 characters"},
      {"a text is no question", [](auto &B) { return B.Toggle("Version"); }, EFI_UNSUPPORTED,
       "not a statement of that kind"},
      {"a statement not shown", [](auto &B) { return B.Toggle("Missing"); }, EFI_NOT_FOUND,
       "is shown"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_STATUS(Case.Status, Case.Act(Browser));
    EXPECT_NE(Browser.LastError().find(Case.Why), std::string::npos) << Browser.LastError();
  }
  EXPECT_TRUE(Driver.Log.empty());
  EXPECT_FALSE(Browser.Dirty());
  EXPECT_EQ(Browser.Statement("Count")->Value, "3");
  // A grayed question is not edited either.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Pick("Mode", "Off"));
  // The text would be a valid one of 3 characters, so only the graying can be the reason.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Browser.Type("Name", u"xyz"));
  EXPECT_EQ(Browser.Statement("Name")->Value, "abc");
  ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("Level", UINT8(-5)));
  EXPECT_EQ(Browser.Statement("Level")->Value, "-5");
}

TEST_F(HiiBrowserTest, TheDriverIsToldBeforeAndAfterAndCanRefuseEither) {
  OpenSet();
  struct SEEN {
    EFI_BROWSER_ACTION Action;
    std::string Typed;      // the text its string id names
    std::string InBrowser;  // the name in the browser's copy at the time
  };
  std::vector<SEEN> Seen;
  // Indexed by the action: CHANGING is 0 and CHANGED is 1. The callback turns away higher actions
  // such as RETRIEVE first, which keeps the index in range.
  EFI_STATUS Answer[2] = {EFI_SUCCESS, EFI_SUCCESS};
  Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type,
                        EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
    if (Id != NAME || Action > EFI_BROWSER_ACTION_CHANGED) {
      return EFI_UNSUPPORTED;
    }
    EXPECT_EQ(Type, EFI_IFR_TYPE_STRING);
    // The text is fetched during the callback, because the string behind the id and the browser's
    // copy are only sure to have these contents at that moment.
    Seen.push_back({Action, platform::Utf8(Hii.String(Handle, Value->string).value_or(u"?")),
                    platform::Utf8(TextAt(BrowserCopy(), NAME_AT))});
    if (EFI_ERROR(Answer[Action])) {
      *Request = EFI_BROWSER_ACTION_REQUEST_SUBMIT;  // not to be taken with a refusal
    }
    return Answer[Action];
  };
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Name", u"xyz"));
  ASSERT_EQ(Seen.size(), 2u);
  // At CHANGING the new text is known only by its string id while the copy still has abc; by
  // CHANGED the copy has xyz.
  EXPECT_EQ(Seen[0].Action, EFI_BROWSER_ACTION_CHANGING);
  EXPECT_EQ(Seen[0].Typed, "xyz");
  EXPECT_EQ(Seen[0].InBrowser, "abc");
  EXPECT_EQ(Seen[1].Action, EFI_BROWSER_ACTION_CHANGED);
  EXPECT_EQ(Seen[1].InBrowser, "xyz");
  EXPECT_EQ(Browser.Statement("Name")->Value, "xyz");
  EXPECT_TRUE(Browser.Dirty());

  // Refused before: nothing changes and the driver is not told after.
  Seen.clear();
  Answer[0] = EFI_ACCESS_DENIED;
  EXPECT_STATUS(EFI_ACCESS_DENIED, Browser.Type("Name", u"qq"));
  EXPECT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Browser.Statement("Name")->Value, "xyz");
  // Refused after: the browser takes the value back.
  Seen.clear();
  Answer[0] = EFI_SUCCESS;
  // The rollback goes to xyz, the value before this edit, and not to abc, which the driver still
  // stores. The submit request that came with the refusal must not be carried out either, so
  // Routed stays empty.
  Answer[1] = EFI_INVALID_PARAMETER;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Browser.Type("Name", u"qq"));
  EXPECT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Browser.Statement("Name")->Value, "xyz");
  EXPECT_NE(Browser.LastError().find("EFI_INVALID_PARAMETER"), std::string::npos);
  EXPECT_TRUE(Driver.Routed.empty());
  // A question without the callback flag is not reported.
  Driver.Log.clear();
  ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("Count", 7));
  EXPECT_TRUE(Driver.Log.empty());
}

TEST_F(HiiBrowserTest, ActionRequestsAreHonoured) {
  struct CASE {
    const char *Name;
    EFI_BROWSER_ACTION_REQUEST Request;
    bool Routed;  // the change reached RouteConfig
    bool Open;
    UINT8 CountAfter;  // in the browser, when still open
  };
  // Count goes from 3 to 9 before Apply is selected. A request either routes the change or not,
  // and either closes the browser or not: form apply leaves 9 on both sides, form discard brings
  // back 3, and reset closes without routing and only sets a flag.
  const CASE Cases[] = {
      {"none", EFI_BROWSER_ACTION_REQUEST_NONE, false, true, 9},
      {"form apply", EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, true, true, 9},
      {"submit", EFI_BROWSER_ACTION_REQUEST_SUBMIT, true, false, 0},
      {"form discard", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, false, true, 3},
      {"exit", EFI_BROWSER_ACTION_REQUEST_EXIT, false, false, 0},
      {"form submit exit", EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, true, false, 0},
      {"form discard exit", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, false, false, 0},
      {"reset", EFI_BROWSER_ACTION_REQUEST_RESET, false, false, 0},
  };
  Handle = RegisterForms(FormSet());
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Driver.Block[COUNT_AT] = 3;
    Driver.Routed.clear();
    ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
    Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type,
                          EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
      // EFI_UNSUPPORTED for the CHANGING call is not a refusal: the browser goes on to CHANGED,
      // where the request is given.
      if (Id == APPLY && Action == EFI_BROWSER_ACTION_CHANGED) {
        EXPECT_EQ(Type, EFI_IFR_TYPE_ACTION);
        *Request = Case.Request;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    };
    ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("Count", 9));
    ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Apply"));
    EXPECT_EQ(Browser.LastActionRequest(), Case.Request);
    EXPECT_EQ(!Driver.Routed.empty(), Case.Routed);
    EXPECT_EQ(Driver.Block[COUNT_AT], Case.Routed ? 9 : 3);
    EXPECT_EQ(Browser.IsOpen(), Case.Open);
    if (Case.Open) {
      EXPECT_EQ(Browser.Statement("Count")->Number, Case.CountAfter);
      // Dirty means changed and not routed: 9 after none is dirty, 9 after form apply is not, and
      // neither is 3 after form discard.
      EXPECT_EQ(Browser.Dirty(), Case.CountAfter != 3 && !Case.Routed);
    }
    EXPECT_EQ(Browser.ResetRequested(), Case.Request == EFI_BROWSER_ACTION_REQUEST_RESET);
  }
}

TEST_F(HiiBrowserTest, SavingSendsTheWholeVarstoreAndDiscardingReadsItAgain) {
  OpenSet();
  ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("Count", 4));
  // Copied before the save, while the driver still has the old count, so the comparison also
  // proves that every other byte is written back unchanged.
  std::vector<UINT8> Expected = Driver.Block;
  Expected[COUNT_AT] = 4;
  ASSERT_STATUS(EFI_SUCCESS, Browser.Save());
  EXPECT_EQ(Driver.Block, Expected);
  // One response for the whole block: its VALUE holds the last byte first.
  std::string Routed = platform::Utf8(Driver.Routed);
  EXPECT_EQ(Routed.substr(0, Driver.Header.size() + 25),
            platform::Utf8(Driver.Header) + "&OFFSET=0&WIDTH=40&VALUE=");
  // Four bytes, last first: 00 and 40 are the port at offsets 3 and 2, 04 is the count at 1 and 01
  // the checkbox at 0.
  EXPECT_EQ(Routed.substr(Routed.size() - 8), "00400401");  // port 0x40, count 4, enabled
  EXPECT_FALSE(Browser.Dirty());

  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable"));
  EXPECT_TRUE(Browser.Dirty());
  ASSERT_STATUS(EFI_SUCCESS, Browser.Discard());
  EXPECT_FALSE(Browser.Dirty());
  EXPECT_EQ(Browser.Statement("Enable")->Value, "[X]");

  // A driver that does not take the response keeps the browser's changes unsaved.
  ASSERT_STATUS(EFI_SUCCESS, Browser.SetNumber("Count", 5));
  Driver.Header = u"GUID=0";  // it no longer knows its own header
  EXPECT_STATUS(EFI_NOT_FOUND, Browser.Save());
  EXPECT_TRUE(Browser.Dirty());
  EXPECT_NE(Browser.LastError().find("TestData"), std::string::npos);
}

// A password with the callback flag goes to the driver alone, as a UEFI browser hands it:
// first string id 0 (is an old password to be checked?), then, when the driver asks, the
// old password, then the new one, each in a string of the form's package list that is
// blanked as soon as the driver has looked; the browser's copy never holds it.
TEST_F(HiiBrowserTest, AnInteractivePasswordGoesToTheDriverAloneThroughItsCallback) {
  OpenSet();
  // The driver's side: a password of its own, checked before it is replaced when AskOld.
  std::u16string Current = u"hunter22";
  // AskOld and OldChecked let the callback tell which password a CHANGING call carries: when an
  // old one is required, the first text after the opening id 0 is taken as the old one and the
  // next as the new.
  bool AskOld = false;
  bool OldChecked = false;
  std::vector<std::string> Seen;
  Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type,
                        EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *) {
    if (Id != SECRET || Action > EFI_BROWSER_ACTION_CHANGED) {
      return EFI_UNSUPPORTED;
    }
    EXPECT_EQ(Type, EFI_IFR_TYPE_STRING);
    std::u16string Text =
        Value->string == 0 ? u"(0)" : Hii.String(Handle, Value->string).value_or(u"?");
    Seen.push_back((Action == EFI_BROWSER_ACTION_CHANGING ? "CHANGING " : "CHANGED ") +
                   platform::Utf8(Text));
    if (Action == EFI_BROWSER_ACTION_CHANGED) {
      return EFI_SUCCESS;
    }
    // Id 0 starts a new exchange, so a check passed in an earlier one no longer counts;
    // EFI_ALREADY_STARTED says that there is an old password to give.
    if (Value->string == 0) {
      OldChecked = false;
      return AskOld ? EFI_ALREADY_STARTED : EFI_SUCCESS;
    }
    if (AskOld && !OldChecked) {
      OldChecked = Text == Current;
      return OldChecked ? EFI_SUCCESS : EFI_NOT_READY;
    }
    if (Text == u"refused!") {
      return EFI_INVALID_PARAMETER;
    }
    Current = Text;
    return EFI_SUCCESS;
  };
  struct CASE {
    const char *Name;
    bool AskOld;
    std::optional<std::u16string> Old;
    std::u16string New;
    EFI_STATUS Status;
    std::vector<std::string> Seen;
    std::u16string Current;  // the driver's password after it
  };
  // The rows build on each other: the password set by the first, n3wpass, is the old one for the
  // second, and an0ther stays through the three failures after it until the last row clears it.
  // CHANGED is seen with an empty text, because the string has been blanked by then.
  const CASE Cases[] = {
      {"set, no old password asked",
       false,
       std::nullopt,
       u"n3wpass",
       EFI_SUCCESS,
       {"CHANGING (0)", "CHANGING n3wpass", "CHANGED "},
       u"n3wpass"},
      {"changed, the old one given",
       true,
       u"n3wpass",
       u"an0ther",
       EFI_SUCCESS,
       {"CHANGING (0)", "CHANGING n3wpass", "CHANGING an0ther", "CHANGED "},
       u"an0ther"},
      {"a wrong old one",
       true,
       u"wrong",
       u"xyz12",
       EFI_NOT_READY,
       {"CHANGING (0)", "CHANGING wrong"},
       u"an0ther"},
      {"the old one asked, none given",
       true,
       std::nullopt,
       u"xyz12",
       EFI_NOT_READY,
       {"CHANGING (0)"},
       u"an0ther"},
      {"the new one refused",
       false,
       std::nullopt,
       u"refused!",
       EFI_INVALID_PARAMETER,
       {"CHANGING (0)", "CHANGING refused!"},
       u"an0ther"},
      {"cleared",
       false,
       std::nullopt,
       u"",
       EFI_SUCCESS,
       {"CHANGING (0)", "CHANGING ", "CHANGED "},
       u""},
  };
  std::vector<UINT8> Copy = BrowserCopy();
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    AskOld = Case.AskOld;
    Seen.clear();
    EXPECT_STATUS(Case.Status, Browser.Password("Secret", Case.New, Case.Old));
    EXPECT_EQ(Seen, Case.Seen);
    EXPECT_EQ(platform::Utf8(Current), platform::Utf8(Case.Current));
    if (EFI_ERROR(Case.Status)) {
      EXPECT_FALSE(Browser.LastError().empty());
    }
    // Nothing of it stays with the browser.
    EXPECT_EQ(BrowserCopy(), Copy);
    EXPECT_FALSE(Browser.Dirty());
    // The strings are searched after failures too, since a refused or wrong password must be
    // blanked just like an accepted one.
    std::optional<platform::HiiPackageList> List = Hii.PackageList(Handle);
    ASSERT_TRUE(List);
    EXPECT_FALSE(!Case.New.empty() && BlocksHoldText(List->Packages, Case.New));
    EXPECT_FALSE(Case.Old && BlocksHoldText(List->Packages, *Case.Old));
  }
  EXPECT_EQ(Browser.Statement("Secret")->Value, "********") << "the driver's value is shown";
  // Saving now writes the varstore as it started: the passwords reached the driver's Current but
  // never its block.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Save());
  EXPECT_EQ(Driver.Block, StartingBlock());
}

// A password without the callback flag is the browser's to keep, in its varstore: an old
// one must be given to change it.
TEST_F(HiiBrowserTest, APasswordWithoutCallbackIsKeptByTheBrowserInItsVarstore) {
  constexpr UINT16 PIN_AT = 42;
  IFR Pin;
  // The text must have 4 to 8 characters and starts at PIN_AT, so at 2 bytes a character the
  // longest one fills bytes 42 to 57 and stays inside the 64-byte store.
  Pin.Op(EFI_IFR_PASSWORD_OP, Cat({Question(14, 14, 0x17, 1, PIN_AT, 0), U16(4), U16(8)}));
  Handle = RegisterForms(FormSet(Pin));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Advanced"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Type("Secret", u"abcd")) << "none set yet: none asked";
  EXPECT_EQ(platform::Utf8(TextAt(BrowserCopy(), PIN_AT)), "abcd");
  // Type gives no old password, which was fine while the stored text was empty but is refused now
  // that it is abcd.
  EXPECT_STATUS(EFI_NOT_READY, Browser.Type("Secret", u"efgh"));
  EXPECT_STATUS(EFI_NOT_READY, Browser.Password("Secret", u"efgh", u"wrong"));
  EXPECT_EQ(platform::Utf8(TextAt(BrowserCopy(), PIN_AT)), "abcd");
  ASSERT_STATUS(EFI_SUCCESS, Browser.Password("Secret", u"efgh", u"abcd"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Save());
  EXPECT_EQ(platform::Utf8(TextAt(Driver.Block, PIN_AT)), "efgh");
  for (const std::string &Call : Driver.Log) {
    EXPECT_EQ(Call.find("0x0017"), std::string::npos) << "the driver was asked: " << Call;
  }
}

TEST_F(HiiBrowserTest, ReferencesLeadToFormsAndBackLeadsOut) {
  OpenSet();
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Advanced"));
  EXPECT_EQ(Browser.Title(), "Advanced settings");
  EXPECT_EQ(Browser.Statement("Port")->Value, "0x40");
  // The driver agrees to the reference first, and only then is the old form closed, with one
  // FORM_CLOSE for each of its interactive questions. The Advanced form adds no calls of its own.
  EXPECT_EQ(Driver.Log,
            (std::vector<std::string>{"CHANGING 0x0020", "CHANGED 0x0020", "FORM_CLOSE 0x0010",
                                      "FORM_CLOSE 0x0014", "FORM_CLOSE 0x0015", "FORM_CLOSE 0x0020",
                                      "FORM_CLOSE 0x0030"}));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Browser.SetNumber("Port", 0x1000));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Back());
  EXPECT_EQ(Browser.Title(), "Main");
  ASSERT_STATUS(EFI_SUCCESS, Browser.Back());
  EXPECT_FALSE(Browser.IsOpen());

  // A driver that refuses the reference keeps the user where they are.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
  // Installed only after Open, whose calls for the other questions would fail the type check
  // inside.
  Driver.Callback = [](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type,
                       EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *) {
    EXPECT_EQ(Type, EFI_IFR_TYPE_REF);
    EXPECT_EQ(Value->ref.FormId, 2);
    return Id == ADVANCED && Action == EFI_BROWSER_ACTION_CHANGING ? EFI_ACCESS_DENIED
                                                                   : EFI_UNSUPPORTED;
  };
  EXPECT_STATUS(EFI_ACCESS_DENIED, Browser.Select("Advanced"));
  EXPECT_EQ(Browser.Title(), "Main");
}

TEST_F(HiiBrowserTest, TheDriverSeesAndChangesTheBrowsersCopyWhileAFormIsOpen) {
  EFI_FORM_BROWSER2_PROTOCOL *B = Hii.FormBrowser();
  UINTN Size = 0;
  CHAR16 One[1];
  EXPECT_STATUS(EFI_NOT_FOUND, B->BrowserCallback(B, &Size, One, TRUE, &STORE_GUID, nullptr));
  OpenSet();
  // The retrieve reports the size it needs; an unknown varstore is not found.
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL,
                B->BrowserCallback(B, &Size, One, TRUE, &STORE_GUID, nullptr));
  // 24 characters of prefix, 128 hexadecimal digits for 64 bytes and the terminator make 153
  // characters, or 306 bytes.
  EXPECT_EQ(Size, (std::u16string(u"OFFSET=0&WIDTH=40&VALUE=").size() + 128 + 1) * 2);
  EXPECT_STATUS(EFI_NOT_FOUND, B->BrowserCallback(B, &Size, One, TRUE, &STORE_GUID, u"Other"));
  EXPECT_EQ(BrowserCopy(), Driver.Block);

  // A callback sends back a changed copy; the form shows it.
  Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8, EFI_IFR_TYPE_VALUE *,
                        EFI_BROWSER_ACTION_REQUEST *) {
    if (Id != ENABLE || Action != EFI_BROWSER_ACTION_CHANGED) {
      return EFI_UNSUPPORTED;
    }
    std::u16string Sent = u"OFFSET=1&WIDTH=1&VALUE=08";
    UINTN SentSize = (Sent.size() + 1) * 2;
    EXPECT_STATUS(EFI_SUCCESS, B->BrowserCallback(B, &SentSize, Sent.data(), FALSE, &STORE_GUID,
                                                  STORE_NAME.c_str()));
    // Past the varstore, or malformed: refused, the copy unchanged.
    Sent = u"OFFSET=3f&WIDTH=2&VALUE=0101";
    // 0x3f + 2 is 65, one byte past the 64 of the store. The write must be refused whole, which is
    // why the last byte, 0x3F, is checked to be 0 at the end.
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  B->BrowserCallback(B, &SentSize, Sent.data(), FALSE, &STORE_GUID, nullptr));
    Sent = u"OFFSET=0&WIDTH=1";
    EXPECT_STATUS(EFI_INVALID_PARAMETER,
                  B->BrowserCallback(B, &SentSize, Sent.data(), FALSE, &STORE_GUID, nullptr));
    return EFI_SUCCESS;
  };
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable"));
  // Toggled twice because Count is hidden while Enable is off: the second toggle turns Enable on
  // again so that Count can be read.
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable"));
  EXPECT_EQ(Browser.Statement("Count")->Value, "8");
  EXPECT_EQ(BrowserCopy()[0x3F], 0);
}

TEST_F(HiiBrowserTest, FormsTheDriverUpdatesWhileShownAreReadAgain) {
  OpenSet();
  IFR Extra;
  Extra.Op(EFI_IFR_TEXT_OP, Cat({U16(15), U16(0), U16(16)}));
  // Only the form package is in the update; the strings stay as registered, since Port and Version
  // are still named by the old ids.
  BYTES Updated = platform::PackageListBytes(forms::SET_GUID, {FormSet(Extra).Package()});
  Driver.Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8, EFI_IFR_TYPE_VALUE *,
                        EFI_BROWSER_ACTION_REQUEST *) {
    // The forms change while the browser is in the middle of following the reference, so it has to
    // read them again before it shows the new form. EFI_UNSUPPORTED afterwards lets it go on.
    if (Id == ADVANCED && Action == EFI_BROWSER_ACTION_CHANGING) {
      EXPECT_STATUS(
          EFI_SUCCESS,
          Db->UpdatePackageList(
              Db, Handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Updated.data())));
    }
    return EFI_UNSUPPORTED;
  };
  ASSERT_STATUS(EFI_SUCCESS, Browser.Select("Advanced"));
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"Port", "Version"}));
  // The package list going away ends the session.
  ASSERT_STATUS(EFI_SUCCESS, Db->RemovePackageList(Db, Handle));
  EXPECT_FALSE(Browser.IsOpen());
  EXPECT_TRUE(Browser.Statements().empty());
}

TEST_F(HiiBrowserTest, FormsTheReaderCannotMakeSenseOfAreNotShown) {
  struct CASE {
    const char *Name;
    IFR Forms;
    const char *Why;
  };
  // Puts the body in a minimal form set: one varstore, id 1 and 4 bytes long, and one form. The
  // two End calls close the form and then the form set; an opcode given true opens such a scope.
  auto Set = [](const IFR &Body) {
    IFR F;
    F.Op(EFI_IFR_FORM_SET_OP, Cat({Guid(forms::SET_GUID), U16(2), U16(3), U8(0)}), true)
        .Op(EFI_IFR_VARSTORE_OP, Cat({Guid(STORE_GUID), U16(1), U16(4), BYTES{'T', 0}}))
        .Op(EFI_IFR_FORM_OP, Cat({U16(1), U16(4)}), true)
        .Add(Body)
        .End()
        .End();
    return F;
  };
  IFR UnknownExpression, Unclosed, Past, NoStore, TooShort;
  UnknownExpression.Op(EFI_IFR_SUPPRESS_IF_OP, {}, true)
      .Op(EFI_IFR_MATCH_OP, {})
      .Op(EFI_IFR_TEXT_OP, Cat({U16(15), U16(0), U16(16)}))
      .End();
  // The suppress scope lacks its End, so the two that Set adds close it and the form, and the form
  // set stays open.
  Unclosed.Op(EFI_IFR_SUPPRESS_IF_OP, {}, true).Op(EFI_IFR_TRUE_OP, {});
  // A 2-byte number at offset 3 needs 5 bytes, but the varstore has 4.
  Past.Op(EFI_IFR_NUMERIC_OP, Cat({Question(8, 8, COUNT, 1, 3, 0), U8(EFI_IFR_NUMERIC_SIZE_2),
                                   U16(0), U16(9), U16(0)}));
  // Refers to varstore 2, while Set declares only 1.
  NoStore.Op(EFI_IFR_CHECKBOX_OP, Cat({Question(6, 6, ENABLE, 2, 0, 0), U8(0)}));
  // Just the prompt and help ids, 4 bytes; the rest of a question header is missing.
  TooShort.Op(EFI_IFR_CHECKBOX_OP, Cat({U16(6), U16(6)}));
  IFR ExtraEnd = Set({});
  ExtraEnd.End();
  IFR NamelessDefaults;
  NamelessDefaults
      .Op(EFI_IFR_FORM_SET_OP, Cat({Guid(forms::SET_GUID), U16(2), U16(3), U8(0)}), true)
      .Op(EFI_IFR_DEFAULTSTORE_OP, Cat({U16(0), U16(EFI_HII_DEFAULT_CLASS_STANDARD)}))
      .Op(EFI_IFR_FORM_OP, Cat({U16(1), U16(4)}), true)
      .End()
      .End();
  const CASE Cases[] = {
      {"an expression opcode the browser does not evaluate", Set(UnknownExpression),
       "expression opcode 0x2A"},
      {"a scope never closed", Set(Unclosed), "never closed"},
      {"a question past its varstore", Set(Past), "past the end of its varstore"},
      {"a question on an undeclared varstore", Set(NoStore), "does not declare"},
      {"a question shorter than its header", Set(TooShort), "too short"},
      {"an end with no scope open", ExtraEnd, "no scope open"},
      {"a default store named by string 0", NamelessDefaults, "default store 0 has no name"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // One broken set is registered at a time and removed at the end of the round, so the single
    // error has to be its own.
    EFI_HII_HANDLE H = Hii.Register(forms::SET_GUID, {Case.Forms.Package()}, nullptr);
    ASSERT_NE(H, nullptr);
    EXPECT_TRUE(Browser.FormSets().empty());
    std::vector<std::string> Errors = Browser.FormSetErrors();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find(Case.Why), std::string::npos) << Errors[0];
    EXPECT_STATUS(EFI_NOT_FOUND, Browser.Open(H));
    ASSERT_STATUS(EFI_SUCCESS, Db->RemovePackageList(Db, H));
  }
}

// A varstore that is one UEFI variable is read and written by the browser itself.
TEST_F(HiiBrowserTest, AVariableVarstoreIsReadAndSavedAsTheVariable) {
  constexpr EFI_GUID VARIABLE_GUID = {0x77, 0, 0, {7}};
  IFR Forms;
  Forms.Op(EFI_IFR_FORM_SET_OP, Cat({Guid(forms::SET_GUID), U16(2), U16(3), U8(0)}), true)
      .Op(EFI_IFR_VARSTORE_EFI_OP,
          Cat({U16(1), Guid(VARIABLE_GUID), U32(3), U16(2), BYTES{'B', 'o', 'o', 't', 0}}))
      .Op(EFI_IFR_FORM_OP, Cat({U16(1), U16(4)}), true)
      .Op(EFI_IFR_CHECKBOX_OP, Cat({Question(6, 6, ENABLE, 1, 1, 0), U8(0)}))
      .End()
      .End();
  // The checkbox lies at offset 1. Byte 0, 0x55, belongs to no question and must survive the save,
  // so the browser has to write back the whole variable as it read it.
  Fw.Variables().Set(u"Boot", VARIABLE_GUID, 3, std::vector<UINT8>{0x55, 0x01});
  Handle = RegisterForms(Forms);
  ASSERT_STATUS(EFI_SUCCESS, Browser.Open("Test Setup"));
  EXPECT_EQ(Browser.Statement("Enable")->Value, "[X]");
  ASSERT_STATUS(EFI_SUCCESS, Browser.Toggle("Enable"));
  ASSERT_STATUS(EFI_SUCCESS, Browser.Save());
  EXPECT_EQ(Fw.Variables().Get(u"Boot", VARIABLE_GUID)->Data, (std::vector<UINT8>{0x55, 0x00}));
  EXPECT_TRUE(Driver.Routed.empty());
}

}  // namespace
