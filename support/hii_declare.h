// HII packages declared as constant data. Each form builder below yields the
// bytes of one IFR opcode (or of a condition with its expression), and
// FormSetPackage joins them, in the order given, into a forms package;
// StringPackage lays out a string package of UCS-2 strings. Both come inside a
// package array that HiiPackagesAdd takes as it is. Everything is evaluated at
// compile time; the image carries only the finished bytes.
//
//   constexpr auto Forms = Hii::FormSetPackage(
//       Hii::FormSet(kGuid, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
//         Hii::Class(IFR_CLASS_NETWORK_DEVICE), Hii::Subclass(IFR_SUBCLASS_SINGLE_USE),
//         Hii::VarStore(kGuid, 1, sizeof(NVDATA), "NVDATA"),
//         Hii::Form(1, 4),
//           Hii::Checkbox(0x100, 1, 0, 6, 6, EFI_IFR_FLAG_CALLBACK),
//         Hii::End(),
//       Hii::End());
//   constexpr auto Strings = Hii::StringPackage("en-US", u"English", u"Title", ...);
//
// Every opcode that opens a scope (form set, form, one-of, conditions, Scope())
// needs its Hii::End(); FormSetPackage refuses to compile a list whose scopes
// do not close exactly at its last End(). Question builders take, in this
// order, the question id, the varstore id, the offset in the varstore, the
// prompt and help strings and the question flags, then what is their own.
#pragma once

#include "uefi/hii_ifr.h"
#include "uefi/hii_package.h"

namespace Hii {

// The bytes of one or more opcodes, and by how much they change the scope depth.
template <UINTN N, INTN DEPTH_CHANGE = 0>
struct Opcodes {
  static_assert(N > 0);
  static constexpr UINTN Size = N;
  static constexpr INTN DepthChange = DEPTH_CHANGE;
  UINT8 Bytes[N];
};

// The bytes of an expression, which only conditions take.
template <UINTN N>
struct Expression {
  static constexpr UINTN Size = N;
  UINT8 Bytes[N];
};

// The form set opcode, which only FormSetPackage takes, as its first argument.
template <UINTN N>
struct FormSetOpcode : Opcodes<N, 1> {};

// A package array: a 32-bit length counting itself, then the packages.
template <UINTN N>
struct PackageArray {
  static constexpr UINTN Size = N;
  UINT8 Bytes[N];
};

// ---------------------------------------------------------------------------
// Byte placement (little-endian, at any offset)
// ---------------------------------------------------------------------------
namespace Detail {

constexpr void Put8(UINT8 *Bytes, UINTN Offset, UINT8 Value) {
  Bytes[Offset] = Value;
}

constexpr void Put16(UINT8 *Bytes, UINTN Offset, UINT16 Value) {
  Bytes[Offset] = UINT8(Value);
  Bytes[Offset + 1] = UINT8(Value >> 8);
}

constexpr void Put32(UINT8 *Bytes, UINTN Offset, UINT32 Value) {
  Put16(Bytes, Offset, UINT16(Value));
  Put16(Bytes, Offset + 2, UINT16(Value >> 16));
}

constexpr void Put64(UINT8 *Bytes, UINTN Offset, UINT64 Value) {
  Put32(Bytes, Offset, UINT32(Value));
  Put32(Bytes, Offset + 4, UINT32(Value >> 32));
}

// Little-endian in the byte order of the number, so a value of width W takes W bytes.
template <class T>
constexpr void PutValue(UINT8 *Bytes, UINTN Offset, T Value) {
  for (UINTN Index = 0; Index < sizeof(T); Index++) {
    Bytes[Offset + Index] = UINT8(UINT64(Value) >> (8 * Index));
  }
}

// ASCII text with its terminator.
constexpr void PutAscii(UINT8 *Bytes, UINTN Offset, const char *Text, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Offset + Index] = UINT8(Text[Index]);
  }
}

constexpr void PutGuid(UINT8 *Bytes, UINTN Offset, const EFI_GUID &Guid) {
  Put32(Bytes, Offset, Guid.Data1);
  Put16(Bytes, Offset + 4, Guid.Data2);
  Put16(Bytes, Offset + 6, Guid.Data3);
  for (UINTN Index = 0; Index < 8; Index++) {
    Bytes[Offset + 8 + Index] = Guid.Data4[Index];
  }
}

