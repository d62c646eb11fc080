// The tables an image receives, consoles, configuration tables and runtime time.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/platform/platform_test.h"

namespace {

using FirmwareTest = PlatformTest;

// Checks what an image can see through the system table: table headers, configuration tables,
// console output and keys, time and counters, and finally the helpers that turn statuses, GUIDs
// and strings into text. Most tests act through the protocol and service pointers, as an image
// would, and read the result back through accessors of Fw such as Console().Out(). Crc goes
// through the boot service as well, so the checksum test first compares it with a known value
// before ExpectHeader relies on it.
UINT32 Crc(EFI_BOOT_SERVICES *Bs, const void *Data, UINTN Size) {
  UINT32 Value = 0;
  EXPECT_EQ(Bs->CalculateCrc32(Data, Size, &Value), EFI_SUCCESS);
  return Value;
}

// A header's CRC is that of the table with the CRC field zeroed.
template <class T>
void ExpectHeader(EFI_BOOT_SERVICES *Bs, const T *Table, UINT64 Signature) {
  EXPECT_EQ(Table->Hdr.Signature, Signature);
  EXPECT_EQ(Table->Hdr.Revision, EFI_2_70_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(Table->Hdr.HeaderSize, sizeof(T));
  // Works on a copy, so the live table keeps its checksum. The whole structure is hashed, matching
  // the HeaderSize checked above.
  T Copy = *Table;
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ(Table->Hdr.CRC32, Crc(Bs, &Copy, sizeof(T)));
}

TEST_F(FirmwareTest, TablesCarrySignaturesAndChecksums) {
  EXPECT_EQ(Crc(Bs, "123456789", 9), 0xCBF43926u);  // the standard check value
  UINT32 Unused;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->CalculateCrc32("x", 0, &Unused));
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  ExpectHeader(Bs, St, EFI_SYSTEM_TABLE_SIGNATURE);
  ExpectHeader(Bs, St->BootServices, EFI_BOOT_SERVICES_SIGNATURE);
  ExpectHeader(Bs, St->RuntimeServices, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(St->ConOut, Fw.Console().Out().Protocol());
  // The table gives each console as a handle and as a pointer; both must lead to the same protocol
  // instance.
  EXPECT_EQ(Fw.Protocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(St->ConsoleOutHandle), St->ConOut);
  EXPECT_EQ(Fw.Protocol<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(St->ConsoleInHandle), St->ConIn);
  EXPECT_EQ(Fw.Protocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(St->StandardErrorHandle), St->StdErr);
  EXPECT_EQ(std::u16string(St->FirmwareVendor), u"Host Platform");
}

TEST_F(FirmwareTest, ConfigurationTablesAddReplaceRemove) {
  // Never read: only the two addresses matter, as tables that can be told apart.
  int First, Second;
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &First));
  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallConfigurationTable(&EFI_HOB_LIST_GUID, &Second));
  EXPECT_EQ(St->NumberOfTableEntries, 2u);
  // A known GUID replaces its entry in place: the count stays 2 and slot 0 now points to Second.
  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &Second));
  EXPECT_EQ(St->NumberOfTableEntries, 2u);
  EXPECT_EQ(St->ConfigurationTable[0].VendorTable, &Second);
  EXPECT_EQ(Fw.ConfigurationTable(EFI_DTB_TABLE_GUID), &Second);
  // A null table removes the entry. Doing it again finds nothing, and the remaining entry has
  // moved up to slot 0.
  ASSERT_STATUS(EFI_SUCCESS, Bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr));
  EXPECT_STATUS(EFI_NOT_FOUND, Bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr));
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_TRUE(platform::SameGuid(St->ConfigurationTable[0].VendorGuid, EFI_HOB_LIST_GUID));
  // Adding and removing entries changes fields the checksum covers, so it must have been computed
  // anew.
  ExpectHeader(Bs, St, EFI_SYSTEM_TABLE_SIGNATURE);
}

