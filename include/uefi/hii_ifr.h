// The internal forms representation (IFR): the opcode records of a forms
// package, their opcode numbers and flags, the question value union, and the
// GUID extension records that form sets use for class, subclass and labels.
// Opcodes follow each other without padding, so every record is packed.
#pragma once

#include "uefi/hii_package.h"

// Gives the byte layout of the opcode stream that describes setup forms, for code that builds such
// a stream or walks it. A walker reads the two-byte header, picks a record by OpCode (and by
// Length where several records share one number), and steps on by Length; a set Scope bit nests
// what follows until the matching end opcode. A form set holds default stores, varstores and
// forms, forms hold statements and questions, and questions reach their storage through a varstore
// id. These 16-bit ids are the links between records, so a builder must keep them consistent
// across the form set.
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Question values
// ---------------------------------------------------------------------------
struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};
static_assert(sizeof(EFI_HII_TIME) == 3);

struct EFI_HII_DATE {
  // The wide field comes first, so the date is 4 bytes with the year at offset 0, while a time
  // takes 3 bytes.
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};
static_assert(sizeof(EFI_HII_DATE) == 4 && offsetof(EFI_HII_DATE, Month) == 2);

struct EFI_HII_REF {
  // The question comes before the form here, whereas the longer goto opcodes store FormId before
  // QuestionId. Copy between the two field by field; a block copy would swap the ids.
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_HII_REF) == 22);
static_assert(offsetof(EFI_HII_REF, FormId) == 2 && offsetof(EFI_HII_REF, FormSetGuid) == 4 &&
              offsetof(EFI_HII_REF, DevicePath) == 20);

// Members share offset 0, and the type number kept beside the value selects the valid one. The 22
// bytes come from the reference member (2 + 2 + 16 + 2). An opcode stores only the bytes its type
// needs, so copying sizeof this union out of a one-byte option would read into the opcodes behind
// it.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;  // EFI_IFR_TYPE_STRING, EFI_IFR_TYPE_ACTION
  EFI_HII_REF ref;
  // Buffer values (EFI_IFR_TYPE_BUFFER) run past the union, as long as the opcode says.
};
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22);

// The four integer types have the same numbers as the width flags of numeric questions, so Flags &
// EFI_IFR_NUMERIC_SIZE can serve directly as the type of such a question's value.
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_TIME = 0x05;
inline constexpr UINT8 EFI_IFR_TYPE_DATE = 0x06;
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
inline constexpr UINT8 EFI_IFR_TYPE_OTHER = 0x08;
inline constexpr UINT8 EFI_IFR_TYPE_UNDEFINED = 0x09;
inline constexpr UINT8 EFI_IFR_TYPE_ACTION = 0x0A;
// The width of this type isn't fixed by its number: it has to be worked out from the opcode's
// Length less the offset of the value.
inline constexpr UINT8 EFI_IFR_TYPE_BUFFER = 0x0B;
inline constexpr UINT8 EFI_IFR_TYPE_REF = 0x0C;