// The array's length and the package header of its one package; gives where
// the package's content starts.
constexpr UINTN PutArrayStart(UINT8 *Bytes, UINTN PackageLength, UINT8 Type) {
  Put32(Bytes, 0, UINT32(sizeof(UINT32) + PackageLength));
  Put16(Bytes, 4, UINT16(PackageLength));
  Put8(Bytes, 6, UINT8(PackageLength >> 16));
  Put8(Bytes, 7, Type);
  return sizeof(UINT32) + sizeof(EFI_HII_PACKAGE_HEADER);
}

constexpr void PutHeader(UINT8 *Bytes, UINT8 OpCode, UINTN Length, bool Scope) {
  Bytes[0] = OpCode;
  Bytes[1] = UINT8(Length | (Scope ? EFI_IFR_OP_SCOPE_BIT : 0));
}

constexpr void Copy(UINT8 *To, const UINT8 *From, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
}

// An opcode record's bytes, zeroed, with its header.
template <UINTN N, INTN DEPTH_CHANGE = 0>
constexpr Opcodes<N, DEPTH_CHANGE> Record(UINT8 OpCode) {
  static_assert(N <= EFI_IFR_OP_LENGTH_MAX, "an opcode is at most 127 bytes long");
  Opcodes<N, DEPTH_CHANGE> Op{};
  PutHeader(Op.Bytes, OpCode, N, DEPTH_CHANGE > 0);
  return Op;
}

// The question header of a question opcode, which always follows the opcode header.
constexpr void PutQuestion(UINT8 *Bytes, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                           UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                           UINT8 Flags) {
  constexpr UINTN At = sizeof(EFI_IFR_OP_HEADER);
  Put16(Bytes, At + offsetof(EFI_IFR_QUESTION_HEADER, Header.Prompt), Prompt);
  Put16(Bytes, At + offsetof(EFI_IFR_QUESTION_HEADER, Header.Help), Help);
  Put16(Bytes, At + offsetof(EFI_IFR_QUESTION_HEADER, QuestionId), QuestionId);
  Put16(Bytes, At + offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId), VarStoreId);
  Put16(Bytes, At + offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo), VarOffset);
  Put8(Bytes, At + offsetof(EFI_IFR_QUESTION_HEADER, Flags), Flags);
}

// The numeric size flag and value type of an unsigned width.
template <class T>
constexpr UINT8 SizeFlag() {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  return sizeof(T) == 1   ? EFI_IFR_NUMERIC_SIZE_1
         : sizeof(T) == 2 ? EFI_IFR_NUMERIC_SIZE_2
         : sizeof(T) == 4 ? EFI_IFR_NUMERIC_SIZE_4
                          : EFI_IFR_NUMERIC_SIZE_8;
}

template <class T>
constexpr UINT8 ValueType() {
  return EFI_IFR_TYPE_NUM_SIZE_8 + SizeFlag<T>();
}
static_assert(EFI_IFR_TYPE_NUM_SIZE_64 - EFI_IFR_TYPE_NUM_SIZE_8 ==
              EFI_IFR_NUMERIC_SIZE_8 - EFI_IFR_NUMERIC_SIZE_1);

// The form-set extension records share one shape: GUID opcode, extension code, 16-bit value.
constexpr Opcodes<sizeof(IFR_EXTENSION_LABEL)> Extension16(UINT8 ExtendOpCode, UINT16 Value) {
  static_assert(sizeof(IFR_EXTENSION_LABEL) == sizeof(IFR_EXTENSION_CLASS) &&
                sizeof(IFR_EXTENSION_LABEL) == sizeof(IFR_EXTENSION_SUBCLASS) &&
                offsetof(IFR_EXTENSION_LABEL, Number) == offsetof(IFR_EXTENSION_CLASS, Class) &&
                offsetof(IFR_EXTENSION_LABEL, Number) ==
                    offsetof(IFR_EXTENSION_SUBCLASS, SubClass));
  auto Op = Record<sizeof(IFR_EXTENSION_LABEL)>(EFI_IFR_GUID_OP);
  PutGuid(Op.Bytes, offsetof(IFR_EXTENSION_LABEL, Guid), IFR_EXTENSION_GUID);
  Put8(Op.Bytes, offsetof(IFR_EXTENSION_LABEL, ExtendOpCode), ExtendOpCode);
  Put16(Op.Bytes, offsetof(IFR_EXTENSION_LABEL, Number), Value);
  return Op;
}

}  // namespace Detail

