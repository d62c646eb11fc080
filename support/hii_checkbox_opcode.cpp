// Checkbox questions built at run time, for lists whose lines a user marks.
#include "support/hii.h"

UINT8 *CheckboxOpCodeAppend(OPCODE_BUFFER *Buffer, EFI_QUESTION_ID QuestionId,
                            EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                            EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 CheckboxFlags,
                            const OPCODE_BUFFER *Defaults) {
  EFI_IFR_CHECKBOX Checkbox = {};
  Checkbox.Question.Header.Prompt = Prompt;
  Checkbox.Question.Header.Help = Help;
  Checkbox.Question.QuestionId = QuestionId;
  Checkbox.Question.VarStoreId = VarStoreId;
  Checkbox.Question.VarStoreInfo.VarOffset = VarOffset;
  Checkbox.Question.Flags = QuestionFlags;
  Checkbox.Flags = CheckboxFlags;
  UINTN At = Buffer->Position;
  if (OpCodeAppend(Buffer, &Checkbox, EFI_IFR_CHECKBOX_OP, sizeof(Checkbox), 0,
                   Defaults != nullptr ? 1 : 0) == nullptr) {
    return nullptr;
  }
  if (Defaults != nullptr) {
    // The defaults go into the checkbox's scope opcode by opcode, each as it is.
    for (UINTN Offset = 0; Offset + sizeof(EFI_IFR_OP_HEADER) <= Defaults->Position;) {
      const UINT8 *Opcode = Defaults->Buffer + Offset;
      UINTN Length = Opcode[1] & EFI_IFR_OP_LENGTH_MAX;
      if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > Defaults->Position - Offset ||
          OpCodeAppend(Buffer, Opcode, Opcode[0], Length, 0, Opcode[1] & EFI_IFR_OP_SCOPE_BIT) ==
              nullptr) {
        Buffer->Position = At;  // nothing of a half-built question stays
        return nullptr;
      }
      Offset += Length;
    }
    EFI_IFR_END End = {};
    if (OpCodeAppend(Buffer, &End, EFI_IFR_END_OP, sizeof(End), 0, 0) == nullptr) {
      Buffer->Position = At;
      return nullptr;
    }
  }
  // The buffer may have moved while it grew.
  return Buffer->Buffer + At;
}