// ---------------------------------------------------------------------------
// Opcode numbers
// ---------------------------------------------------------------------------
inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
// These numbers are the first byte of each stored opcode, so changing one would make existing form
// packages unreadable. They run from 0x01 to 0x64 without a gap.
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_IMAGE_OP = 0x04;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_PASSWORD_OP = 0x08;
inline constexpr UINT8 EFI_IFR_ONE_OF_OPTION_OP = 0x09;
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_LOCKED_OP = 0x0B;
inline constexpr UINT8 EFI_IFR_ACTION_OP = 0x0C;
inline constexpr UINT8 EFI_IFR_RESET_BUTTON_OP = 0x0D;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_REF_OP = 0x0F;
inline constexpr UINT8 EFI_IFR_NO_SUBMIT_IF_OP = 0x10;
inline constexpr UINT8 EFI_IFR_INCONSISTENT_IF_OP = 0x11;
// The three EQ_ID opcodes carry their operands inside the record and push a finished boolean. The
// EQUAL opcode further down takes its two operands from the expression stack instead.
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 EFI_IFR_EQ_ID_ID_OP = 0x13;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_LIST_OP = 0x14;
// Expressions are in postfix order: operands come first and the operator pops them. "Q1 is 1 and
// Q2 is 2" is stored as EQ_ID_VAL, EQ_ID_VAL, AND.
inline constexpr UINT8 EFI_IFR_AND_OP = 0x15;
inline constexpr UINT8 EFI_IFR_OR_OP = 0x16;
inline constexpr UINT8 EFI_IFR_NOT_OP = 0x17;
inline constexpr UINT8 EFI_IFR_RULE_OP = 0x18;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_DATE_OP = 0x1A;
inline constexpr UINT8 EFI_IFR_TIME_OP = 0x1B;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_REFRESH_OP = 0x1D;
inline constexpr UINT8 EFI_IFR_DISABLE_IF_OP = 0x1E;
inline constexpr UINT8 EFI_IFR_ANIMATION_OP = 0x1F;
inline constexpr UINT8 EFI_IFR_TO_LOWER_OP = 0x20;
inline constexpr UINT8 EFI_IFR_TO_UPPER_OP = 0x21;
inline constexpr UINT8 EFI_IFR_MAP_OP = 0x22;
inline constexpr UINT8 EFI_IFR_ORDERED_LIST_OP = 0x23;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25;
inline constexpr UINT8 EFI_IFR_VARSTORE_EFI_OP = 0x26;
inline constexpr UINT8 EFI_IFR_VARSTORE_DEVICE_OP = 0x27;
inline constexpr UINT8 EFI_IFR_VERSION_OP = 0x28;
// Closes the innermost open scope, whichever opcode opened it; the record does not name that
// opcode, so a reader has to keep its own stack or depth count.
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_MATCH_OP = 0x2A;
inline constexpr UINT8 EFI_IFR_GET_OP = 0x2B;
inline constexpr UINT8 EFI_IFR_SET_OP = 0x2C;
inline constexpr UINT8 EFI_IFR_READ_OP = 0x2D;
inline constexpr UINT8 EFI_IFR_WRITE_OP = 0x2E;
inline constexpr UINT8 EFI_IFR_EQUAL_OP = 0x2F;
inline constexpr UINT8 EFI_IFR_NOT_EQUAL_OP = 0x30;
inline constexpr UINT8 EFI_IFR_GREATER_THAN_OP = 0x31;
inline constexpr UINT8 EFI_IFR_GREATER_EQUAL_OP = 0x32;
inline constexpr UINT8 EFI_IFR_LESS_THAN_OP = 0x33;
inline constexpr UINT8 EFI_IFR_LESS_EQUAL_OP = 0x34;
inline constexpr UINT8 EFI_IFR_BITWISE_AND_OP = 0x35;
inline constexpr UINT8 EFI_IFR_BITWISE_OR_OP = 0x36;
inline constexpr UINT8 EFI_IFR_BITWISE_NOT_OP = 0x37;
inline constexpr UINT8 EFI_IFR_SHIFT_LEFT_OP = 0x38;
inline constexpr UINT8 EFI_IFR_SHIFT_RIGHT_OP = 0x39;
inline constexpr UINT8 EFI_IFR_ADD_OP = 0x3A;
inline constexpr UINT8 EFI_IFR_SUBTRACT_OP = 0x3B;
inline constexpr UINT8 EFI_IFR_MULTIPLY_OP = 0x3C;
inline constexpr UINT8 EFI_IFR_DIVIDE_OP = 0x3D;
inline constexpr UINT8 EFI_IFR_MODULO_OP = 0x3E;
inline constexpr UINT8 EFI_IFR_RULE_REF_OP = 0x3F;
// The first form names its question inside the opcode. The second and third take the question id
// from the expression stack, so an id must have been pushed before them.
inline constexpr UINT8 EFI_IFR_QUESTION_REF1_OP = 0x40;
inline constexpr UINT8 EFI_IFR_QUESTION_REF2_OP = 0x41;
// The fixed-width constants carry their literal behind the header, so a UINT8 constant takes 3
// bytes and a UINT64 one takes 10.
inline constexpr UINT8 EFI_IFR_UINT8_OP = 0x42;
inline constexpr UINT8 EFI_IFR_UINT16_OP = 0x43;
inline constexpr UINT8 EFI_IFR_UINT32_OP = 0x44;
inline constexpr UINT8 EFI_IFR_UINT64_OP = 0x45;
inline constexpr UINT8 EFI_IFR_TRUE_OP = 0x46;
inline constexpr UINT8 EFI_IFR_FALSE_OP = 0x47;
inline constexpr UINT8 EFI_IFR_TO_UINT_OP = 0x48;
inline constexpr UINT8 EFI_IFR_TO_STRING_OP = 0x49;
inline constexpr UINT8 EFI_IFR_TO_BOOLEAN_OP = 0x4A;
inline constexpr UINT8 EFI_IFR_MID_OP = 0x4B;
inline constexpr UINT8 EFI_IFR_FIND_OP = 0x4C;
inline constexpr UINT8 EFI_IFR_TOKEN_OP = 0x4D;
inline constexpr UINT8 EFI_IFR_STRING_REF1_OP = 0x4E;
inline constexpr UINT8 EFI_IFR_STRING_REF2_OP = 0x4F;
inline constexpr UINT8 EFI_IFR_CONDITIONAL_OP = 0x50;
inline constexpr UINT8 EFI_IFR_QUESTION_REF3_OP = 0x51;
// Zero, one and all-bits-set each have an opcode without a literal, which makes them 2 bytes long
// instead of the 10 a UINT64 constant needs.
inline constexpr UINT8 EFI_IFR_ZERO_OP = 0x52;
inline constexpr UINT8 EFI_IFR_ONE_OP = 0x53;
inline constexpr UINT8 EFI_IFR_ONES_OP = 0x54;
inline constexpr UINT8 EFI_IFR_UNDEFINED_OP = 0x55;
inline constexpr UINT8 EFI_IFR_LENGTH_OP = 0x56;
inline constexpr UINT8 EFI_IFR_DUP_OP = 0x57;
inline constexpr UINT8 EFI_IFR_THIS_OP = 0x58;
inline constexpr UINT8 EFI_IFR_SPAN_OP = 0x59;
inline constexpr UINT8 EFI_IFR_VALUE_OP = 0x5A;
inline constexpr UINT8 EFI_IFR_DEFAULT_OP = 0x5B;
// Declares a default store and its id; EFI_IFR_DEFAULT_OP, one number lower, supplies a question's
// value for such an id.
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_FORM_MAP_OP = 0x5D;
inline constexpr UINT8 EFI_IFR_CATENATE_OP = 0x5E;
// The escape for data the standard opcodes don't cover. A reader that doesn't know the GUID can
// still step over the record by its Length.
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;
inline constexpr UINT8 EFI_IFR_SECURITY_OP = 0x60;
inline constexpr UINT8 EFI_IFR_MODAL_TAG_OP = 0x61;
inline constexpr UINT8 EFI_IFR_REFRESH_ID_OP = 0x62;
inline constexpr UINT8 EFI_IFR_WARNING_IF_OP = 0x63;
inline constexpr UINT8 EFI_IFR_MATCH2_OP = 0x64;

