// Reading form sets from IFR opcodes, and evaluating the expressions of their conditions.
#include "platform/hii/ifr.h"

#include <cstdio>
#include <cstring>

#include "platform/hii/ifr_walk.h"
#include "platform/names.h"

namespace platform::hii {

namespace {

// The opcodes that stand inside an expression.
bool IsExpression(UINT8 Op) {
  // Written as ranges over the opcode numbers, so the opcodes that close or hold expressions must
  // fall outside them. Read and write lie inside the match-to-span range and are taken out by
  // name. Step relies on a false answer here to know that the expression being collected has
  // ended.
  return (Op >= EFI_IFR_EQ_ID_VAL_OP && Op <= EFI_IFR_NOT_OP) ||
         (Op >= EFI_IFR_TO_LOWER_OP && Op <= EFI_IFR_MAP_OP) || Op == EFI_IFR_VERSION_OP ||
         (Op >= EFI_IFR_MATCH_OP && Op <= EFI_IFR_SPAN_OP && Op != EFI_IFR_READ_OP &&
          Op != EFI_IFR_WRITE_OP) ||
         Op == EFI_IFR_CATENATE_OP || Op == EFI_IFR_SECURITY_OP || Op == EFI_IFR_MATCH2_OP;
}

// The expression opcodes Evaluate understands: the least length of each, and how many
// values it takes from the stack.
struct EVALUATED_OPCODE {
  UINT8 Code;
  // Counted in bytes from the start of the opcode, its two-byte header included: a 16-bit constant
  // is 2 + 2 = 4.
  UINT8 Least;
  UINT8 Operands;
};
// Step rejects an expression opcode that is missing here, and Evaluate pops operands by this
// table, so a new entry also needs its own case in Evaluate's switch. For the value list, 6 covers
// the fixed part alone; Step checks the list behind it.
constexpr EVALUATED_OPCODE EVALUATED[] = {
    {EFI_IFR_TRUE_OP, 2, 0},          {EFI_IFR_FALSE_OP, 2, 0},
    {EFI_IFR_ZERO_OP, 2, 0},          {EFI_IFR_ONE_OP, 2, 0},
    {EFI_IFR_ONES_OP, 2, 0},          {EFI_IFR_UNDEFINED_OP, 2, 0},
    {EFI_IFR_UINT8_OP, 3, 0},         {EFI_IFR_UINT16_OP, 4, 0},
    {EFI_IFR_UINT32_OP, 6, 0},        {EFI_IFR_UINT64_OP, 10, 0},
    {EFI_IFR_QUESTION_REF1_OP, 4, 0}, {EFI_IFR_EQ_ID_VAL_OP, 6, 0},
    {EFI_IFR_EQ_ID_ID_OP, 6, 0},      {EFI_IFR_EQ_ID_VAL_LIST_OP, 6, 0},
    {EFI_IFR_NOT_OP, 2, 1},           {EFI_IFR_BITWISE_NOT_OP, 2, 1},
    {EFI_IFR_AND_OP, 2, 2},           {EFI_IFR_OR_OP, 2, 2},
    {EFI_IFR_EQUAL_OP, 2, 2},         {EFI_IFR_NOT_EQUAL_OP, 2, 2},
    {EFI_IFR_GREATER_THAN_OP, 2, 2},  {EFI_IFR_GREATER_EQUAL_OP, 2, 2},
    {EFI_IFR_LESS_THAN_OP, 2, 2},     {EFI_IFR_LESS_EQUAL_OP, 2, 2},
    {EFI_IFR_BITWISE_AND_OP, 2, 2},   {EFI_IFR_BITWISE_OR_OP, 2, 2},
    {EFI_IFR_ADD_OP, 2, 2},           {EFI_IFR_SUBTRACT_OP, 2, 2},
};

// A null result makes Step refuse the opcode while reading; Evaluate takes it as an opcode without
// operands and then gives up in its default case.
const EVALUATED_OPCODE *Evaluated(UINT8 Code) {
  for (const EVALUATED_OPCODE &E : EVALUATED) {
    if (E.Code == Code) {
      return &E;
    }
  }
  return nullptr;
}

// Builds the number byte by byte, lowest first, so P needs no alignment: the bytes 34 12 with
// Width 2 give 0x1234. Width 0 gives 0, and Width must not exceed 8, or the shift would leave the
// 64 bits.
UINT64 Little(const UINT8 *P, size_t Width) {
  UINT64 Value = 0;
  for (size_t I = 0; I < Width; ++I) {
    Value |= static_cast<UINT64>(P[I]) << (8 * I);
  }
  return Value;
}

// Width 0 marks a type whose value is not kept as a number. An option of such a type gets the
// value 0, and a default opcode of such a type leaves the question's default alone.
size_t TypeWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_STRING:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}

std::string Hex(unsigned Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Text;
}

// Reads the package in one pass. Stack_ mirrors the open scopes: each scoped opcode that is
// accepted pushes one frame and each end opcode pops one, so every handler has to push something
// for a scope, if just a Skip frame. Frames name their objects by index because the vectors
// holding them may move as they grow.
class READER {
 public:
  READER(const std::vector<UINT8> &Package, std::vector<FORMSET> &Out, std::string &Why)
      : Package_(Package), Out_(Out), Why_(Why) {}