// ---------------------------------------------------------------------------
// Form sets, varstores, forms
// ---------------------------------------------------------------------------
// A form set with one class GUID; opens the scope that the package's last End() closes.
constexpr FormSetOpcode<sizeof(EFI_IFR_FORM_SET)> FormSet(const EFI_GUID &Guid, EFI_STRING_ID Title,
                                                          EFI_STRING_ID Help,
                                                          const EFI_GUID &ClassGuid) {
  FormSetOpcode<sizeof(EFI_IFR_FORM_SET)> Op{};
  Detail::PutHeader(Op.Bytes, EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), true);
  Detail::PutGuid(Op.Bytes, offsetof(EFI_IFR_FORM_SET, Guid), Guid);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_FORM_SET, FormSetTitle), Title);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_FORM_SET, Help), Help);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_FORM_SET, Flags), 1);
  Detail::PutGuid(Op.Bytes, offsetof(EFI_IFR_FORM_SET, ClassGuid), ClassGuid);
  return Op;
}

// Form-set placement on the front page (class bits, subclass value).
constexpr auto Class(UINT16 ClassBits) {
  return Detail::Extension16(IFR_EXTENSION_OP_CLASS, ClassBits);
}

constexpr auto Subclass(UINT16 SubClass) {
  return Detail::Extension16(IFR_EXTENSION_OP_SUBCLASS, SubClass);
}

// A place in a form where the driver splices opcodes at run time (FormUpdate).
constexpr auto Label(UINT16 Number) {
  return Detail::Extension16(IFR_EXTENSION_OP_LABEL, Number);
}

constexpr auto DefaultStore(EFI_STRING_ID Name, EFI_DEFAULT_ID DefaultId) {
  auto Op = Detail::Record<sizeof(EFI_IFR_DEFAULTSTORE)>(EFI_IFR_DEFAULTSTORE_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_DEFAULTSTORE, DefaultName), Name);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_DEFAULTSTORE, DefaultId), DefaultId);
  return Op;
}

// A buffer varstore of Size bytes, reached through the driver's configuration
// access protocol under (Guid, Name).
template <UINTN NAME>
constexpr auto VarStore(const EFI_GUID &Guid, EFI_VARSTORE_ID VarStoreId, UINT16 Size,
                        const char (&Name)[NAME]) {
  auto Op = Detail::Record<offsetof(EFI_IFR_VARSTORE, Name) + NAME>(EFI_IFR_VARSTORE_OP);
  Detail::PutGuid(Op.Bytes, offsetof(EFI_IFR_VARSTORE, Guid), Guid);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_VARSTORE, VarStoreId), VarStoreId);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_VARSTORE, Size), Size);
  Detail::PutAscii(Op.Bytes, offsetof(EFI_IFR_VARSTORE, Name), Name, NAME);
  return Op;
}

// A buffer varstore that is the UEFI variable (Guid, Name) itself.
template <UINTN NAME>
constexpr auto VarStoreEfi(EFI_VARSTORE_ID VarStoreId, const EFI_GUID &Guid, UINT32 Attributes,
                           UINT16 Size, const char (&Name)[NAME]) {
  auto Op = Detail::Record<offsetof(EFI_IFR_VARSTORE_EFI, Name) + NAME>(EFI_IFR_VARSTORE_EFI_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId), VarStoreId);
  Detail::PutGuid(Op.Bytes, offsetof(EFI_IFR_VARSTORE_EFI, Guid), Guid);
  Detail::Put32(Op.Bytes, offsetof(EFI_IFR_VARSTORE_EFI, Attributes), Attributes);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_VARSTORE_EFI, Size), Size);
  Detail::PutAscii(Op.Bytes, offsetof(EFI_IFR_VARSTORE_EFI, Name), Name, NAME);
  return Op;
}

// A varstore of name/value pairs; its questions name their value by string id.
constexpr auto VarStoreNameValue(EFI_VARSTORE_ID VarStoreId, const EFI_GUID &Guid) {
  auto Op = Detail::Record<sizeof(EFI_IFR_VARSTORE_NAME_VALUE)>(EFI_IFR_VARSTORE_NAME_VALUE_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_VARSTORE_NAME_VALUE, VarStoreId), VarStoreId);
  Detail::PutGuid(Op.Bytes, offsetof(EFI_IFR_VARSTORE_NAME_VALUE, Guid), Guid);
  return Op;
}