// ---------------------------------------------------------------------------
// Common headers
// ---------------------------------------------------------------------------
// Length (7 bits) counts the whole opcode, header included; Scope opens a
// scope that an EFI_IFR_END closes.
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  // The bit-field order matters: Length must land in the low seven bits for EFI_IFR_OP_SCOPE_BIT
  // to match. A 39-byte form set that opens a scope has 0x27 | 0x80 = 0xA7 as its second byte. A
  // walker should reject a Length below 2, since 0 would keep it on the same opcode forever.
  UINT8 Length : 7;
  UINT8 Scope : 1;
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

// This ceiling also bounds the variable-length records. A value list has (127 - 6) / 2 = 60
// entries at most, and a buffer varstore name has 127 - 22 = 105 bytes with its terminator.
inline constexpr UINT8 EFI_IFR_OP_LENGTH_MAX = 0x7F;
inline constexpr UINT8 EFI_IFR_OP_SCOPE_BIT = 0x80;  // in the second byte

struct EFI_IFR_STATEMENT_HEADER {
  // Prompt and Help are ids, not text: the strings live in the string packages of the same package
  // list, so one form can be shown in several languages. Id 0 means no string.
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);

struct EFI_IFR_QUESTION_HEADER {
  // In the question records below this block sits right behind the opcode header, at offset 2. The
  // id and storage of a question can thus be read before its kind is known, and the fields of its
  // own start at offset 13.
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // Refers to a varstore declared in the form set; 0 means the question has no storage there.
  EFI_VARSTORE_ID VarStoreId;
  // The record has no tag for this union. Which member is valid follows from the kind of varstore
  // that VarStoreId names, so look that up first.
  union {
    EFI_STRING_ID VarName;  // name/value varstores
    UINT16 VarOffset;       // buffer varstores
  } VarStoreInfo;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, QuestionId) == 4 &&
              offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId) == 6 &&
              offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8 &&
              offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10);