TEST_F(FirmwareTest, ConsoleOutputIsCapturedWithItsAttributes) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  // The foreground gives 0x07 and the background 0x10, together the 0x17 checked below.
  ASSERT_STATUS(EFI_SUCCESS, Out->SetAttribute(Out, EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE));
  ASSERT_STATUS(EFI_SUCCESS, Out->OutputString(Out, u"Gr\u00FC\u00DF dich\r\n"));
  ASSERT_STATUS(EFI_SUCCESS, Out->OutputString(Out, u"12%"));
  // The text is kept as UTF-8, so each of the two umlaut-range letters becomes two bytes. The
  // percent sign comes through as ordinary text.
  EXPECT_EQ(Fw.Console().Out().Text(), "Gr\xC3\xBC\xC3\x9F dich\r\n12%");
  EXPECT_EQ(Out->Mode->CursorColumn, 3);
  EXPECT_EQ(Out->Mode->CursorRow, 1);
  EXPECT_EQ(Fw.Console().Out().Attribute(), 0x17);
  const auto &Events = Fw.Console().Out().Events();
  // Two OutputString calls with no attribute change between them form a single text event.
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Kind, platform::ConsoleEvent::KIND::Attribute);
  EXPECT_EQ(Events[0].Value, 0x17u);
  EXPECT_EQ(Events[1].Kind, platform::ConsoleEvent::KIND::Text);
  // Columns count from 0, so 80 is just past the right edge of an 80-column screen.
  EXPECT_STATUS(EFI_UNSUPPORTED, Out->SetCursorPosition(Out, 80, 0));
  EXPECT_TRUE(Fw.Console().Err().Text().empty());
}

// The screen a pop-up leaves: each case writes from a cleared 10 x 4 screen and reads the
// rows, the cursor and the attribute of one cell.
TEST_F(FirmwareTest, ConsoleScreenKeepsWhatWasDrawnWhere) {
  struct CASE {
    const char *Name;
    std::function<void(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)> Draw;
    std::vector<std::string> Rows;
    INT32 Column, Row;
  };
  // Expected rows leave out trailing blanks but keep leading ones. In the backspace case the first
  // two have no effect at column 0; "ab" moves to column 2, two more return to 0, and Z replaces
  // only the a, giving "Zb" with the cursor at 1.
  const std::vector<CASE> Cases = {
      {"carriage return overwrites",
       [](auto *O) { O->OutputString(O, u"abcdef\rXY"); },
       {"XYcdef", "", "", ""},
       2,
       0},
      {"line feed keeps the column",
       [](auto *O) { O->OutputString(O, u"ab\ncd"); },
       {"ab", "  cd", "", ""},
       4,
       1},
      {"backspace moves left only",
       [](auto *O) { O->OutputString(O, u"\b\bab\b\bZ"); },
       {"Zb", "", "", ""},
       1,
       0},
      {"a full row wraps",
       [](auto *O) { O->OutputString(O, u"0123456789AB"); },
       {"0123456789", "AB", "", ""},
       2,
       1},
      {"the bottom scrolls up",
       [](auto *O) { O->OutputString(O, u"r0\r\nr1\r\nr2\r\nr3\r\nr4"); },
       {"r1", "r2", "r3", "r4"},
       2,
       3},
      {"cursor placement",
       [](auto *O) {
         // Column first, then row. The line glyph takes one cell although it is three bytes in
         // UTF-8, so two characters move the cursor from 7 to 9.
         O->SetCursorPosition(O, 7, 2);
         O->OutputString(O, u"\u2502x");
       },
       {"", "", "       \xE2\x94\x82x", ""},
       9,
       2},
      {"glyph width switches take no cell",
       [](auto *O) { O->OutputString(O, u"a\uFFF1b\uFFF0c"); },
       {"abc", "", "", ""},
       3,
       0},
  };
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  // Mode 0 becomes the 10 x 4 screen the cases count on; mode 1 is used at the end of the test.
  Fw.Console().Out().SetModes({{10, 4}, {20, 5}});
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Attribute, screen and cursor are reset for every case, so no case depends on what the one
    // before left behind.
    ASSERT_STATUS(EFI_SUCCESS, Out->SetAttribute(Out, EFI_LIGHTGRAY));
    ASSERT_STATUS(EFI_SUCCESS, Out->ClearScreen(Out));
    Case.Draw(Out);
    for (UINTN R = 0; R < 4; ++R) {
      EXPECT_EQ(Fw.Console().Out().Row(R), Case.Rows[R]) << "row " << R;
    }
    EXPECT_EQ(Out->Mode->CursorColumn, Case.Column);
    EXPECT_EQ(Out->Mode->CursorRow, Case.Row);
  }

  ASSERT_STATUS(EFI_SUCCESS, Out->ClearScreen(Out));
  Out->OutputString(Out, u"ab");
  // Changing the attribute affects later output only: b keeps 0x07 while c gets 0x17. The search
  // for "bc" still matches across that boundary.
  Out->SetAttribute(Out, EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE);
  Out->OutputString(Out, u"cd");
  EXPECT_EQ(Fw.Console().Out().Cell(1, 0).Attribute, 0x07);
  EXPECT_EQ(Fw.Console().Out().Cell(2, 0).Attribute, 0x17);
  EXPECT_EQ(Fw.Console().Out().Find("bc"), (std::pair<UINTN, UINTN>{1, 0}));
  EXPECT_FALSE(Fw.Console().Out().Find("ce"));
  ASSERT_STATUS(EFI_SUCCESS, Out->ClearScreen(Out));
  EXPECT_EQ(Fw.Console().Out().Cell(0, 0).Attribute, 0x17);  // blanks take the attribute

  UINTN Columns = 0, Rows = 0;
  ASSERT_STATUS(EFI_SUCCESS, Out->QueryMode(Out, 1, &Columns, &Rows));
  EXPECT_EQ(Columns, 20u);
  EXPECT_EQ(Rows, 5u);
  // MaxMode is the number of modes, so with two of them the highest valid index is 1.
  EXPECT_STATUS(EFI_UNSUPPORTED, Out->QueryMode(Out, 2, &Columns, &Rows));
  EXPECT_EQ(Out->Mode->MaxMode, 2);
  ASSERT_STATUS(EFI_SUCCESS, Out->SetMode(Out, 1));
  EXPECT_EQ(Fw.Console().Out().Columns(), 20u);
  EXPECT_STATUS(EFI_UNSUPPORTED, Out->SetCursorPosition(Out, 20, 0));
  // The last cell of a 20 x 5 screen. Column 20 was refused just before.
  EXPECT_STATUS(EFI_SUCCESS, Out->SetCursorPosition(Out, 19, 4));
  // A refused mode leaves the current one in place, as the unchanged column count shows.
  EXPECT_STATUS(EFI_UNSUPPORTED, Out->SetMode(Out, 2));
  EXPECT_EQ(Fw.Console().Out().Columns(), 20u);
}