  // Why_ has to be empty on entry, since a text in it counts as failure here. After a failure Out_
  // keeps whatever was read up to that point.
  bool Run() {
    Out_.clear();
    bool Walked = ForEachOpcode(Package_, [&](const UINT8 *Op, size_t Length) {
      // Counted from the start of the package, its header included, as Fail reports it.
      At_ = static_cast<size_t>(Op - Package_.data());
      return Step(Op, Length);
    });
    // A malformed opcode does not reach Step, so the offset in this message is that of the last
    // opcode visited, or 0 when there was none.
    if (!Walked) {
      return Fail("an opcode runs past the package");
    }
    // The walk also returns true when Step stopped it, so the reason text tells an early stop from
    // a full pass.
    if (!Why_.empty()) {
      return false;
    }
    // A package may end right behind a condition opcode, with no further opcode to make Step run
    // this check.
    if (!EndExpression()) {
      return false;
    }
    return Stack_.empty() || Fail("a scope is never closed");
  }

 private:
  // Condition frames are transparent: Owner() looks through them to what they surround. A Skip
  // frame covers a scope whose contents are not kept, and a Check frame the scope of a question's
  // check.
  enum class KIND { FormSet, Form, Condition, Question, Check, Skip };
  struct FRAME {
    KIND Kind;
    size_t Index;  // form set, form, condition, statement or check
  };

  // Keeps the first reason and ignores later ones. The result is false on every path, so a caller
  // can fail and return in one statement.
  bool Fail(std::string Text) {
    if (Why_.empty()) {
      Why_ = Text + " (opcode at offset " + std::to_string(At_) + ")";
    }
    return false;
  }

  // The form set being read is the last one, because a new one is accepted just when no scope is
  // open. Out_ must not be empty.
  FORMSET &Set() { return Out_.back(); }
  // Requires an open Form frame, as the result of Owner is used without a null test. The reference
  // holds until another form is added.
  FORM &Form() { return Set().Forms[Owner(KIND::Form)->Index]; }
  // Requires an open Question frame inside a Form frame; Step calls InQuestion under that
  // condition.
  STATEMENT &Question() { return Form().Statements[Owner(KIND::Question)->Index]; }

  // The innermost frame that is not a condition: what an opcode belongs to.
  const FRAME *Owner() const {
    // With form set, form and condition open, this gives the form, so a statement within a
    // suppress-if is read like one directly in the form. The pointer goes stale at the next push
    // or pop.
    for (auto It = Stack_.rbegin(); It != Stack_.rend(); ++It) {
      if (It->Kind != KIND::Condition) {
        return &*It;
      }
    }
    return nullptr;
  }
  const FRAME *Owner(KIND Kind) const {
    for (auto It = Stack_.rbegin(); It != Stack_.rend(); ++It) {
      if (It->Kind == Kind) {
        return &*It;
      }
    }
    return nullptr;
  }
  // The conditions open inside the innermost frame of Kind (all of them for none).
  std::vector<size_t> Conditions(std::optional<KIND> Inside) const {
    // With the stack form set, condition 0, form, condition 1, question, condition 2, asking for
    // Question sets From to 5 and gives {2}, while asking for none gives {0, 1, 2}. The order is
    // outermost first. If no frame of the kind is open, From stays 0 and all conditions count.
    size_t From = 0;
    for (size_t I = Stack_.size(); Inside && I-- > 0;) {
      if (Stack_[I].Kind == *Inside) {
        From = I + 1;
        break;
      }
    }
    std::vector<size_t> Open;
    for (size_t I = From; I < Stack_.size(); ++I) {
      if (Stack_[I].Kind == KIND::Condition) {
        Open.push_back(Stack_[I].Index);
      }
    }
    return Open;
  }

  // Runs at the first opcode that is not part of the expression, and once more after the walk.
  // With nothing being collected it simply succeeds.
  bool EndExpression() {
    if (Collect_ != nullptr && Collect_->Opcodes.empty()) {
      return Fail("a condition without an expression");
    }
    Collect_ = nullptr;
    return true;
  }