// Question flags.
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
// The flags are separate bits and may be combined: a read-only question with a callback has 0x05.
// Bits 0x02 and 0x08 have no name here.
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
inline constexpr UINT8 EFI_IFR_FLAG_REST_STYLE = 0x20;
inline constexpr UINT8 EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40;
inline constexpr UINT8 EFI_IFR_FLAG_OPTIONS_ONLY = 0x80;

// Default stores.
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_STANDARD = 0x0000;
// Default ids are plain numbers, not bits: a question gives one default per id, and ids can't be
// or-ed together.
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_MANUFACTURING = 0x0001;
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_SAFE = 0x0002;

// ---------------------------------------------------------------------------
// Form sets, default stores, varstores, forms
// ---------------------------------------------------------------------------
// Flags' low two bits give the number of class GUIDs that follow (1 to 3).
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
  // One entry stands for up to three. The opcode's length is 23 + 16 * count, which gives 39, 55
  // or 71 bytes, so sizeof is right for a single class GUID only.
  EFI_GUID ClassGuid[1];
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 39);
static_assert(offsetof(EFI_IFR_FORM_SET, Guid) == 2 &&
              offsetof(EFI_IFR_FORM_SET, FormSetTitle) == 18 &&
              offsetof(EFI_IFR_FORM_SET, Help) == 20 && offsetof(EFI_IFR_FORM_SET, Flags) == 22 &&
              offsetof(EFI_IFR_FORM_SET, ClassGuid) == 23);
// Mask the flags before using them as a count; the other bits are not part of it.
inline constexpr UINT8 EFI_IFR_FORM_SET_CLASS_GUID_COUNT = 0x03;  // mask of Flags

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  // The id that default opcodes use to say which store their value belongs to.
  EFI_DEFAULT_ID DefaultId;
};
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6);
static_assert(offsetof(EFI_IFR_DEFAULTSTORE, DefaultName) == 2 &&
              offsetof(EFI_IFR_DEFAULTSTORE, DefaultId) == 4);

// A buffer varstore; Name is ASCII and ends in 0.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // Stands behind the GUID here, at offset 18, while the other two varstore records keep it at
  // offset 2. Read it only after OpCode has told which record this is.
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  // sizeof already includes the terminator, so the opcode's length is sizeof plus the characters
  // of the name: "Setup" gives 23 + 5 = 28.
  UINT8 Name[1];
};
static_assert(sizeof(EFI_IFR_VARSTORE) == 23);
static_assert(offsetof(EFI_IFR_VARSTORE, Guid) == 2 &&
              offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18 &&
              offsetof(EFI_IFR_VARSTORE, Size) == 20 && offsetof(EFI_IFR_VARSTORE, Name) == 22);

// A buffer varstore that is one UEFI variable; Name is ASCII and ends in 0.
struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  // Bytes of the variable's data; the VarOffset of a question stored here, plus the width of its
  // value, has to stay within it.
  UINT16 Size;
  // UEFI variable names are UTF-16, so this ASCII name must be widened before it is used with the
  // variable services. "Setup" makes the opcode 27 + 5 = 32 bytes long.
  UINT8 Name[1];
};
static_assert(sizeof(EFI_IFR_VARSTORE_EFI) == 27);
static_assert(offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId) == 2 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Guid) == 4 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Attributes) == 20 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Size) == 24 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Name) == 26);

struct EFI_IFR_VARSTORE_NAME_VALUE {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  // No size or name follows: values in this kind of store are found by each question's VarName
  // string, not by an offset.
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20);
static_assert(offsetof(EFI_IFR_VARSTORE_NAME_VALUE, Guid) == 4);

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  // The target that goto opcodes refer to, so it has to be unique within the form set.
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
static_assert(sizeof(EFI_IFR_FORM) == 6);
static_assert(offsetof(EFI_IFR_FORM, FormId) == 2 && offsetof(EFI_IFR_FORM, FormTitle) == 4);

