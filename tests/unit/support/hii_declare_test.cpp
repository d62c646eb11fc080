// The declaration layer against the IFR and string-package encodings written
// out by hand: every opcode builder, conditions with their postfix
// expressions, a whole small form set inside its package array, and a string
// package. All values under test are built at compile time.
#include "support/hii_declare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Works because Bytes is a real array inside the built opcode, so sizeof gives its full encoded
// length.
template <class T>
Bytes Of(const T &Value) {
  return Bytes(Value.Bytes, Value.Bytes + sizeof(Value.Bytes));
}

// Lets the 16-byte GUID constants stand between literal bytes, so an expected opcode can be
// written field by field.
Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

// Comparing text instead of vectors makes a failed check print both encodings as hex, where the
// differing byte is easy to find.
std::string Hex(const Bytes &Data) {
  std::string Text;
  // Two digits, a space and the terminator: exactly four characters.
  char Pair[4];
  for (uint8_t Byte : Data) {
    snprintf(Pair, sizeof(Pair), "%02X ", Byte);
    Text += Pair;
  }
  return Text;
}

constexpr EFI_GUID kSetupGuid = {
    0x6456ED61, 0x3579, 0x41C9, {0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC}};
// The same GUIDs as they lie in memory.
const Bytes kSetup = {0x61, 0xED, 0x56, 0x64, 0x79, 0x35, 0xC9, 0x41,
                      0x8A, 0x26, 0x0A, 0x0B, 0xD6, 0x2B, 0x78, 0xFC};
// Typed out by hand, like the next one, and not copied from the header's constant, so a wrong GUID
// in the header makes the comparison fail.
const Bytes kPlatformSetup = {0x71, 0x99, 0x03, 0x93, 0x45, 0x85, 0x04, 0x4B,
                              0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E};
const Bytes kExtension = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                          0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};

using namespace Hii;

// Built at compile time: a builder that is not constant-evaluable fails here.
constexpr auto kFormSet = FormSet(kSetupGuid, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
// Class, subclass and label share one form: 2 header bytes, the 16-byte extension GUID, one byte
// for the kind and a 16-bit number, 21 bytes (0x15) in all. The kind byte is 3, 4 or 0.
constexpr auto kClass = Class(IFR_CLASS_NETWORK_DEVICE);
constexpr auto kSubclass = Subclass(IFR_SUBCLASS_SINGLE_USE);
constexpr auto kLabel = Label(0x1234);
constexpr auto kDefaultStore = DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING);
// The length depends on the name: 2 + 16 + 2 + 2 bytes and "ISCSI" with its terminator make 28
// (0x1C). The size 1674 is 0x068A and is stored as 8A 06.
constexpr auto kVarStore = VarStore(kSetupGuid, 1, 1674, "ISCSI");
// Here the store number comes before the GUID, and the four attribute bytes before the size; in
// the plain varstore the GUID comes first.
constexpr auto kVarStoreEfi = VarStoreEfi(1, kSetupGuid, 7, 104, "Vlan");
constexpr auto kVarStoreNameValue = VarStoreNameValue(2, kSetupGuid);
// A form opens a scope by itself, so its length byte is 0x86: length 6 with the top bit set. A
// matching End has to follow it in a form set.
constexpr auto kForm = Form(2, 7);
constexpr auto kSubtitle = Subtitle(34);
constexpr auto kText = Text(5, 6, 7);
// The argument order is not the byte order. Question 0x0103, store 1 and offset 450 (0x01C2) are
// passed first but are encoded after prompt 9 and help 12.
constexpr auto kString = String(0x0103, 1, 450, 9, 12, EFI_IFR_FLAG_CALLBACK, 7, 15);
constexpr auto kMultiLine = String(0x0104, 1, 2, 9, 12, 0, 0, 255, EFI_IFR_STRING_MULTI_LINE);
// The minimum and maximum length take two bytes each here and one each in a string question, so
// this opcode is 17 bytes long and the string 16.
constexpr auto kPassword = Password(0x0108, 1, 1326, 26, 27, EFI_IFR_FLAG_CALLBACK, 12, 16);
// The type argument sets both the size bits in the flags and the width of minimum, maximum and
// step. The length is 14 + 3 * width, so the four numerics below come to 17, 20, 26 and 38 bytes.
// A step that is not given is encoded as 0.
constexpr auto kNumeric8 = Numeric<UINT8>(2, 1, 2, 9, 10, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 7);
constexpr auto kNumeric16 =
    Numeric<UINT16>(3, 1, 1026, 15, 15, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 65535);