  // The order of the tests matters: a pending expression takes its opcodes first, then end opcodes
  // close scopes, then skipped scopes swallow their contents, then conditions are taken wherever
  // they stand, and the rest goes to the handler of the innermost owner.
  bool Step(const UINT8 *Op, size_t Length) {
    UINT8 Code = Op[0];
    bool Scope = (Op[1] & EFI_IFR_OP_SCOPE_BIT) != 0;
    if (Collect_ != nullptr && IsExpression(Code)) {
      const EVALUATED_OPCODE *Known = Evaluated(Code);
      size_t Least = Known == nullptr ? 0 : Known->Least;
      // The collected opcodes form a flat list without end opcodes, so an expression opcode that
      // opens a scope of its own has no place in it.
      if (Known == nullptr || Scope) {
        return Fail("expression opcode " + Hex(Code) + " is not evaluated by this browser");
      }
      // The minimum is tested first so that the count at offset 4 can be read. A list of 3 values
      // needs 6 + 2 * 3 = 12 bytes. Evaluate reads the operands without testing lengths again and
      // depends on this.
      if (Length < Least ||
          (Code == EFI_IFR_EQ_ID_VAL_LIST_OP && Length < 6 + 2 * Little(Op + 4, 2))) {
        return Fail("expression opcode " + Hex(Code) + " is too short");
      }
      // The bytes are copied, so the expression does not depend on the package staying alive.
      Collect_->Opcodes.emplace_back(Op, Op + Length);
      return true;
    }
    if (!EndExpression()) {
      return false;
    }
    // An end opcode does not say what it closes; it closes the innermost scope, whatever its kind.
    if (Code == EFI_IFR_END_OP) {
      if (Stack_.empty()) {
        return Fail("an end opcode with no scope open");
      }
      Stack_.pop_back();
      return true;
    }
    const FRAME *Of = Owner();
    // Scopes inside a skipped scope are pushed too, so that their end opcodes do not close the
    // outer one. This stands before the condition test, which keeps conditions in skipped parts
    // out of the form set's list.
    if (Of != nullptr && Of->Kind == KIND::Skip) {
      return !Scope || Push(KIND::Skip, 0);
    }
    if (Code == EFI_IFR_SUPPRESS_IF_OP || Code == EFI_IFR_GRAY_OUT_IF_OP ||
        Code == EFI_IFR_DISABLE_IF_OP) {
      if (Out_.empty() || Stack_.empty() || !Scope) {
        return Fail("a condition outside a form set, or without a scope");
      }
      Set().Conditions.push_back({Code, {}});
      // A pointer into a vector that may grow, which holds because Step clears Collect_ through
      // EndExpression before it can add another condition.
      Collect_ = &Set().Conditions.back().Expression;
      return Push(KIND::Condition, Set().Conditions.size() - 1);
    }
    // With no scope open the one opcode accepted is a form set, so several form sets may follow
    // one another but a condition cannot enclose one.
    if (Of == nullptr) {
      return Code == EFI_IFR_FORM_SET_OP ? FormSet(Op, Length, Scope)
                                         : Fail("opcode " + Hex(Code) + " outside a form set");
    }
    switch (Of->Kind) {
      case KIND::FormSet:
        return InFormSet(Op, Length, Scope);
      case KIND::Form:
        return InForm(Op, Length, Scope);
      case KIND::Question:
        return InQuestion(Op, Length, Scope);
      // Reached inside a check once its expression has ended: further opcodes are passed over,
      // with their scopes still counted.
      default:
        return !Scope || Push(KIND::Skip, 0);
    }
  }

  // Returns true so that "!Scope || Push(...)" succeeds either way and pushes just for an opcode
  // that opens a scope.
  bool Push(KIND Kind, size_t Index) {
    Stack_.push_back({Kind, Index});
    return true;
  }

  bool FormSet(const UINT8 *Op, size_t Length, bool Scope) {
    if (Length < offsetof(EFI_IFR_FORM_SET, ClassGuid) || !Scope) {
      return Fail("a form set opcode too short or without a scope");
    }
    // The namespace is spelled out because the variable being declared already hides the Record
    // template within its own initializer.
    auto Record = hii::Record<EFI_IFR_FORM_SET>(Op, Length);
    FORMSET Set;
    Set.Guid = Record.Guid;
    Set.Title = Record.FormSetTitle;
    Set.Help = Record.Help;
    size_t Count = Record.Flags & EFI_IFR_FORM_SET_CLASS_GUID_COUNT;
    // The class GUIDs follow the fixed part and their count comes from the flags. With a count of
    // 2, 2 * 16 = 32 more bytes must lie inside the opcode.
    if (Length < offsetof(EFI_IFR_FORM_SET, ClassGuid) + Count * sizeof(EFI_GUID)) {
      return Fail("a form set opcode shorter than its class GUIDs");
    }
    for (size_t I = 0; I < Count; ++I) {
      EFI_GUID Class;
      // Copied bytewise, since a GUID inside the package may lie at any alignment.
      std::memcpy(&Class, Op + offsetof(EFI_IFR_FORM_SET, ClassGuid) + I * sizeof(EFI_GUID),
                  sizeof(Class));
      Set.Classes.push_back(Class);
    }
    Out_.push_back(std::move(Set));
    return Push(KIND::FormSet, Out_.size() - 1);
  }

  // An ASCII name that must end inside the opcode.
  bool Name(const UINT8 *Op, size_t Length, size_t From, std::u16string &Out) {
    // Each byte is widened to one CHAR16. The search stops at Length, so a missing terminator
    // fails instead of reading on into the next opcode.
    Out.clear();
    for (size_t I = From; I < Length; ++I) {
      if (Op[I] == 0) {
        return true;
      }
      Out += static_cast<CHAR16>(Op[I]);
    }
    return Fail("a varstore name without its terminator");
  }