// A form of a form map: the map methods (GUID and title pairs) follow the form id.
struct EFI_IFR_FORM_MAP_METHOD {
  EFI_STRING_ID MethodTitle;
  EFI_GUID MethodIdentifier;
};
static_assert(sizeof(EFI_IFR_FORM_MAP_METHOD) == 18);

struct EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  // The number of methods is not stored; it is (Length - 4) / 18. Two methods make a 40-byte
  // opcode, and the 127-byte limit leaves room for six.
  EFI_IFR_FORM_MAP_METHOD Methods[1];
};
static_assert(sizeof(EFI_IFR_FORM_MAP) == 22);
static_assert(offsetof(EFI_IFR_FORM_MAP, FormId) == 2 && offsetof(EFI_IFR_FORM_MAP, Methods) == 4);

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------
struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);
static_assert(offsetof(EFI_IFR_SUBTITLE, Statement) == 2 && offsetof(EFI_IFR_SUBTITLE, Flags) == 6);
inline constexpr UINT8 EFI_IFR_FLAGS_HORIZONTAL = 0x01;

struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  // A second string shown beside the prompt, in addition to the help text in Statement.
  EFI_STRING_ID TextTwo;
};
static_assert(sizeof(EFI_IFR_TEXT) == 8);
static_assert(offsetof(EFI_IFR_TEXT, TextTwo) == 6);

// ---------------------------------------------------------------------------
// Questions
// ---------------------------------------------------------------------------
// MinSize and MaxSize count characters.
struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  // One byte limits the text to 255 characters. Since they are UTF-16, the storage behind the
  // question needs twice this many bytes: 40 for a MaxSize of 20.
  UINT8 MaxSize;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_STRING) == 16);
static_assert(offsetof(EFI_IFR_STRING, Question) == 2 && offsetof(EFI_IFR_STRING, MinSize) == 13 &&
              offsetof(EFI_IFR_STRING, MaxSize) == 14 && offsetof(EFI_IFR_STRING, Flags) == 15);
inline constexpr UINT8 EFI_IFR_STRING_MULTI_LINE = 0x01;

struct EFI_IFR_PASSWORD {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // The limits are 16 bits wide here, unlike the one-byte limits of a string question, and no
  // flags byte follows them. The two records differ from offset 13 on.
  UINT16 MinSize;
  UINT16 MaxSize;
};
static_assert(sizeof(EFI_IFR_PASSWORD) == 17);
static_assert(offsetof(EFI_IFR_PASSWORD, MinSize) == 13 &&
              offsetof(EFI_IFR_PASSWORD, MaxSize) == 15);

// The bounds of numeric and one-of questions, as wide as the question's
// size flag says; an opcode carries only the member of its width.
union MINMAXSTEP_DATA {
  // The members have different strides, so MaxValue is at offset 1, 2, 4 or 8 depending on the
  // width. Reading through the wrong member mixes neighbouring bounds.
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    UINT32 MinValue;
    UINT32 MaxValue;
    UINT32 Step;
  } u32;
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
};
static_assert(sizeof(MINMAXSTEP_DATA) == 24);

struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  // sizeof fits the 64-bit form only. The real length is 14 + 3 * width: 17, 20, 26 or 38 bytes
  // for values of 1, 2, 4 or 8 bytes. Writing sizeof for a narrower question would swallow the
  // opcodes that follow.
  MINMAXSTEP_DATA data;
};
static_assert(sizeof(EFI_IFR_NUMERIC) == 38);
static_assert(offsetof(EFI_IFR_NUMERIC, Flags) == 13 && offsetof(EFI_IFR_NUMERIC, data) == 14);

// Numeric and one-of flags.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE = 0x03;
// The two size bits are a power of two: the width is 1 << (Flags & 0x03). Flags of 0x12 therefore
// mean a 4-byte value shown as unsigned decimal.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_1 = 0x00;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_2 = 0x01;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_4 = 0x02;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_8 = 0x03;
// A two-bit field, not two flags: mask with 0x30 and compare the result. Signed decimal is 0, so
// it can't be found by testing a bit.
inline constexpr UINT8 EFI_IFR_DISPLAY = 0x30;
inline constexpr UINT8 EFI_IFR_DISPLAY_INT_DEC = 0x00;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_DEC = 0x10;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_HEX = 0x20;

struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  // The layout equals the numeric record's, so the length rule 14 + 3 * width holds here too. The
  // choices are separate option opcodes in the question's scope, which must be closed by an end
  // opcode.
  MINMAXSTEP_DATA data;
};
static_assert(sizeof(EFI_IFR_ONE_OF) == 38);
static_assert(offsetof(EFI_IFR_ONE_OF, Flags) == 13 && offsetof(EFI_IFR_ONE_OF, data) == 14);

// Value is as wide as Type says; the opcode's length ends after it.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // Starts at offset 6, so the opcode is 6 bytes plus the value: 7 for a UINT8, 8 for a UINT16, 28
  // for a reference. Options of one question should use the type that matches its width.
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION) == 28);
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Option) == 2 &&
              offsetof(EFI_IFR_ONE_OF_OPTION, Flags) == 4 &&
              offsetof(EFI_IFR_ONE_OF_OPTION, Type) == 5 &&
              offsetof(EFI_IFR_ONE_OF_OPTION, Value) == 6);
// Marks the option as the question's standard default, the flag below as its manufacturing
// default. Both may be set on one option, giving 0x30.
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT = 0x10;
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT_MFG = 0x20;

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Default bits for a checkbox are 0x01 and 0x02, not the 0x10 and 0x20 that options use, so the
  // two sets of constants aren't interchangeable.
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);
static_assert(offsetof(EFI_IFR_CHECKBOX, Question) == 2 && offsetof(EFI_IFR_CHECKBOX, Flags) == 13);
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01;
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;

// An action question; the short form has no configuration string.
struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // The short form has the same opcode number, so check that Length is 15 before reading this; at
  // 13 these bytes already belong to the next opcode.
  EFI_STRING_ID QuestionConfig;
};
static_assert(sizeof(EFI_IFR_ACTION) == 15);
static_assert(offsetof(EFI_IFR_ACTION, QuestionConfig) == 13);

struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_ACTION_1) == 13);

// References (goto): to a form of this form set, to a question on it, to a
// form of another form set, and to a form set of another driver's device path.
struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // The five goto records share EFI_IFR_REF_OP and are told apart by Length: 15, 17, 33, 35, and
  // 13 for the one without a target. The first four extend each other, so a field's offset is the
  // same wherever it is present.
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15);
static_assert(offsetof(EFI_IFR_REF, Question) == 2 && offsetof(EFI_IFR_REF, FormId) == 13);

struct EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};
static_assert(sizeof(EFI_IFR_REF2) == 17);
static_assert(offsetof(EFI_IFR_REF2, QuestionId) == 15);

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  // Needed because form ids are unique only within one form set; together with FormId it
  // identifies a form elsewhere.
  EFI_GUID FormSetId;
};
static_assert(sizeof(EFI_IFR_REF3) == 33);
static_assert(offsetof(EFI_IFR_REF3, FormSetId) == 17);

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  // A string id, not a path: the device path is held as text in the string package and must be
  // converted before it can be used to find a handle.
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_IFR_REF4) == 35);
static_assert(offsetof(EFI_IFR_REF4, DevicePath) == 33);

// A reference whose target is the question's value.
struct EFI_IFR_REF5 {
  EFI_IFR_OP_HEADER Header;
  // No target is stored in the opcode. It comes from the question's value, an EFI_HII_REF, so it
  // can change at run time.
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_REF5) == 13);

// Value is as wide as Type says.
struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
  // Begins at odd offset 5, which packing permits. The length is 5 plus the value's width, so a
  // UINT16 default takes 7 bytes, not sizeof.
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(sizeof(EFI_IFR_DEFAULT) == 27);
static_assert(offsetof(EFI_IFR_DEFAULT, DefaultId) == 2 && offsetof(EFI_IFR_DEFAULT, Type) == 4 &&
              offsetof(EFI_IFR_DEFAULT, Value) == 5);

// A default given by the value expression in its scope.
struct EFI_IFR_DEFAULT_2 {
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  // The last field: with Length 5 no value is stored inline. The opcode number is that of the
  // inline form, so the length has to be checked before a value is read.
  UINT8 Type;
};
static_assert(sizeof(EFI_IFR_DEFAULT_2) == 5);

