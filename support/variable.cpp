// Reading a variable of any size.
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"

// Reads in two calls: the first, with no buffer, learns the size, and the second fills a pool
// block of that size. On success the caller owns the block and must free it.
EFI_STATUS VariableReadAlloc(const CHAR16 *Name, const EFI_GUID *VendorGuid, VOID **Buffer,
                             UINTN *Size) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = nullptr;
  if (Size != nullptr) {
    *Size = 0;
  }

  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, VendorGuid, nullptr, &DataSize, nullptr);
  // Too small is the expected answer to a size of 0; a missing variable leaves here as
  // EFI_NOT_FOUND with *Buffer null.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  VOID *Data = PoolAllocate(DataSize);
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable(Name, VendorGuid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return Status;
  }
  *Buffer = Data;
  if (Size != nullptr) {
    *Size = DataSize;
  }
  return Status;
}

EFI_STATUS GlobalVariableReadAlloc(const CHAR16 *Name, VOID **Buffer, UINTN *Size) {
  return VariableReadAlloc(Name, &EFI_GLOBAL_VARIABLE, Buffer, Size);
}