constexpr auto kNumeric32 =
    Numeric<UINT32>(7, 1, 4, 1, 2, 0, EFI_IFR_DISPLAY_UINT_HEX, 1, 0x12345678, 2);
// A maximum with eight different bytes shows that all of them are stored, and in low-to-high
// order. Its flags byte is 0x03, because signed decimal display adds no bits to the size.
constexpr auto kNumeric64 = Numeric<UINT64>(8, 1, 8, 1, 2, EFI_IFR_FLAG_READ_ONLY,
                                            EFI_IFR_DISPLAY_INT_DEC, 0, 0x0102030405060708, 1);
constexpr auto kCheckbox = Checkbox(0x0102, 1, 449, 18, 18, EFI_IFR_FLAG_CALLBACK);
constexpr auto kCheckboxOn = Checkbox(0x0100, 1, 0, 6, 6, 0, EFI_IFR_CHECKBOX_DEFAULT);
// Opens a scope without being asked, for the options that follow; hence 0x91, length 17 plus the
// top bit. A numeric does so only through Scope.
constexpr auto kOneOf = OneOf<UINT8>(4, 1, 1071, 20, 21, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 2);
// The value takes as many bytes as its type, giving 7 bytes here and 8 for the 16-bit option
// below. The flags byte carries the default mark (0x10) and the value type together.
constexpr auto kOption8 = OneOfOption<UINT8>(22, 0, EFI_IFR_OPTION_DEFAULT);
constexpr auto kOption16 = OneOfOption<UINT16>(23, 0x1234);
constexpr auto kAction = Action(0x010B, 33, 33, EFI_IFR_FLAG_CALLBACK);
// The target form is the first argument but the last field of the opcode; question 5 comes
// earlier, after the two string numbers.
constexpr auto kGoto = Goto(1, 5, 32, 32, 0);
// The condition and its expression become one run of bytes. The scope stays open for the opcodes
// it governs, so the user of this builder has to add the End.
constexpr auto kSuppress = SuppressIf(QuestionEquals(0x0102, 1));
// Operands come first and the operator last: the comparison is written out, then 0x17 negates its
// result.
constexpr auto kSuppressNot = SuppressIf(Not(QuestionEquals(4, 2)));
constexpr auto kGrayOr = GrayOutIf(Or(QuestionEquals(0x101, 1), QuestionEquals(0x100, 0)));
// Both operands precede the operator: True (46 02), the comparison of questions 1 and 2, then And
// (15 02).
constexpr auto kDisableAnd = DisableIf(And(True(), QuestionsEqual(1, 2)));
constexpr auto kDisableFalse = DisableIf(False());
constexpr auto kEnd = End();
// Changes nothing but the top bit of the length byte: 0x14 becomes 0x94, and the other 19 bytes
// equal kNumeric16.
constexpr auto kScoped = Scope(kNumeric16);
// The type byte 01 stands before the 16-bit value; 3260 is 0x0CBC, stored as BC 0C.
constexpr auto kDefault = Default<UINT16>(EFI_HII_DEFAULT_CLASS_STANDARD, 3260);

struct OpcodeCase {
  const char *Name;
  Bytes Actual;
  Bytes Expected;
};