  bool InFormSet(const UINT8 *Op, size_t Length, bool Scope) {
    VARSTORE Store;
    switch (Op[0]) {
      case EFI_IFR_VARSTORE_OP: {
        // The extra byte is the least a name can take, its terminator.
        if (Length < offsetof(EFI_IFR_VARSTORE, Name) + 1) {
          return Fail("a varstore opcode too short");
        }
        auto R = Record<EFI_IFR_VARSTORE>(Op, Length);
        Store = {Op[0], R.VarStoreId, R.Guid, {}, R.Size, 0};
        if (!Name(Op, Length, offsetof(EFI_IFR_VARSTORE, Name), Store.Name)) {
          return false;
        }
        return AddStore(std::move(Store), Scope);
      }
      case EFI_IFR_VARSTORE_EFI_OP: {
        // Size and name may be absent: Record fills the missing bytes with 0, and the store is
        // kept with size 0 and an empty name. CheckStorage then refuses a question that takes any
        // bytes of it.
        if (Length < offsetof(EFI_IFR_VARSTORE_EFI, Size)) {
          return Fail("a variable varstore opcode too short");
        }
        auto R = Record<EFI_IFR_VARSTORE_EFI>(Op, Length);
        Store = {Op[0], R.VarStoreId, R.Guid, {}, R.Size, R.Attributes};
        if (Length > offsetof(EFI_IFR_VARSTORE_EFI, Name) &&
            !Name(Op, Length, offsetof(EFI_IFR_VARSTORE_EFI, Name), Store.Name)) {
          return false;
        }
        return AddStore(std::move(Store), Scope);
      }
      case EFI_IFR_VARSTORE_NAME_VALUE_OP: {
        if (Length < sizeof(EFI_IFR_VARSTORE_NAME_VALUE)) {
          return Fail("a name/value varstore opcode too short");
        }
        auto R = Record<EFI_IFR_VARSTORE_NAME_VALUE>(Op, Length);
        // Such a store has no byte layout, so its size stays 0 and CheckStorage exempts it from
        // the bounds test.
        return AddStore({Op[0], R.VarStoreId, R.Guid, {}, 0, 0}, Scope);
      }
      case EFI_IFR_DEFAULTSTORE_OP: {
        // There is no length test because a record cut short reads as 0 in its missing fields, so
        // an opcode without a name ends in the failure below.
        auto R = Record<EFI_IFR_DEFAULTSTORE>(Op, Length);
        // String 0 is no string: a browser that lists the default stores has nothing to show.
        if (R.DefaultName == 0) {
          return Fail("default store " + std::to_string(R.DefaultId) + " has no name (string 0)");
        }
        // The braces make copies, because emplace_back takes references and the fields of a packed
        // record cannot be bound to one.
        Set().DefaultStores.emplace_back(EFI_DEFAULT_ID{R.DefaultId}, EFI_STRING_ID{R.DefaultName});
        return !Scope || Push(KIND::Skip, 0);
      }
      case EFI_IFR_GUID_OP: {
        auto R = Record<IFR_EXTENSION_CLASS>(Op, Length);
        EFI_GUID Vendor = R.Guid;  // the record is packed: no reference into it
        // GUID opcodes of other vendors are passed over without an error. Both extension opcodes
        // are read through the same record, so the subclass too comes from its Class field.
        if (Length >= sizeof(IFR_EXTENSION_CLASS) && SameGuid(Vendor, IFR_EXTENSION_GUID)) {
          if (R.ExtendOpCode == IFR_EXTENSION_OP_CLASS) {
            Set().Class = UINT16{R.Class};
          } else if (R.ExtendOpCode == IFR_EXTENSION_OP_SUBCLASS) {
            Set().SubClass = UINT16{R.Class};
          }
        }
        return !Scope || Push(KIND::Skip, 0);
      }
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP: {
        // A form opcode takes 6 bytes: header, id and title. A form map may stop after the id,
        // hence 6 - 2 = 4.
        if (Length < sizeof(EFI_IFR_FORM) - (Op[0] == EFI_IFR_FORM_MAP_OP ? 2 : 0) || !Scope) {
          return Fail("a form opcode too short or without a scope");
        }
        FORM Form;
        Form.Id = static_cast<EFI_FORM_ID>(Little(Op + 2, 2));
        // In a form map the bytes at offset 4 are the title of its first method; a map without
        // methods gets title 0.
        Form.Title = Op[0] == EFI_IFR_FORM_OP ? static_cast<EFI_STRING_ID>(Little(Op + 4, 2))
                     : Length >= 6            ? static_cast<EFI_STRING_ID>(Little(Op + 4, 2))
                                              : 0;
        if (Set().Form(Form.Id) != nullptr) {
          return Fail("form " + std::to_string(Form.Id) + " declared twice");
        }
        Set().Forms.push_back(std::move(Form));
        return Push(KIND::Form, Set().Forms.size() - 1);
      }
      default:
        return !Scope || Push(KIND::Skip, 0);
    }
  }

  // Id 0 is refused because a question uses it to say that it has no varstore. Duplicates are
  // refused because Varstore returns the first match, which would hide the second store.
  bool AddStore(VARSTORE Store, bool Scope) {
    if (Store.Id == 0 || Set().Varstore(Store.Id) != nullptr) {
      return Fail("varstore id " + std::to_string(Store.Id) + " is 0 or declared twice");
    }
    Set().Varstores.push_back(std::move(Store));
    return !Scope || Push(KIND::Skip, 0);
  }

