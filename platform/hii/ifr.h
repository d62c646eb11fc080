// The form sets of a forms package, read from its IFR opcodes by this platform's own
// reader: form sets, their varstores and default stores, forms, statements and
// questions with their options, defaults and checks, and the suppress-if, gray-out-if and
// disable-if conditions around them, with the expressions those evaluate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/hii_ifr.h"

namespace platform::hii {

// An expression as its opcodes, in the postfix order the package holds them.
struct EXPRESSION {
  std::vector<std::vector<UINT8>> Opcodes;
};

struct CONDITION {
  UINT8 Kind = 0;  // EFI_IFR_SUPPRESS_IF_OP, EFI_IFR_GRAY_OUT_IF_OP or EFI_IFR_DISABLE_IF_OP
  EXPRESSION Expression;
};

struct VARSTORE {
  UINT8 Kind = 0;  // EFI_IFR_VARSTORE_OP, EFI_IFR_VARSTORE_EFI_OP, EFI_IFR_VARSTORE_NAME_VALUE_OP
  EFI_VARSTORE_ID Id = 0;
  EFI_GUID Guid{};
  std::u16string Name;
  UINT16 Size = 0;
  UINT32 Attributes = 0;  // variable varstores
};

struct OPTION {
  EFI_STRING_ID Text = 0;
  UINT8 Flags = 0;
  UINT8 Type = 0;
  UINT64 Value = 0;
  std::vector<size_t> Conditions;  // indexes into FORMSET::Conditions
};

// An inconsistent-if, no-submit-if or warning-if of a question: its message shows when
// the expression holds.
struct QUESTION_CHECK {
  UINT8 Kind = 0;
  EFI_STRING_ID Error = 0;
  EXPRESSION Expression;
};

struct STATEMENT {
  UINT8 Opcode = 0;
  EFI_STRING_ID Prompt = 0;
  EFI_STRING_ID Help = 0;
  bool IsQuestion = false;
  EFI_QUESTION_ID QuestionId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  UINT16 VarOffset = 0;
  UINT8 QuestionFlags = 0;
  UINT8 Flags = 0;  // the opcode's own flags (numeric size and display, checkbox defaults...)
  // Numeric and one-of: value bounds; string and password: length bounds in characters.
  UINT64 Minimum = 0, Maximum = 0, Step = 0;
  std::vector<OPTION> Options;
  EFI_STRING_ID TextTwo = 0;         // text
  EFI_STRING_ID QuestionConfig = 0;  // action
  // References: which form they lead to (REF, REF2, REF3, REF4 or REF5 by its length).
  EFI_FORM_ID RefFormId = 0;
  EFI_QUESTION_ID RefQuestionId = 0;
  std::optional<EFI_GUID> RefFormSet;
  EFI_STRING_ID RefDevicePath = 0;
  std::vector<size_t> Conditions;  // the conditions around it, outermost first
  std::vector<QUESTION_CHECK> Checks;
  std::optional<UINT64> Default;  // standard default, when one is declared

  // Bytes of the varstore the question's value takes.
  UINT32 Width() const;
  // The value type its callbacks are given.
  UINT8 ValueType() const;
};

struct FORM {
  EFI_FORM_ID Id = 0;
  EFI_STRING_ID Title = 0;
  std::vector<STATEMENT> Statements;
};

struct FORMSET {
  EFI_GUID Guid{};
  EFI_STRING_ID Title = 0, Help = 0;
  std::vector<EFI_GUID> Classes;
  std::optional<UINT16> Class, SubClass;
  std::vector<VARSTORE> Varstores;
  std::vector<std::pair<EFI_DEFAULT_ID, EFI_STRING_ID>> DefaultStores;
  std::vector<FORM> Forms;
  std::vector<CONDITION> Conditions;

  const FORM *Form(EFI_FORM_ID Id) const;
  const VARSTORE *Varstore(EFI_VARSTORE_ID Id) const;
};

// Reads every form set of a whole forms package (header included); false with the reason
// and the opcode's offset in the package when the opcodes make no sense: an opcode
// outside its place, a scope never closed or closed twice, an expression opcode the
// browser cannot evaluate, a question on a varstore the form set did not declare.
bool ReadFormSets(const std::vector<UINT8> &Package, std::vector<FORMSET> &Out, std::string &Why);

// An expression's value as the conditions use it: true, false, or none when it cannot be
// decided (a question it names has no value). Value gives a question's current number.
std::optional<bool> Evaluate(const EXPRESSION &Expression,
                             const std::function<std::optional<UINT64>(EFI_QUESTION_ID)> &Value);

}  // namespace platform::hii
