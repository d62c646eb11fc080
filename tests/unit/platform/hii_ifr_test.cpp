// The platform's IFR reader and expression evaluator: conditions as tables of opcodes and
// the values they give, references of every length, class and subclass, option
// conditions and defaults.
#include "platform/hii/ifr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/unit/platform/hii_forms.h"

namespace {

using namespace forms;
using platform::hii::EXPRESSION;

// Builds IFR opcodes as raw bytes, hands them to the platform's evaluator and form set reader, and
// checks what comes back. The first test strings single opcodes from Op into expressions, with a
// callback supplying question values, and expects true, false or no result. The second nests
// opcodes in scopes through the IFR builder, wraps them in a form set and a package, and inspects
// the parsed statements. Op writes a two-byte header whose length counts itself and leaves the
// scope bit clear, so it suits expression opcodes but not statements that enclose others.
BYTES Op(UINT8 Code, const BYTES &Body = {}) {
  BYTES Out = {Code, static_cast<UINT8>(2 + Body.size())};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

TEST(HiiIfr, ExpressionsEvaluateAsTheConditionsUseThem) {
  // Question 1 is 1, question 2 is 0, question 3 is 5, question 9 has no value.
  auto Value = [](EFI_QUESTION_ID Id) -> std::optional<UINT64> {
    switch (Id) {
      case 1:
        return 1;
      case 2:
        return 0;
      case 3:
        return 5;
      // A missing value must make the whole condition undecided, not false: comparing question 9
      // with 0 expects no result.
      default:
        return std::nullopt;
    }
  };
  const BYTES T = Op(EFI_IFR_TRUE_OP), F = Op(EFI_IFR_FALSE_OP);
  // Leaves a boolean, so a row can use it as a whole condition or feed it to NOT, AND and OR; Ref
  // and Num leave numbers, which need a comparison first.
  auto Eq = [](UINT16 Id, UINT16 V) { return Op(EFI_IFR_EQ_ID_VAL_OP, EqIdVal(Id, V)); };
  auto Ref = [](UINT16 Id) { return Op(EFI_IFR_QUESTION_REF1_OP, U16(Id)); };
  auto Num = [](UINT8 V) { return Op(EFI_IFR_UINT8_OP, U8(V)); };
  struct CASE {
    const char *Name;
    std::vector<BYTES> Ops;
    std::optional<bool> Result;
  };
  // Opcodes run in postfix order on a stack of values. In "bitwise and", 5 & 4 leaves 4, and the
  // second Num(4) with EQUAL turns that into true. A result needs exactly one boolean left at the
  // end. The list opcode holds the question, a count, then that many values: question 3, three
  // entries, 4 5 6.
  const CASE Cases[] = {
      {"true", {T}, true},
      {"false", {F}, false},
      {"question equals", {Eq(1, 1)}, true},
      {"question differs", {Eq(2, 1)}, false},
      {"question without a value", {Eq(9, 0)}, std::nullopt},
      {"not", {Eq(1, 1), Op(EFI_IFR_NOT_OP)}, false},
      {"and", {Eq(1, 1), Eq(2, 0), Op(EFI_IFR_AND_OP)}, true},
      {"and, one false", {Eq(1, 1), Eq(2, 1), Op(EFI_IFR_AND_OP)}, false},
      {"or", {Eq(1, 0), Eq(2, 0), Op(EFI_IFR_OR_OP)}, true},
      {"or, both false", {F, Eq(2, 1), Op(EFI_IFR_OR_OP)}, false},
      {"questions equal", {Op(EFI_IFR_EQ_ID_ID_OP, Cat({U16(1), U16(1)}))}, true},
      {"questions differ", {Op(EFI_IFR_EQ_ID_ID_OP, Cat({U16(1), U16(3)}))}, false},
      {"in a list",
       {Op(EFI_IFR_EQ_ID_VAL_LIST_OP, Cat({U16(3), U16(3), U16(4), U16(5), U16(6)}))},
       true},
      {"not in a list", {Op(EFI_IFR_EQ_ID_VAL_LIST_OP, Cat({U16(3), U16(1), U16(4)}))}, false},
      {"equal", {Ref(3), Num(5), Op(EFI_IFR_EQUAL_OP)}, true},
      {"greater", {Ref(3), Num(4), Op(EFI_IFR_GREATER_THAN_OP)}, true},
      {"less or equal", {Ref(3), Num(4), Op(EFI_IFR_LESS_EQUAL_OP)}, false},
      {"bitwise and",
       {Ref(3), Num(4), Op(EFI_IFR_BITWISE_AND_OP), Num(4), Op(EFI_IFR_EQUAL_OP)},
       true},
      {"a number is no condition", {Num(1)}, std::nullopt},
      {"not of a number", {Num(1), Op(EFI_IFR_NOT_OP)}, std::nullopt},
      {"an operand missing", {T, Op(EFI_IFR_AND_OP)}, std::nullopt},
      {"two values left", {T, T}, std::nullopt},
      {"booleans and numbers do not compare", {T, Num(1), Op(EFI_IFR_EQUAL_OP)}, std::nullopt},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(platform::hii::Evaluate(EXPRESSION{Case.Ops}, Value), Case.Result) << Case.Name;
  }
}

TEST(HiiIfr, ReferencesClassesOptionsAndDefaultsReadAsDeclared) {
  const EFI_GUID Other = {0x1234, 0, 0, {9}};
  IFR Body;
  // The four references differ in how many trailing fields they carry, and their length bytes tell
  // them apart: 13 for the bare question, 15 with a form, 17 with a question too, 33 with a form
  // set GUID.
  Body.Op(EFI_IFR_REF_OP, Question(1, 1, 0x40, 0, 0, 0))
      .Op(EFI_IFR_REF_OP, Cat({Question(1, 1, 0x41, 0, 0, 0), U16(2)}))
      .Op(EFI_IFR_REF_OP, Cat({Question(1, 1, 0x42, 0, 0, 0), U16(2), U16(0x10)}))
      .Op(EFI_IFR_REF_OP, Cat({Question(1, 1, 0x43, 0, 0, 0), U16(3), U16(0x11), Guid(Other)}))
      .Op(EFI_IFR_ONE_OF_OP,
          Cat({Question(9, 9, MODE, 1, MODE_AT, 0), U8(EFI_IFR_NUMERIC_SIZE_1), U8(0), U8(2),
               U8(0)}),
          true)
      .Op(EFI_IFR_ONE_OF_OPTION_OP, Cat({U16(10), U8(0), U8(EFI_IFR_TYPE_NUM_SIZE_8), U8(0)}))
      .Op(EFI_IFR_SUPPRESS_IF_OP, {}, true)
      .Op(EFI_IFR_TRUE_OP, {})
      .Op(EFI_IFR_ONE_OF_OPTION_OP, Cat({U16(11), U8(0), U8(EFI_IFR_TYPE_NUM_SIZE_8), U8(1)}))
      .End()
      .Op(EFI_IFR_DEFAULT_OP, Cat({U16(0), U8(EFI_IFR_TYPE_NUM_SIZE_8), U8(1)}))
      .End();
  IFR Set;
  Set.Op(EFI_IFR_FORM_SET_OP, Cat({Guid(SET_GUID), U16(2), U16(3), U8(0)}), true)
      .Op(EFI_IFR_GUID_OP, Cat({Guid(IFR_EXTENSION_GUID), U8(IFR_EXTENSION_OP_CLASS), U16(4)}))
      .Op(EFI_IFR_GUID_OP, Cat({Guid(IFR_EXTENSION_GUID), U8(IFR_EXTENSION_OP_SUBCLASS), U16(3)}))
      .Op(EFI_IFR_VARSTORE_OP, Cat({Guid(STORE_GUID), U16(1), U16(8), BYTES{'S', 0}}))
      .Op(EFI_IFR_FORM_OP, Cat({U16(1), U16(4)}), true)
      .Add(Body)
      .End()
      .End();
  std::vector<platform::hii::FORMSET> Sets;
  std::string Why;
  ASSERT_TRUE(platform::hii::ReadFormSets(Set.Package(), Sets, Why)) << Why;
  ASSERT_EQ(Sets.size(), 1u);
  EXPECT_EQ(Sets[0].Class, 4);
  EXPECT_EQ(Sets[0].SubClass, 3);
  const auto &S = Sets[0].Forms[0].Statements;
  // Four references and the one-of; its options, the condition around one of them and the default
  // belong to the one-of and do not count as statements.
  ASSERT_EQ(S.size(), 5u);
  struct REF {
    EFI_FORM_ID Form;
    EFI_QUESTION_ID Question;
    bool OtherSet;
  };
  const REF Refs[] = {{0, 0, false}, {2, 0, false}, {2, 0x10, false}, {3, 0x11, true}};
  for (size_t I = 0; I < 4; ++I) {
    SCOPED_TRACE(I);
    // A field that the shorter opcode lacks reads as 0, and a lacking form set as an empty
    // optional.
    EXPECT_EQ(S[I].RefFormId, Refs[I].Form);
    EXPECT_EQ(S[I].RefQuestionId, Refs[I].Question);
    EXPECT_EQ(S[I].RefFormSet.has_value(), Refs[I].OtherSet);
  }
  // Reading does not evaluate: the option under an always-true suppress-if is still listed, with
  // its condition attached for later use.
  ASSERT_EQ(S[4].Options.size(), 2u);
  EXPECT_TRUE(S[4].Options[0].Conditions.empty());
  EXPECT_EQ(S[4].Options[1].Conditions.size(), 1u);
  // Comes from the separate default opcode, as neither option has the default flag.
  EXPECT_EQ(S[4].Default, 1u);
  EXPECT_EQ(S[4].Width(), 1u);
}

}  // namespace