// Opens a form; its statements follow, up to its End().
constexpr auto Form(EFI_FORM_ID FormId, EFI_STRING_ID Title) {
  auto Op = Detail::Record<sizeof(EFI_IFR_FORM), 1>(EFI_IFR_FORM_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_FORM, FormId), FormId);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_FORM, FormTitle), Title);
  return Op;
}

// Closes the scope that the nearest unclosed opcode opened.
constexpr auto End() {
  return Detail::Record<sizeof(EFI_IFR_END), -1>(EFI_IFR_END_OP);
}

// Opens a scope on an opcode that has none of its own, for the defaults or
// conditions that belong to it; an End() closes it.
template <UINTN N>
constexpr Opcodes<N, 1> Scope(const Opcodes<N, 0> &Op) {
  Opcodes<N, 1> Scoped{};
  Detail::Copy(Scoped.Bytes, Op.Bytes, N);
  Scoped.Bytes[1] |= EFI_IFR_OP_SCOPE_BIT;
  return Scoped;
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------
constexpr auto Subtitle(EFI_STRING_ID Prompt, EFI_STRING_ID Help = 0, UINT8 Flags = 0) {
  auto Op = Detail::Record<sizeof(EFI_IFR_SUBTITLE)>(EFI_IFR_SUBTITLE_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_SUBTITLE, Statement.Prompt), Prompt);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_SUBTITLE, Statement.Help), Help);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_SUBTITLE, Flags), Flags);
  return Op;
}

constexpr auto Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo = 0) {
  auto Op = Detail::Record<sizeof(EFI_IFR_TEXT)>(EFI_IFR_TEXT_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_TEXT, Statement.Prompt), Prompt);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_TEXT, Statement.Help), Help);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_TEXT, TextTwo), TextTwo);
  return Op;
}

// ---------------------------------------------------------------------------
// Questions
// ---------------------------------------------------------------------------
// A UCS-2 string of MinSize to MaxSize characters at VarOffset.
constexpr auto String(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                      EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, UINT8 MinSize,
                      UINT8 MaxSize, UINT8 StringFlags = 0) {
  auto Op = Detail::Record<sizeof(EFI_IFR_STRING)>(EFI_IFR_STRING_OP);
  Detail::PutQuestion(Op.Bytes, QuestionId, VarStoreId, VarOffset, Prompt, Help, Flags);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_STRING, MinSize), MinSize);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_STRING, MaxSize), MaxSize);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_STRING, Flags), StringFlags);
  return Op;
}

// Like a string, but the browser never shows what it holds or what is typed.
constexpr auto Password(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                        EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, UINT16 MinSize,
                        UINT16 MaxSize) {
  auto Op = Detail::Record<sizeof(EFI_IFR_PASSWORD)>(EFI_IFR_PASSWORD_OP);
  Detail::PutQuestion(Op.Bytes, QuestionId, VarStoreId, VarOffset, Prompt, Help, Flags);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_PASSWORD, MinSize), MinSize);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_PASSWORD, MaxSize), MaxSize);
  return Op;
}

namespace Detail {

// Numeric and one-of questions share their layout: question, flags, bounds.
template <UINT8 OPCODE, INTN DEPTH_CHANGE, class T>
constexpr auto Ranged(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                      EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, UINT8 Display,
                      T Minimum, T Maximum, T Step) {
  static_assert(offsetof(EFI_IFR_NUMERIC, Flags) == offsetof(EFI_IFR_ONE_OF, Flags) &&
                offsetof(EFI_IFR_NUMERIC, data) == offsetof(EFI_IFR_ONE_OF, data));
  constexpr UINTN Data = offsetof(EFI_IFR_NUMERIC, data);
  auto Op = Record<Data + 3 * sizeof(T), DEPTH_CHANGE>(OPCODE);
  PutQuestion(Op.Bytes, QuestionId, VarStoreId, VarOffset, Prompt, Help, Flags);
  Put8(Op.Bytes, offsetof(EFI_IFR_NUMERIC, Flags),
       UINT8((Display & EFI_IFR_DISPLAY) | SizeFlag<T>()));
  PutValue(Op.Bytes, Data, Minimum);
  PutValue(Op.Bytes, Data + sizeof(T), Maximum);
  PutValue(Op.Bytes, Data + 2 * sizeof(T), Step);
  return Op;
}

}  // namespace Detail