  bool InForm(const UINT8 *Op, size_t Length, bool Scope) {
    STATEMENT S;
    S.Opcode = Op[0];
    // Includes conditions that surround the whole form, as well as those inside it.
    S.Conditions = Conditions(std::nullopt);
    // Prompt and help follow the two-byte opcode header. Least must be 2 or more, or Length - 2
    // could wrap around.
    auto StatementHeader = [&](size_t Least) {
      if (Length < Least) {
        return Fail("statement opcode " + Hex(Op[0]) + " too short");
      }
      auto H = Record<EFI_IFR_STATEMENT_HEADER>(Op + 2, Length - 2);
      S.Prompt = H.Prompt;
      S.Help = H.Help;
      return true;
    };
    // The question header takes 11 bytes, so at least 2 + 11 = 13 are required even when the
    // caller passes 0. That is why the opcode's own fields begin at offset 13 in the cases below.
    auto QuestionHeader = [&](size_t Least) {
      if (!StatementHeader(std::max(Least, 2 + sizeof(EFI_IFR_QUESTION_HEADER)))) {
        return false;
      }
      auto Q = Record<EFI_IFR_QUESTION_HEADER>(Op + 2, Length - 2);
      S.IsQuestion = true;
      S.QuestionId = Q.QuestionId;
      S.VarStoreId = Q.VarStoreId;
      S.VarOffset = Q.VarStoreInfo.VarOffset;
      S.QuestionFlags = Q.Flags;
      return true;
    };
    switch (Op[0]) {
      case EFI_IFR_SUBTITLE_OP:
        if (!StatementHeader(sizeof(EFI_IFR_SUBTITLE))) {
          return false;
        }
        S.Flags = Op[6];
        break;
      case EFI_IFR_TEXT_OP:
        if (!StatementHeader(sizeof(EFI_IFR_TEXT))) {
          return false;
        }
        S.TextTwo = static_cast<EFI_STRING_ID>(Little(Op + 6, 2));
        break;
      case EFI_IFR_CHECKBOX_OP:
        if (!QuestionHeader(sizeof(EFI_IFR_CHECKBOX))) {
          return false;
        }
        S.Flags = Op[13];
        S.Minimum = 0;
        S.Maximum = 1;
        // Without the flag Default stays empty, which is different from a default of 0.
        if (S.Flags & EFI_IFR_CHECKBOX_DEFAULT) {
          S.Default = 1;
        }
        break;
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_ONE_OF_OP: {
        if (!QuestionHeader(14)) {
          return false;
        }
        S.Flags = Op[13];
        // The size bits are a power of two: 2 means 4 bytes each for minimum, maximum and step, so
        // the opcode needs 14 + 3 * 4 = 26 bytes. Bytes beyond that are ignored.
        size_t Width = size_t{1} << (S.Flags & EFI_IFR_NUMERIC_SIZE);
        if (Length < 14 + 3 * Width) {
          return Fail("question " + Hex(S.QuestionId) + " is shorter than its bounds");
        }
        S.Minimum = Little(Op + 14, Width);
        S.Maximum = Little(Op + 14 + Width, Width);
        S.Step = Little(Op + 14 + 2 * Width, Width);
        break;
      }
      case EFI_IFR_STRING_OP:
        if (!QuestionHeader(sizeof(EFI_IFR_STRING))) {
          return false;
        }
        S.Minimum = Op[13];
        S.Maximum = Op[14];
        S.Flags = Op[15];
        break;
      case EFI_IFR_PASSWORD_OP:
        if (!QuestionHeader(sizeof(EFI_IFR_PASSWORD))) {
          return false;
        }
        S.Minimum = Little(Op + 13, 2);
        S.Maximum = Little(Op + 15, 2);
        break;
      case EFI_IFR_ACTION_OP:
        if (!QuestionHeader(sizeof(EFI_IFR_ACTION_1))) {
          return false;
        }
        // The short form of the action ends after the question header and has no configuration
        // string.
        S.QuestionConfig = Length >= sizeof(EFI_IFR_ACTION) ? Little(Op + 13, 2) : 0;
        break;
      case EFI_IFR_REF_OP:
        if (!QuestionHeader(sizeof(EFI_IFR_REF5))) {
          return false;
        }
        // Each longer form of the reference extends the one before, so the tests fill as many
        // fields as the length covers. The device path string stands at 33, behind the form id,
        // the question id and the 16-byte GUID that begins at 17.
        if (Length >= sizeof(EFI_IFR_REF)) {
          S.RefFormId = static_cast<EFI_FORM_ID>(Little(Op + 13, 2));
        }
        if (Length >= sizeof(EFI_IFR_REF2)) {
          S.RefQuestionId = static_cast<EFI_QUESTION_ID>(Little(Op + 15, 2));
        }
        if (Length >= sizeof(EFI_IFR_REF3)) {
          EFI_GUID Target;
          std::memcpy(&Target, Op + offsetof(EFI_IFR_REF3, FormSetId), sizeof(Target));
          S.RefFormSet = Target;
        }
        if (Length >= sizeof(EFI_IFR_REF4)) {
          S.RefDevicePath = static_cast<EFI_STRING_ID>(Little(Op + 33, 2));
        }
        break;
      case EFI_IFR_DATE_OP:
      case EFI_IFR_TIME_OP:
      case EFI_IFR_ORDERED_LIST_OP:
        // For these the question header alone is read; their bounds and flags stay 0.
        if (!QuestionHeader(0)) {
          return false;
        }
        break;
      case EFI_IFR_RESET_BUTTON_OP:
        if (!StatementHeader(6)) {
          return false;
        }
        break;
      default:
        // Labels, banners and whatever else a form may hold that is not shown.
        return !Scope || Push(KIND::Skip, 0);
    }
    // Has to follow the switch, because Width works from the flags and the maximum set there.
    // Statements that fail are not added to the form.
    if (S.IsQuestion && !CheckStorage(S)) {
      return false;
    }
    Form().Statements.push_back(std::move(S));
    // The frame is pushed for any scoped statement, texts and subtitles included; InQuestion then
    // handles what stands inside.
    return !Scope || Push(KIND::Question, Form().Statements.size() - 1);
  }