// A source of keys answers only when asked, after the image drew and began to wait.
TEST_F(FirmwareTest, KeySourceIsAskedWhenNoKeyIsQueued) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Fw.SystemTable()->ConIn;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  std::vector<std::string> SeenWhenAsked;
  // Runs when the image wants a key and none is queued. It notes the top row first, which proves
  // that the prompt was already on screen, then supplies the key that lets the wait finish.
  Fw.Console().In().OnKeyWanted([&] {
    SeenWhenAsked.push_back(Fw.Console().Out().Row(0));
    Fw.Console().In().PushKey(SCAN_NULL, u'k');
  });
  Out->OutputString(Out, u"Press a key");
  UINTN Index = 0;
  ASSERT_STATUS(EFI_SUCCESS, Bs->WaitForEvent(1, &In->WaitForKey, &Index));
  EFI_INPUT_KEY Key{};
  ASSERT_STATUS(EFI_SUCCESS, In->ReadKeyStroke(In, &Key));
  EXPECT_EQ(Key.UnicodeChar, u'k');
  // A single entry also shows that the source was asked just once for the one key.
  EXPECT_EQ(SeenWhenAsked, std::vector<std::string>{"Press a key"});
  // The lambda refers to a local vector, so it is taken out before the test ends. Without a
  // source, the next read has nothing to return.
  Fw.Console().In().OnKeyWanted(nullptr);
  EXPECT_STATUS(EFI_NOT_READY, In->ReadKeyStroke(In, &Key));
}