// A number as wide as T (UINT8 to UINT64) at VarOffset; Display is one of the
// EFI_IFR_DISPLAY_ values, the size flag comes from T.
template <class T>
constexpr auto Numeric(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                       EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, UINT8 Display,
                       T Minimum, T Maximum, T Step = 0) {
  return Detail::Ranged<EFI_IFR_NUMERIC_OP, 0>(QuestionId, VarStoreId, VarOffset, Prompt, Help,
                                               Flags, Display, Minimum, Maximum, Step);
}

// A one-byte boolean at VarOffset.
constexpr auto Checkbox(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                        EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags,
                        UINT8 CheckboxFlags = 0) {
  auto Op = Detail::Record<sizeof(EFI_IFR_CHECKBOX)>(EFI_IFR_CHECKBOX_OP);
  Detail::PutQuestion(Op.Bytes, QuestionId, VarStoreId, VarOffset, Prompt, Help, Flags);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_CHECKBOX, Flags), CheckboxFlags);
  return Op;
}

// A choice among the OneOfOption()s that follow, up to its End(); the value is
// as wide as T, bounds as for Numeric.
template <class T>
constexpr auto OneOf(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                     EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, UINT8 Display,
                     T Minimum, T Maximum, T Step = 0) {
  return Detail::Ranged<EFI_IFR_ONE_OF_OP, 1>(QuestionId, VarStoreId, VarOffset, Prompt, Help,
                                              Flags, Display, Minimum, Maximum, Step);
}

// One choice of a one-of: its text and value (as wide as the one-of's T);
// Flags may mark it EFI_IFR_OPTION_DEFAULT.
template <class T>
constexpr auto OneOfOption(EFI_STRING_ID Option, T Value, UINT8 Flags = 0) {
  constexpr UINTN At = offsetof(EFI_IFR_ONE_OF_OPTION, Value);
  auto Op = Detail::Record<At + sizeof(T)>(EFI_IFR_ONE_OF_OPTION_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_ONE_OF_OPTION, Option), Option);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_ONE_OF_OPTION, Flags), Flags);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_ONE_OF_OPTION, Type), Detail::ValueType<T>());
  Detail::PutValue(Op.Bytes, At, Value);
  return Op;
}

// A default value (as wide as T) for the question whose Scope() it is in.
template <class T>
constexpr auto Default(EFI_DEFAULT_ID DefaultId, T Value) {
  constexpr UINTN At = offsetof(EFI_IFR_DEFAULT, Value);
  auto Op = Detail::Record<At + sizeof(T)>(EFI_IFR_DEFAULT_OP);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_DEFAULT, DefaultId), DefaultId);
  Detail::Put8(Op.Bytes, offsetof(EFI_IFR_DEFAULT, Type), Detail::ValueType<T>());
  Detail::PutValue(Op.Bytes, At, Value);
  return Op;
}

// A button without varstore; selecting it calls the driver's Callback.
constexpr auto Action(EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                      UINT8 Flags, EFI_STRING_ID QuestionConfig = 0) {
  auto Op = Detail::Record<sizeof(EFI_IFR_ACTION)>(EFI_IFR_ACTION_OP);
  Detail::PutQuestion(Op.Bytes, QuestionId, 0, 0, Prompt, Help, Flags);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_ACTION, QuestionConfig), QuestionConfig);
  return Op;
}

// A reference (goto) to another form of this form set.
constexpr auto Goto(EFI_FORM_ID FormId, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt,
                    EFI_STRING_ID Help, UINT8 Flags) {
  auto Op = Detail::Record<sizeof(EFI_IFR_REF)>(EFI_IFR_REF_OP);
  Detail::PutQuestion(Op.Bytes, QuestionId, 0, 0, Prompt, Help, Flags);
  Detail::Put16(Op.Bytes, offsetof(EFI_IFR_REF, FormId), FormId);
  return Op;
}