  bool CheckStorage(const STATEMENT &S) {
    // Bounds are kept as unsigned numbers without sign extension. A one-byte range of -5 to 5
    // reads as 251 to 5, so for signed numerics a minimum above the maximum is no error.
    bool Signed =
        S.Opcode == EFI_IFR_NUMERIC_OP && (S.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC;
    if (S.Minimum > S.Maximum && S.Opcode != EFI_IFR_ONE_OF_OP && !Signed) {
      return Fail("question " + Hex(S.QuestionId) + " has its minimum above its maximum");
    }
    if (S.VarStoreId == 0) {
      return true;
    }
    const VARSTORE *Store = Set().Varstore(S.VarStoreId);
    if (Store == nullptr) {
      return Fail("question " + Hex(S.QuestionId) + " is on varstore " +
                  std::to_string(S.VarStoreId) + ", which the form set does not declare");
    }
    // A four-byte value at offset 6 ends at 10 and does not fit a store of 8 bytes. For a
    // name/value store the same field holds a string id instead of an offset, so there is nothing
    // to compare.
    if (Store->Kind != EFI_IFR_VARSTORE_NAME_VALUE_OP &&
        static_cast<UINT32>(S.VarOffset) + S.Width() > Store->Size) {
      return Fail("question " + Hex(S.QuestionId) + " runs past the end of its varstore");
    }
    return true;
  }

  bool InQuestion(const UINT8 *Op, size_t Length, bool Scope) {
    // The reference stays good throughout, as no statement is added while a question's contents
    // are read.
    STATEMENT &Q = Question();
    switch (Op[0]) {
      case EFI_IFR_ONE_OF_OPTION_OP: {
        if (Q.Opcode != EFI_IFR_ONE_OF_OP && Q.Opcode != EFI_IFR_ORDERED_LIST_OP) {
          return Fail("an option outside a one-of");
        }
        OPTION Option;
        if (Length < offsetof(EFI_IFR_ONE_OF_OPTION, Value)) {
          return Fail("an option too short");
        }
        Option.Text = static_cast<EFI_STRING_ID>(Little(Op + 2, 2));
        Option.Flags = Op[4];
        Option.Type = Op[5];
        size_t Width = TypeWidth(Option.Type);
        // The value starts at offset 6, so an option with a 16-bit value needs 8 bytes.
        if (Length < offsetof(EFI_IFR_ONE_OF_OPTION, Value) + Width) {
          return Fail("an option shorter than its value");
        }
        Option.Value = Little(Op + 6, Width);
        // Limited to the conditions opened within the question; those around the question are
        // already on its statement.
        Option.Conditions = Conditions(KIND::Question);
        // If several options or default opcodes set the default, the last one read wins.
        if (Option.Flags & EFI_IFR_OPTION_DEFAULT) {
          Q.Default = Option.Value;
        }
        Q.Options.push_back(std::move(Option));
        return !Scope || Push(KIND::Skip, 0);
      }
      case EFI_IFR_DEFAULT_OP: {
        auto R = Record<EFI_IFR_DEFAULT_2>(Op, Length);
        size_t Width = TypeWidth(R.Type);
        // Defaults of other classes, and those without a numeric value, are passed over. The
        // length test matters for short opcodes too: their missing fields read as 0, which is the
        // standard class and the 8-bit type.
        if (R.DefaultId == EFI_HII_DEFAULT_CLASS_STANDARD && Width > 0 &&
            Length >= offsetof(EFI_IFR_DEFAULT, Value) + Width) {
          Q.Default = Little(Op + offsetof(EFI_IFR_DEFAULT, Value), Width);
        }
        return !Scope || Push(KIND::Skip, 0);
      }
      case EFI_IFR_INCONSISTENT_IF_OP:
      case EFI_IFR_NO_SUBMIT_IF_OP:
      case EFI_IFR_WARNING_IF_OP: {
        if (Length < 4 || !Scope) {
          return Fail("a question check too short or without a scope");
        }
        Q.Checks.push_back({Op[0], static_cast<EFI_STRING_ID>(Little(Op + 2, 2)), {}});
        // Step now collects the check's expression the same way as a condition's, and clears this
        // pointer before another check can be added.
        Collect_ = &Q.Checks.back().Expression;
        return Push(KIND::Check, Q.Checks.size() - 1);
      }
      default:
        return !Scope || Push(KIND::Skip, 0);
    }
  }

  const std::vector<UINT8> &Package_;
  std::vector<FORMSET> &Out_;
  std::string &Why_;
  std::vector<FRAME> Stack_;
  // Where Step puts expression opcodes; null when none are expected. It points into a Conditions
  // or Checks vector, so it must be cleared before that vector grows.
  EXPRESSION *Collect_ = nullptr;
  size_t At_ = 0;
};

// A value on the evaluation stack.
struct VALUE {
  // A Boolean is held as 0 or 1 in Number. Undefined stands for a value that cannot be decided,
  // and it passes through the operators instead of ending the evaluation.
  enum class KIND { Boolean, Number, Undefined } Kind = KIND::Undefined;
  UINT64 Number = 0;
};

}  // namespace

UINT32 STATEMENT::Width() const {
  switch (Opcode) {
    case EFI_IFR_CHECKBOX_OP:
      return 1;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
      return 1u << (Flags & EFI_IFR_NUMERIC_SIZE);
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
      // Maximum counts characters of two bytes, so a maximum of 20 takes 40 bytes.
      return static_cast<UINT32>(Maximum * sizeof(CHAR16));
    case EFI_IFR_DATE_OP:
      return sizeof(EFI_HII_DATE);
    case EFI_IFR_TIME_OP:
      return sizeof(EFI_HII_TIME);
    default:
      return 0;
  }
}

UINT8 STATEMENT::ValueType() const {
  switch (Opcode) {
    case EFI_IFR_CHECKBOX_OP:
      return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
      // The size bits have the same numbers as the types for 8, 16, 32 and 64 bits, so they serve
      // as the type unchanged.
      return static_cast<UINT8>(Flags & EFI_IFR_NUMERIC_SIZE);
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
      return EFI_IFR_TYPE_STRING;
    case EFI_IFR_ACTION_OP:
      return EFI_IFR_TYPE_ACTION;
    case EFI_IFR_REF_OP:
      return EFI_IFR_TYPE_REF;
    case EFI_IFR_DATE_OP:
      return EFI_IFR_TYPE_DATE;
    case EFI_IFR_TIME_OP:
      return EFI_IFR_TYPE_TIME;
    default:
      return EFI_IFR_TYPE_UNDEFINED;
  }
}

// The pointer leads into Forms and goes stale when a form is added. The reader refuses a second
// form with the same id, so in what it reads the first match is the sole one.
const FORM *FORMSET::Form(EFI_FORM_ID Id) const {
  for (const FORM &F : Forms) {
    if (F.Id == Id) {
      return &F;
    }
  }
  return nullptr;
}

const VARSTORE *FORMSET::Varstore(EFI_VARSTORE_ID Id) const {
  for (const VARSTORE &V : Varstores) {
    if (V.Id == Id) {
      return &V;
    }
  }
  return nullptr;
}

bool ReadFormSets(const std::vector<UINT8> &Package, std::vector<FORMSET> &Out, std::string &Why) {
  // Needed before Run, which takes any text left in Why for a failure.
  Why.clear();
  return READER(Package, Out, Why).Run();
}

// Runs the postfix opcodes over a stack of values. It trusts that each opcode has its least
// length, as Step ensures, so expressions built by other means must keep to the same lengths.
std::optional<bool> Evaluate(const EXPRESSION &Expression,
                             const std::function<std::optional<UINT64>(EFI_QUESTION_ID)> &Value) {
  using K = VALUE::KIND;
  std::vector<VALUE> Stack;
  auto Boolean = [](bool B) { return VALUE{K::Boolean, B ? 1u : 0u}; };
  auto Number = [](UINT64 N) { return VALUE{K::Number, N}; };
  auto Question = [&](const UINT8 *At) {
    std::optional<UINT64> V = Value(static_cast<EFI_QUESTION_ID>(Little(At, 2)));
    // A question without a value becomes Undefined, not 0, so that it cannot match a comparison
    // with 0.
    return V ? Number(*V) : VALUE{};
  };
  for (const std::vector<UINT8> &Op : Expression.Opcodes) {
    UINT8 Code = Op[0];
    const EVALUATED_OPCODE *Known = Evaluated(Code);
    size_t Operands = Known == nullptr ? 0 : Known->Operands;
    if (Stack.size() < Operands) {
      return std::nullopt;
    }
    // The right operand is on top: for 5, 3, subtract, B is 3 and A is 5, giving 2. An operator
    // with one operand finds it in B and leaves A undefined.
    VALUE B = Operands >= 1 ? Stack.back() : VALUE{};
    VALUE A = Operands == 2 ? Stack[Stack.size() - 2] : VALUE{};
    Stack.resize(Stack.size() - Operands);
    // Both operands must be of the same kind. A number compared with a Boolean, or anything with
    // an undefined value, gives Undefined.
    bool Numbers = A.Kind == K::Number && B.Kind == K::Number;
    bool Booleans = A.Kind == K::Boolean && B.Kind == K::Boolean;
    bool Comparable = Numbers || Booleans;
    VALUE R;
    switch (Code) {
      case EFI_IFR_TRUE_OP:
      case EFI_IFR_FALSE_OP:
        R = Boolean(Code == EFI_IFR_TRUE_OP);
        break;
      case EFI_IFR_ZERO_OP:
      case EFI_IFR_ONE_OP:
        R = Number(Code == EFI_IFR_ONE_OP ? 1 : 0);
        break;
      case EFI_IFR_ONES_OP:
        R = Number(~UINT64{0});
        break;
      case EFI_IFR_UNDEFINED_OP:
        break;
      case EFI_IFR_UINT8_OP:
      case EFI_IFR_UINT16_OP:
      case EFI_IFR_UINT32_OP:
      case EFI_IFR_UINT64_OP:
        // The width follows from the opcode's length less its header and is capped at the 8 bytes
        // Little can take.
        R = Number(Little(Op.data() + 2, Op.size() - 2 > 8 ? 8 : Op.size() - 2));
        break;
      case EFI_IFR_QUESTION_REF1_OP:
        R = Question(Op.data() + 2);
        break;
      case EFI_IFR_EQ_ID_VAL_OP: {
        VALUE Q = Question(Op.data() + 2);
        R = Q.Kind == K::Number ? Boolean(Q.Number == Little(Op.data() + 4, 2)) : VALUE{};
        break;
      }
      case EFI_IFR_EQ_ID_ID_OP: {
        VALUE P = Question(Op.data() + 2), Q = Question(Op.data() + 4);
        R = P.Kind == K::Number && Q.Kind == K::Number ? Boolean(P.Number == Q.Number) : VALUE{};
        break;
      }
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        VALUE Q = Question(Op.data() + 2);
        // An empty list gives false, while a question without a value leaves the result undefined.
        if (Q.Kind == K::Number) {
          bool Any = false;
          for (UINT64 I = 0; I < Little(Op.data() + 4, 2); ++I) {
            Any = Any || Q.Number == Little(Op.data() + 6 + 2 * I, 2);
          }
          R = Boolean(Any);
        }
        break;
      }
      case EFI_IFR_NOT_OP:
        R = B.Kind == K::Boolean ? Boolean(B.Number == 0) : VALUE{};
        break;
      case EFI_IFR_AND_OP:
      case EFI_IFR_OR_OP:
        // There is no shortcut for a side that would settle the result: false and undefined gives
        // Undefined, not false.
        if (Booleans) {
          R = Boolean(Code == EFI_IFR_AND_OP ? (A.Number && B.Number) : (A.Number || B.Number));
        }
        break;
      case EFI_IFR_EQUAL_OP:
      case EFI_IFR_NOT_EQUAL_OP:
        if (Comparable) {
          // One test serves both opcodes: for 3 and 4 with not-equal, false == false gives true.
          R = Boolean((A.Number == B.Number) == (Code == EFI_IFR_EQUAL_OP));
        }
        break;
      case EFI_IFR_GREATER_THAN_OP:
        // The ordering comparisons are unsigned, so a one-byte -1 that arrives as 255 is greater
        // than 1.
        R = Numbers ? Boolean(A.Number > B.Number) : VALUE{};
        break;
      case EFI_IFR_GREATER_EQUAL_OP:
        R = Numbers ? Boolean(A.Number >= B.Number) : VALUE{};
        break;
      case EFI_IFR_LESS_THAN_OP:
        R = Numbers ? Boolean(A.Number < B.Number) : VALUE{};
        break;
      case EFI_IFR_LESS_EQUAL_OP:
        R = Numbers ? Boolean(A.Number <= B.Number) : VALUE{};
        break;
      case EFI_IFR_BITWISE_AND_OP:
        R = Numbers ? Number(A.Number & B.Number) : VALUE{};
        break;
      case EFI_IFR_BITWISE_OR_OP:
        R = Numbers ? Number(A.Number | B.Number) : VALUE{};
        break;
      case EFI_IFR_BITWISE_NOT_OP:
        R = B.Kind == K::Number ? Number(~B.Number) : VALUE{};
        break;
      case EFI_IFR_ADD_OP:
        // Sums and differences wrap at 64 bits: 0 - 1 gives the same value as the ones opcode.
        R = Numbers ? Number(A.Number + B.Number) : VALUE{};
        break;
      case EFI_IFR_SUBTRACT_OP:
        R = Numbers ? Number(A.Number - B.Number) : VALUE{};
        break;
      default:
        return std::nullopt;
    }
    Stack.push_back(R);
  }
  // A number left at the end does not count as true or false. An empty expression and one with
  // values left over also give no answer.
  if (Stack.size() != 1 || Stack.back().Kind != K::Boolean) {
    return std::nullopt;
  }
  return Stack.back().Number != 0;
}

}  // namespace platform::hii