// ---------------------------------------------------------------------------
// Conditions and expressions
// ---------------------------------------------------------------------------
// Scoped conditions: the first opcode of the scope is the expression, the
// rest are the statements it governs, up to the EFI_IFR_END.
struct EFI_IFR_SUPPRESS_IF {
  // With the scope bit set the opcode is the bytes 0A 82. A true expression hides the governed
  // statements; without the bit nothing would be governed and the end opcode would close an outer
  // scope.
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_SUPPRESS_IF) == 2);

struct EFI_IFR_GRAY_OUT_IF {
  // A true expression leaves the statements visible but not changeable, where suppress-if removes
  // them from view.
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_GRAY_OUT_IF) == 2);

struct EFI_IFR_DISABLE_IF {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_DISABLE_IF) == 2);

// Conditions on a question's value that stop a submit or warn the user; the
// expression follows in the scope.
struct EFI_IFR_INCONSISTENT_IF {
  EFI_IFR_OP_HEADER Header;
  // The string shown when the expression is true, that is, when the value is rejected; the
  // expression describes the bad case, not the good one. This check belongs to entering a value,
  // the no-submit one to submitting the form.
  EFI_STRING_ID Error;
};
static_assert(sizeof(EFI_IFR_INCONSISTENT_IF) == 4);

struct EFI_IFR_NO_SUBMIT_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
};
static_assert(sizeof(EFI_IFR_NO_SUBMIT_IF) == 4);

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // Just 16 bits are available for the comparison value. A test against a larger number has to be
  // built from a question reference, a constant and an equality opcode.
  UINT16 Value;
};
static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6);
static_assert(offsetof(EFI_IFR_EQ_ID_VAL, QuestionId) == 2 &&
              offsetof(EFI_IFR_EQ_ID_VAL, Value) == 4);

struct EFI_IFR_EQ_ID_ID {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  // Both operands are question ids; neither is a literal, although the record has the same size
  // and offsets as the value comparison above.
  EFI_QUESTION_ID QuestionId2;
};
static_assert(sizeof(EFI_IFR_EQ_ID_ID) == 6);
static_assert(offsetof(EFI_IFR_EQ_ID_ID, QuestionId2) == 4);

struct EFI_IFR_EQ_ID_VAL_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // Counts entries, not bytes, and has to agree with the header: Length is 6 + 2 * ListLength, so
  // three values give 12. A reader should check the two against each other before it walks the
  // list.
  UINT16 ListLength;
  UINT16 ValueList[1];
};
static_assert(sizeof(EFI_IFR_EQ_ID_VAL_LIST) == 8);
static_assert(offsetof(EFI_IFR_EQ_ID_VAL_LIST, ListLength) == 4 &&
              offsetof(EFI_IFR_EQ_ID_VAL_LIST, ValueList) == 6);

struct EFI_IFR_NOT {
  // Pops one boolean and pushes its opposite, so it follows the operand it negates. The AND and OR
  // records below pop two.
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_NOT) == 2);

struct EFI_IFR_AND {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_AND) == 2);

struct EFI_IFR_OR {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_OR) == 2);

struct EFI_IFR_TRUE {
  // A constant without operands. As the expression of a suppress-if it hides the governed
  // statements permanently, for example to keep label positions out of sight.
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_TRUE) == 2);

struct EFI_IFR_FALSE {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_FALSE) == 2);

struct EFI_IFR_END {
  // Its own scope bit is clear, so the opcode is the bytes 29 02. Each opcode that sets the bit
  // needs one of these; one too few or too many shifts the nesting of everything behind it.
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_END) == 2);

// ---------------------------------------------------------------------------
// GUID opcodes and the form-set extension records
// ---------------------------------------------------------------------------
// Data defined by the GUID's owner follows the GUID, up to the opcode's length.
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  // Compare this before interpreting further bytes. The owner's data starts at offset 18 and is
  // Length - 18 bytes long, which may be zero.
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_GUID) == 18);
static_assert(offsetof(EFI_IFR_GUID, Guid) == 2);

// The IFR extension that setup browsers commonly understand: a label marks a
// place in a form where a driver splices opcodes at run time, class and
// subclass place the form set on the front page, banner and timeout shape it.
inline constexpr EFI_GUID IFR_EXTENSION_GUID = {
    0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};