// ---------------------------------------------------------------------------
// Conditions and their expressions (postfix: operands before their operator)
// ---------------------------------------------------------------------------
namespace Detail {

// The two comparisons share their layout: two 16-bit operands after the header.
constexpr Expression<sizeof(EFI_IFR_EQ_ID_VAL)> Compare(UINT8 OpCode, UINT16 First, UINT16 Second) {
  static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == sizeof(EFI_IFR_EQ_ID_ID) &&
                offsetof(EFI_IFR_EQ_ID_VAL, QuestionId) ==
                    offsetof(EFI_IFR_EQ_ID_ID, QuestionId1) &&
                offsetof(EFI_IFR_EQ_ID_VAL, Value) == offsetof(EFI_IFR_EQ_ID_ID, QuestionId2));
  Expression<sizeof(EFI_IFR_EQ_ID_VAL)> Expr{};
  PutHeader(Expr.Bytes, OpCode, sizeof(EFI_IFR_EQ_ID_VAL), false);
  Put16(Expr.Bytes, offsetof(EFI_IFR_EQ_ID_VAL, QuestionId), First);
  Put16(Expr.Bytes, offsetof(EFI_IFR_EQ_ID_VAL, Value), Second);
  return Expr;
}

}  // namespace Detail

// True while the question's value equals Value.
constexpr auto QuestionEquals(EFI_QUESTION_ID QuestionId, UINT16 Value) {
  return Detail::Compare(EFI_IFR_EQ_ID_VAL_OP, QuestionId, Value);
}

// True while the two questions hold the same value.
constexpr auto QuestionsEqual(EFI_QUESTION_ID First, EFI_QUESTION_ID Second) {
  return Detail::Compare(EFI_IFR_EQ_ID_ID_OP, First, Second);
}

namespace Detail {

constexpr Expression<2> Constant(UINT8 OpCode) {
  Expression<2> Expr{};
  PutHeader(Expr.Bytes, OpCode, 2, false);
  return Expr;
}

// Operands in order, then the operator's two-byte opcode.
template <UINTN... N>
constexpr Expression<(N + ... + 2)> Apply(UINT8 OpCode, const Expression<N> &...Operands) {
  Expression<(N + ... + 2)> Expr{};
  UINTN At = 0;
  ((Copy(Expr.Bytes + At, Operands.Bytes, N), At += N), ...);
  PutHeader(Expr.Bytes + At, OpCode, 2, false);
  return Expr;
}

// A condition opcode, its expression, then the statements it governs up to its End().
template <UINTN N>
constexpr Opcodes<2 + N, 1> Condition(UINT8 OpCode, const Expression<N> &Expr) {
  Opcodes<2 + N, 1> Op{};
  PutHeader(Op.Bytes, OpCode, 2, true);
  Copy(Op.Bytes + 2, Expr.Bytes, N);
  return Op;
}

}  // namespace Detail

static_assert(sizeof(EFI_IFR_TRUE) == 2 && sizeof(EFI_IFR_FALSE) == 2 && sizeof(EFI_IFR_NOT) == 2 &&
              sizeof(EFI_IFR_AND) == 2 && sizeof(EFI_IFR_OR) == 2 &&
              sizeof(EFI_IFR_SUPPRESS_IF) == 2 && sizeof(EFI_IFR_GRAY_OUT_IF) == 2 &&
              sizeof(EFI_IFR_DISABLE_IF) == 2);

constexpr auto True() {
  return Detail::Constant(EFI_IFR_TRUE_OP);
}

constexpr auto False() {
  return Detail::Constant(EFI_IFR_FALSE_OP);
}

template <UINTN N>
constexpr auto Not(const Expression<N> &Operand) {
  return Detail::Apply(EFI_IFR_NOT_OP, Operand);
}

template <UINTN A, UINTN B>
constexpr auto And(const Expression<A> &First, const Expression<B> &Second) {
  return Detail::Apply(EFI_IFR_AND_OP, First, Second);
}

template <UINTN A, UINTN B>
constexpr auto Or(const Expression<A> &First, const Expression<B> &Second) {
  return Detail::Apply(EFI_IFR_OR_OP, First, Second);
}

// Hides the statements up to its End() while the expression holds.
template <UINTN N>
constexpr auto SuppressIf(const Expression<N> &Expr) {
  return Detail::Condition(EFI_IFR_SUPPRESS_IF_OP, Expr);
}