TEST_F(FirmwareTest, KeysPushedByTheTestAreWaitedForAndRead) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Fw.SystemTable()->ConIn;
  EFI_INPUT_KEY Key;
  EXPECT_STATUS(EFI_NOT_READY, In->ReadKeyStroke(In, &Key));
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(In->WaitForKey));
  // The newline arrives as a carriage return, the character the Enter key produces.
  Fw.Console().In().PushText(u"y\n");
  Fw.Console().In().PushKey(SCAN_ESC, 0);
  UINTN Index = 9;
  ASSERT_STATUS(EFI_SUCCESS, Bs->WaitForEvent(1, &In->WaitForKey, &Index));
  EXPECT_EQ(Index, 0u);
  std::vector<std::pair<UINT16, CHAR16>> Read;
  // Reads until the queue is empty, so the comparison also catches surplus keys. Special keys
  // carry a scan code and no character.
  while (In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
    Read.push_back({Key.ScanCode, Key.UnicodeChar});
  }
  EXPECT_EQ(Read, (std::vector<std::pair<UINT16, CHAR16>>{
                      {SCAN_NULL, u'y'}, {SCAN_NULL, CHAR_CARRIAGE_RETURN}, {SCAN_ESC, 0}}));
  EXPECT_STATUS(EFI_NOT_READY, Bs->CheckEvent(In->WaitForKey));
}

TEST_F(FirmwareTest, TimeIsSettableAndRunsWithTheClock) {
  // One second before the end of 29 February in a leap year. Adding 1.5 s carries through every
  // field to 1 March, 00:00:00, with half a second left in Nanosecond.
  EFI_TIME Set = {2024, 2, 29, 23, 59, 59, 0, 0, 60, 0, 0};
  ASSERT_STATUS(EFI_SUCCESS, Rt->SetTime(&Set));
  Fw.Clock().Advance(1'500'000'000ULL);
  EFI_TIME Now{};
  ASSERT_STATUS(EFI_SUCCESS, Rt->GetTime(&Now, nullptr));
  EXPECT_EQ(Now.Year, 2024);
  EXPECT_EQ(Now.Month, 3);
  EXPECT_EQ(Now.Day, 1);
  EXPECT_EQ(Now.Hour, 0);
  EXPECT_EQ(Now.Second, 0);
  EXPECT_EQ(Now.Nanosecond, 500'000'000u);
  EXPECT_EQ(Now.TimeZone, 60);
  EFI_TIME Bad = Set;
  // 30 February does not exist even in a leap year, so the day has to be checked against its
  // month.
  Bad.Day = 30;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->SetTime(&Bad));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Rt->GetTime(nullptr, nullptr));
}

TEST_F(FirmwareTest, MonotonicCountOnlyGrows) {
  UINT64 First = 0, Second = 0;
  ASSERT_STATUS(EFI_SUCCESS, Bs->GetNextMonotonicCount(&First));
  ASSERT_STATUS(EFI_SUCCESS, Bs->GetNextMonotonicCount(&Second));
  EXPECT_GT(Second, First);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Bs->GetNextMonotonicCount(nullptr));
}

TEST(Names, StatusesAndGuidsReadAsTheirNames) {
  EXPECT_EQ(platform::ToString(EFI_ACCESS_DENIED), "EFI_ACCESS_DENIED");
  EXPECT_EQ(platform::ToString(EFI_WARN_BUFFER_TOO_SMALL), "EFI_WARN_BUFFER_TOO_SMALL");
  // A status without a name is shown as a number: the error bit is the topmost of 64 and 99 is
  // 0x63.
  EXPECT_EQ(platform::ToString(EfiEncodeError(99)), "EFI_STATUS(0x8000000000000063)");
  EXPECT_EQ(platform::GuidName(EFI_LOADED_IMAGE_PROTOCOL_GUID), "EFI_LOADED_IMAGE_PROTOCOL");
  EXPECT_EQ(platform::GuidName(TEST_PROTOCOL_A), "6B0C1D9E-11A2-4F0B-9001-3C7A55100001");
  // Until this call the GUID reads as its digits, so the check above has to come first.
  platform::RegisterGuidName(TEST_PROTOCOL_A, "TEST_PROTOCOL_A");
  EXPECT_EQ(platform::GuidName(TEST_PROTOCOL_A), "TEST_PROTOCOL_A");
  // The euro sign is three UTF-8 bytes but one UTF-16 unit; the last character is four bytes and
  // needs a surrogate pair. Both directions are checked.
  EXPECT_EQ(platform::Utf16("a\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u20AC\U0001F600");
  EXPECT_EQ(platform::Utf8(u"a\u20AC\U0001F600"), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