// These numbers live in ExtendOpCode at offset 18 and have a meaning only after the GUID has
// matched; they are unrelated to the opcode numbers in the header, which is EFI_IFR_GUID_OP for
// all of them.
inline constexpr UINT8 IFR_EXTENSION_OP_LABEL = 0x00;
inline constexpr UINT8 IFR_EXTENSION_OP_BANNER = 0x01;
inline constexpr UINT8 IFR_EXTENSION_OP_TIMEOUT = 0x02;
inline constexpr UINT8 IFR_EXTENSION_OP_CLASS = 0x03;
inline constexpr UINT8 IFR_EXTENSION_OP_SUBCLASS = 0x04;

struct IFR_EXTENSION_LABEL {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  // What a driver searches for to find its insertion point, so it should be unique within the
  // form. The one-byte field before it puts it at odd offset 19.
  UINT16 Number;
};
static_assert(sizeof(IFR_EXTENSION_LABEL) == 21);
static_assert(offsetof(IFR_EXTENSION_LABEL, ExtendOpCode) == 18 &&
              offsetof(IFR_EXTENSION_LABEL, Number) == 19);

struct IFR_EXTENSION_BANNER {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  // A string id, held at the odd offset 19 where the other extension records keep their own 16-bit
  // field; the byte before it tells which record applies.
  EFI_STRING_ID Title;
  UINT16 LineNumber;
  UINT8 Alignment;  // 0 left, 1 centre, 2 right
};
static_assert(sizeof(IFR_EXTENSION_BANNER) == 24);
static_assert(offsetof(IFR_EXTENSION_BANNER, Title) == 19 &&
              offsetof(IFR_EXTENSION_BANNER, LineNumber) == 21 &&
              offsetof(IFR_EXTENSION_BANNER, Alignment) == 23);

struct IFR_EXTENSION_TIMEOUT {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 TimeOut;
};
static_assert(sizeof(IFR_EXTENSION_TIMEOUT) == 21);
static_assert(offsetof(IFR_EXTENSION_TIMEOUT, TimeOut) == 19);

struct IFR_EXTENSION_CLASS {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  // The class and subclass records are the same 21 bytes apart from ExtendOpCode, so that byte
  // alone tells whether this number is a class mask or a subclass value.
  UINT16 Class;
};
static_assert(sizeof(IFR_EXTENSION_CLASS) == 21);
static_assert(offsetof(IFR_EXTENSION_CLASS, Class) == 19);

struct IFR_EXTENSION_SUBCLASS {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 SubClass;
};
static_assert(sizeof(IFR_EXTENSION_SUBCLASS) == 21);
static_assert(offsetof(IFR_EXTENSION_SUBCLASS, SubClass) == 19);

// Class values (a bit mask) and subclass values of the extension.
inline constexpr UINT16 IFR_CLASS_NON_DEVICE = 0x0000;
// Device classes are single bits and can be combined: disk and network together are 0x0005. The
// non-device class is 0, so test it by equality, not with a mask.
inline constexpr UINT16 IFR_CLASS_DISK_DEVICE = 0x0001;
inline constexpr UINT16 IFR_CLASS_VIDEO_DEVICE = 0x0002;
inline constexpr UINT16 IFR_CLASS_NETWORK_DEVICE = 0x0004;
inline constexpr UINT16 IFR_CLASS_INPUT_DEVICE = 0x0008;
inline constexpr UINT16 IFR_CLASS_ON_BOARD_DEVICE = 0x0010;
inline constexpr UINT16 IFR_CLASS_OTHER_DEVICE = 0x0020;

// Subclasses are plain numbers, to be compared for equality: 0x0003 is single use, not a general
// application combined with the front page.
inline constexpr UINT16 IFR_SUBCLASS_SETUP_APPLICATION = 0x0000;
inline constexpr UINT16 IFR_SUBCLASS_GENERAL_APPLICATION = 0x0001;
inline constexpr UINT16 IFR_SUBCLASS_FRONT_PAGE = 0x0002;
inline constexpr UINT16 IFR_SUBCLASS_SINGLE_USE = 0x0003;

#pragma pack(pop)

// The class GUID of form sets that belong in the platform's setup.
inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