// Shows the statements up to its End() but lets nobody change them while the expression holds.
template <UINTN N>
constexpr auto GrayOutIf(const Expression<N> &Expr) {
  return Detail::Condition(EFI_IFR_GRAY_OUT_IF_OP, Expr);
}

// Takes the statements up to its End() out of the form while the expression holds.
template <UINTN N>
constexpr auto DisableIf(const Expression<N> &Expr) {
  return Detail::Condition(EFI_IFR_DISABLE_IF_OP, Expr);
}

// ---------------------------------------------------------------------------
// The package
// ---------------------------------------------------------------------------
namespace Detail {

// True when every scope is still open until the last opcode closes the form set's.
template <INTN... CHANGES>
constexpr bool ScopesClose() {
  constexpr INTN Changes[] = {CHANGES..., 0};
  INTN Depth = 1;  // the form set's own
  for (UINTN Index = 0; Index < sizeof...(CHANGES); Index++) {
    Depth += Changes[Index];
    if (Depth <= 0) {
      return Depth == 0 && Index + 1 == sizeof...(CHANGES);
    }
  }
  return false;
}

}  // namespace Detail

template <UINTN SET, class... OPCODES>
constexpr auto FormSetPackage(const FormSetOpcode<SET> &Set, const OPCODES &...Rest) {
  static_assert(Detail::ScopesClose<OPCODES::DepthChange...>(),
                "every Form, OneOf, condition and Scope needs its End(), and the last End() "
                "closes the form set");
  constexpr UINTN PackageLength =
      sizeof(EFI_HII_FORM_PACKAGE_HDR) + SET + (0 + ... + OPCODES::Size);
  static_assert(PackageLength <= EFI_HII_PACKAGE_LENGTH_MAX);
  PackageArray<sizeof(UINT32) + PackageLength> Array{};
  UINTN At = Detail::PutArrayStart(Array.Bytes, PackageLength, EFI_HII_PACKAGE_FORMS);
  Detail::Copy(Array.Bytes + At, Set.Bytes, SET);
  At += SET;
  ((Detail::Copy(Array.Bytes + At, Rest.Bytes, OPCODES::Size), At += OPCODES::Size), ...);
  return Array;
}

// ---------------------------------------------------------------------------
// String packages
// ---------------------------------------------------------------------------
// One package of the RFC 4646 Language holding the texts as string ids 1, 2,
// ... in order, one UCS-2 block each, then the end block. The first text names
// the language (the package's language-name string is id 1).
template <UINTN LANGUAGE, UINTN... TEXTS>
constexpr auto StringPackage(const char (&Language)[LANGUAGE], const CHAR16 (&...Texts)[TEXTS]) {
  constexpr UINTN HeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + LANGUAGE;
  constexpr UINTN TextAt = offsetof(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText);
  constexpr UINTN PackageLength =
      HeaderSize + (0 + ... + (TextAt + sizeof(CHAR16) * TEXTS)) + sizeof(EFI_HII_SIBT_END_BLOCK);
  static_assert(PackageLength <= EFI_HII_PACKAGE_LENGTH_MAX);
  PackageArray<sizeof(UINT32) + PackageLength> Array{};
  UINT8 *Package = Array.Bytes + sizeof(UINT32);
  Detail::PutArrayStart(Array.Bytes, PackageLength, EFI_HII_PACKAGE_STRINGS);
  Detail::Put32(Package, offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), HeaderSize);
  Detail::Put32(Package, offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), HeaderSize);
  Detail::Put16(Package, offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), 1);
  Detail::PutAscii(Package, offsetof(EFI_HII_STRING_PACKAGE_HDR, Language), Language, LANGUAGE);
  UINTN At = sizeof(UINT32) + HeaderSize;
  auto PutText = [&](const CHAR16 *Text, UINTN Units) {
    Detail::Put8(Array.Bytes, At, EFI_HII_SIBT_STRING_UCS2);
    for (UINTN Index = 0; Index < Units; Index++) {
      Detail::Put16(Array.Bytes, At + TextAt + sizeof(CHAR16) * Index, Text[Index]);
    }
    At += TextAt + sizeof(CHAR16) * Units;
  };
  (PutText(Texts, TEXTS), ...);
  Detail::Put8(Array.Bytes, At, EFI_HII_SIBT_END);
  return Array;
}

}  // namespace Hii
