#include "drivers/brannock/initiator_name.h"

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/text_keys.h"
#include "support/image_frame.h"
#include "support/primitives.h"

static EFI_STATUS EFIAPI Get(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize,
                             VOID *Buffer) {
  if (BufferSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gRT->GetVariable(ISCSI_INITIATOR_NAME_VARIABLE, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                          nullptr, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI Set(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize,
                             VOID *Buffer) {
  if (BufferSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*BufferSize > ISCSI_NAME_SIZE) {
    *BufferSize = ISCSI_NAME_SIZE;
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = *BufferSize;
  const CHAR8 *Source = static_cast<const CHAR8 *>(Buffer);
  // Every reader takes the stored name as a terminated string; a buffer
  // without its terminator where the size says would be stored unterminated.
  if (Size == 0 || Source[Size - 1] != '\0') {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's buffer is input only (it may well be read-only memory), so
  // the lower-casing happens in a copy.
  CHAR8 Name[ISCSI_NAME_SIZE];
  MemMove(Name, Source, Size);
  EFI_STATUS Status = IqnNameNormalize(Name, Size - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gRT->SetVariable(ISCSI_INITIATOR_NAME_VARIABLE, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                          ISCSI_VARIABLE_ATTRIBUTES, Size, Name);
}

constinit EFI_ISCSI_INITIATOR_NAME_PROTOCOL gIscsiInitiatorName = {Get, Set};