TEST(HiiDeclare, EveryOpcodeEncodesAsTheFirmwareLaysItOut) {
  const OpcodeCase Cases[] = {
      {"form set", Of(kFormSet),
       Join({{0x0E, 0xA7}, kSetup, {0x02, 0x00, 0x03, 0x00, 0x01}, kPlatformSetup})},
      {"class", Of(kClass), Join({{0x5F, 0x15}, kExtension, {0x03, 0x04, 0x00}})},
      {"subclass", Of(kSubclass), Join({{0x5F, 0x15}, kExtension, {0x04, 0x03, 0x00}})},
      {"label", Of(kLabel), Join({{0x5F, 0x15}, kExtension, {0x00, 0x34, 0x12}})},
      {"default store", Of(kDefaultStore), {0x5C, 0x06, 0x00, 0x00, 0x01, 0x00}},
      {"varstore", Of(kVarStore),
       Join({{0x24, 0x1C}, kSetup, {0x01, 0x00, 0x8A, 0x06, 'I', 'S', 'C', 'S', 'I', 0x00}})},
      {"varstore efi", Of(kVarStoreEfi),
       Join({{0x26, 0x1F, 0x01, 0x00},
             kSetup,
             {0x07, 0x00, 0x00, 0x00, 0x68, 0x00, 'V', 'l', 'a', 'n', 0x00}})},
      {"varstore name/value", Of(kVarStoreNameValue), Join({{0x25, 0x14, 0x02, 0x00}, kSetup})},
      {"form", Of(kForm), {0x01, 0x86, 0x02, 0x00, 0x07, 0x00}},
      {"subtitle", Of(kSubtitle), {0x02, 0x07, 0x22, 0x00, 0x00, 0x00, 0x00}},
      {"text", Of(kText), {0x03, 0x08, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00}},
      {"string",
       Of(kString),
       {0x1C, 0x10, 0x09, 0x00, 0x0C, 0x00, 0x03, 0x01, 0x01, 0x00, 0xC2, 0x01, 0x04, 0x07, 0x0F,
        0x00}},
      {"multi-line string",
       Of(kMultiLine),
       {0x1C, 0x10, 0x09, 0x00, 0x0C, 0x00, 0x04, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xFF,
        0x01}},
      {"password",
       Of(kPassword),
       {0x08, 0x11, 0x1A, 0x00, 0x1B, 0x00, 0x08, 0x01, 0x01, 0x00, 0x2E, 0x05, 0x04, 0x0C, 0x00,
        0x10, 0x00}},
      {"numeric 8",
       Of(kNumeric8),
       {0x07, 0x11, 0x09, 0x00, 0x0A, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00,
        0x07, 0x00}},
      {"numeric 16", Of(kNumeric16), {0x07, 0x14, 0x0F, 0x00, 0x0F, 0x00, 0x03, 0x00, 0x01, 0x00,
                                      0x02, 0x04, 0x00, 0x11, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"numeric 32", Of(kNumeric32), {0x07, 0x1A, 0x01, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01,
                                      0x00, 0x04, 0x00, 0x00, 0x22, 0x01, 0x00, 0x00, 0x00,
                                      0x78, 0x56, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00}},
      {"numeric 64", Of(kNumeric64), {0x07, 0x26, 0x01, 0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00,
                                      0x08, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"checkbox",
       Of(kCheckbox),
       {0x06, 0x0E, 0x12, 0x00, 0x12, 0x00, 0x02, 0x01, 0x01, 0x00, 0xC1, 0x01, 0x04, 0x00}},
      {"checkbox on by default",
       Of(kCheckboxOn),
       {0x06, 0x0E, 0x06, 0x00, 0x06, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"one-of",
       Of(kOneOf),
       {0x05, 0x91, 0x14, 0x00, 0x15, 0x00, 0x04, 0x00, 0x01, 0x00, 0x2F, 0x04, 0x00, 0x10, 0x00,
        0x02, 0x00}},
      {"option 8", Of(kOption8), {0x09, 0x07, 0x16, 0x00, 0x10, 0x00, 0x00}},
      {"option 16", Of(kOption16), {0x09, 0x08, 0x17, 0x00, 0x00, 0x01, 0x34, 0x12}},
      {"action",
       Of(kAction),
       {0x0C, 0x0F, 0x21, 0x00, 0x21, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
      {"goto",
       Of(kGoto),
       {0x0F, 0x0F, 0x20, 0x00, 0x20, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"suppress-if equals", Of(kSuppress), {0x0A, 0x82, 0x12, 0x06, 0x02, 0x01, 0x01, 0x00}},
      {"suppress-if not equals",
       Of(kSuppressNot),
       {0x0A, 0x82, 0x12, 0x06, 0x04, 0x00, 0x02, 0x00, 0x17, 0x02}},
      {"gray-out-if or",
       Of(kGrayOr),
       {0x19, 0x82, 0x12, 0x06, 0x01, 0x01, 0x01, 0x00, 0x12, 0x06, 0x00, 0x01, 0x00, 0x00, 0x16,
        0x02}},
      {"disable-if and",
       Of(kDisableAnd),
       {0x1E, 0x82, 0x46, 0x02, 0x13, 0x06, 0x01, 0x00, 0x02, 0x00, 0x15, 0x02}},
      {"disable-if false", Of(kDisableFalse), {0x1E, 0x82, 0x47, 0x02}},
      {"end", Of(kEnd), {0x29, 0x02}},
      {"scoped numeric", Of(kScoped), {0x07, 0x94, 0x0F, 0x00, 0x0F, 0x00, 0x03, 0x00, 0x01, 0x00,
                                       0x02, 0x04, 0x00, 0x11, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"default 16", Of(kDefault), {0x5B, 0x07, 0x00, 0x00, 0x01, 0xBC, 0x0C}},
  };
  for (const OpcodeCase &Case : Cases) {
    EXPECT_EQ(Hex(Case.Actual), Hex(Case.Expected)) << Case.Name;
  }
}

// Packed fields are read by value.
template <class T>
T Field(T Value) {
  // EXPECT_EQ takes its arguments by reference, and a packed field may be unaligned, so a
  // reference must not be bound to it. The returned copy is an ordinary aligned value.
  return Value;
}

// The raw records read what the builders wrote: the two layers agree on every
// field, the opcode header's bit order included.
TEST(HiiDeclare, RawRecordsReadTheBuiltOpcodes) {
  EFI_IFR_STRING String;
  memcpy(&String, kString.Bytes, sizeof(String));
  EXPECT_EQ(Field(String.Header.OpCode), EFI_IFR_STRING_OP);
  EXPECT_EQ(Field(String.Header.Length), sizeof(EFI_IFR_STRING));
  EXPECT_EQ(Field(String.Header.Scope), 0);
  EXPECT_EQ(Field(String.Question.QuestionId), 0x0103);
  EXPECT_EQ(Field(String.Question.VarStoreInfo.VarOffset), 450);
  EXPECT_EQ(Field(String.Question.Header.Help), 12);
  EXPECT_EQ(Field(String.MaxSize), 15);

  // The record's union has room for 64-bit limits, so the 26 bytes of the 32-bit opcode do not
  // fill it. Only the encoded bytes are copied, and the initializer keeps the rest zero.
  EFI_IFR_NUMERIC Numeric = {};
  memcpy(&Numeric, kNumeric32.Bytes, sizeof(kNumeric32.Bytes));
  EXPECT_EQ(Field(Numeric.Header.Length), sizeof(kNumeric32.Bytes));
  // The flags byte is 0x22, display and size together, so the size bits have to be masked out
  // before comparing.
  EXPECT_EQ(Field(Numeric.Flags & EFI_IFR_NUMERIC_SIZE), EFI_IFR_NUMERIC_SIZE_4);
  EXPECT_EQ(Field(Numeric.data.u32.MaxValue), 0x12345678u);
  EXPECT_EQ(Field(Numeric.data.u32.Step), 2u);

  EFI_IFR_ONE_OF OneOf = {};
  memcpy(&OneOf, kOneOf.Bytes, sizeof(kOneOf.Bytes));
  // The scope flag is the top bit of the length byte. It reads 1 here and 0 for the string above,
  // so the position of that bit in the record is tested both ways.
  EXPECT_EQ(Field(OneOf.Header.Scope), 1);
  EXPECT_EQ(Field(OneOf.data.u8.MaxValue), 2);

  IFR_EXTENSION_LABEL Label;
  memcpy(&Label, kLabel.Bytes, sizeof(Label));
  EXPECT_EQ(memcmp(&Label.Guid, &IFR_EXTENSION_GUID, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Field(Label.Number), 0x1234);
}

// A form set of the shape the drivers declare, in its package array.
// clang-format off
constexpr auto kPackage = FormSetPackage(
    FormSet(kSetupGuid, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
      Class(IFR_CLASS_NETWORK_DEVICE), Subclass(IFR_SUBCLASS_SINGLE_USE),
      DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
      VarStore(kSetupGuid, 1, 2, "N"),
      Form(1, 4),
        Checkbox(0x100, 1, 0, 6, 6, EFI_IFR_FLAG_CALLBACK),
        SuppressIf(QuestionEquals(0x100, 0)),
          Checkbox(0x101, 1, 1, 7, 7, EFI_IFR_FLAG_CALLBACK),
        End(),
        Label(0x1234), Label(0xFFFF),
      End(),
    End());
// clang-format on

TEST(HiiDeclare, FormSetPackageIsAPackageArrayOfOneFormsPackage) {
  // clang-format off
  const Bytes Expected = Join({
      {0xD1, 0x00, 0x00, 0x00},  // array length, counting itself
      {0xCD, 0x00, 0x00, 0x02},  // forms package of 205 bytes
      {0x0E, 0xA7}, kSetup, {0x02, 0x00, 0x03, 0x00, 0x01}, kPlatformSetup,
      {0x5F, 0x15}, kExtension, {0x03, 0x04, 0x00},
      {0x5F, 0x15}, kExtension, {0x04, 0x03, 0x00},
      {0x5C, 0x06, 0x00, 0x00, 0x00, 0x00},
      {0x24, 0x18}, kSetup, {0x01, 0x00, 0x02, 0x00, 'N', 0x00},
      {0x01, 0x86, 0x01, 0x00, 0x04, 0x00},
      {0x06, 0x0E, 0x06, 0x00, 0x06, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00},
      {0x0A, 0x82, 0x12, 0x06, 0x00, 0x01, 0x00, 0x00},
      {0x06, 0x0E, 0x07, 0x00, 0x07, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00},
      {0x29, 0x02},
      {0x5F, 0x15}, kExtension, {0x00, 0x34, 0x12},
      {0x5F, 0x15}, kExtension, {0x00, 0xFF, 0xFF},
      {0x29, 0x02},
      {0x29, 0x02},
  });
  // clang-format on
  static_assert(sizeof(kPackage.Bytes) == 0xD1);
  // The three End opcodes close the suppress-if, the form and the form set, in that order. Both
  // lengths cover the whole content: the opcodes take 201 bytes, the package header brings them to
  // 205 (0xCD) and the array length to 209 (0xD1).
  EXPECT_EQ(Hex(Of(kPackage)), Hex(Expected));
}

// Strings are numbered by position from 1. The empty one in the middle tests that it still takes
// up a number, so that "Hi" stays string 3.
constexpr auto kStrings = StringPackage("en-US", u"English", u"", u"Hi");

TEST(HiiDeclare, StringPackageHoldsOneUcs2BlockPerStringAndTheEndBlock) {
  // The header takes 4 + 4 + 4 bytes, the 32-byte window, 2 bytes for the name's number and 6 for
  // "en-US" with its terminator: 52, or 0x34. The blocks add 17 + 3 + 7 + 1 bytes, which makes the
  // package 80 bytes long.
  Bytes Expected = {
      0x54, 0x00, 0x00, 0x00,  // array length, counting itself
      0x50, 0x00, 0x00, 0x04,  // strings package of 80 bytes
      0x34, 0x00, 0x00, 0x00,  // header size, the language included
      0x34, 0x00, 0x00, 0x00,  // string blocks start after the header
  };
  Expected.insert(Expected.end(), 32, 0x00);  // language window
  // No block stores its number, so order alone ties a string to it. The language name refers to
  // string 1, which is why the first string passed in is "English".
  const Bytes Rest = {
      0x01, 0x00,                       // language name: string 1
      'e',  'n',  '-', 'U', 'S', 0x00,  // language
      0x14, 'E',  0,   'n', 0,   'g',  0, 'l', 0, 'i', 0, 's', 0, 'h', 0, 0, 0,  // string 1
      0x14, 0,    0,                                                             // string 2, empty
      0x14, 'H',  0,   'i', 0,   0,    0,                                        // string 3
      0x00,                                                                      // end block
  };
  Expected.insert(Expected.end(), Rest.begin(), Rest.end());
  EXPECT_EQ(Hex(Of(kStrings)), Hex(Expected));
}

}  // namespace
