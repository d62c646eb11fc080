// IFR opcodes built at run time into a growing buffer, and their splice into a
// form of a registered package list between two labels.
#include "support/hii.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

namespace {

// Builds the opcodes to insert and rewrites a registered form with them. A caller creates a
// buffer, appends the start label first and the new statements after it, then hands it to
// FormUpdate, optionally with a second buffer that begins with the end label. FormUpdate exports
// the package list, checks its chain of lengths, runs the forms packages through SplicePackage by
// way of a scratch buffer, and sends the rebuilt list back in one update. The buffer's Position
// marks the end of the valid bytes, and an append may move the storage, so earlier opcode pointers
// last only until the next append.
constexpr UINTN OP_HEADER_SIZE = sizeof(EFI_IFR_OP_HEADER);

UINTN OpcodeLength(const UINT8 *Opcode) {
  // The top bit of byte 1 is the scope flag, so it is masked off: 0x8F and 0x0F both give 15.
  return Opcode[1] & EFI_IFR_OP_LENGTH_MAX;
}

// The length of the opcode at Offset when it lies whole inside Size bytes and
// has at least its header; 0 otherwise.
UINTN WholeOpcodeAt(const UINT8 *Bytes, UINTN Offset, UINTN Size) {
  // Offset is compared first because Size - Offset is unsigned and would wrap. At Offset == Size
  // the result is 0 too, so callers must tell a finished walk from a broken opcode themselves.
  if (Offset > Size || Size - Offset < OP_HEADER_SIZE) {
    return 0;
  }
  UINTN Length = OpcodeLength(Bytes + Offset);
  // A length below 2 is refused because a walk stepping by 0 would never advance.
  return Length >= OP_HEADER_SIZE && Length <= Size - Offset ? Length : 0;
}

BOOLEAN OpcodesEqual(const UINT8 *A, const UINT8 *B) {
  // Comparing the lengths first keeps MemCompare inside both opcodes. The header bytes take part,
  // so two labels that differ only in the scope bit are not equal.
  return OpcodeLength(A) == OpcodeLength(B) && MemCompare(A, B, OpcodeLength(A)) == 0;
}

// N more bytes at the end of the buffer, growing it when they do not fit; null
// when it cannot grow.
UINT8 *Reserve(OPCODE_BUFFER *Buffer, UINTN N) {
  if (Buffer->Position + N > Buffer->BufferSize) {
    // Adding N on top of the increment makes one growth enough for a request of any size, since
    // Position never exceeds BufferSize.
    UINTN NewSize = Buffer->BufferSize + OPCODE_BUFFER_INCREMENT + N;
    VOID *Grown = PoolReallocate(Buffer->BufferSize, NewSize, Buffer->Buffer);
    if (Grown == nullptr) {
      return nullptr;
    }
    Buffer->Buffer = static_cast<UINT8 *>(Grown);
    Buffer->BufferSize = NewSize;
  }
  UINT8 *Place = Buffer->Buffer + Buffer->Position;
  Buffer->Position += N;
  return Place;
}

// ---------------------------------------------------------------------------
// Splicing one forms package
// ---------------------------------------------------------------------------
struct SPLICE {
  // Null accepts the form in whichever form set it appears.
  const EFI_GUID *FormSetGuid;
  EFI_FORM_ID FormId;
  // The first opcode is the label to look for; the bytes after it, up to Position, are what gets
  // inserted.
  const OPCODE_BUFFER *Start;
  // Only the first opcode is used, as the end label. Null means that nothing is removed and the
  // new opcodes go in right after the start label.
  const OPCODE_BUFFER *End;
};

// Writes Package with Splice applied into Out (room for the package and the
// whole start buffer) and its length into *OutLength. EFI_NOT_FOUND when the
// package has no start label in the form (or no end label after it),
// EFI_VOLUME_CORRUPTED when its opcodes cannot be walked up to the label.
EFI_STATUS SplicePackage(const SPLICE &Splice, const UINT8 *Package, UINTN PackageLength,
                         UINT8 *Out, UINTN *OutLength) {
  const UINT8 *StartLabel = Splice.Start->Buffer;
  BOOLEAN InFormSet = Splice.FormSetGuid == nullptr;
  BOOLEAN InForm = FALSE;
  MemMove(Out, Package, sizeof(EFI_HII_PACKAGE_HEADER));
  UINTN Written = sizeof(EFI_HII_PACKAGE_HEADER);
  for (UINTN At = sizeof(EFI_HII_PACKAGE_HEADER); At < PackageLength;) {
    UINTN Length = WholeOpcodeAt(Package, At, PackageLength);
    if (Length == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    const UINT8 *Opcode = Package + At;
    if (Opcode[0] == EFI_IFR_FORM_SET_OP && Splice.FormSetGuid != nullptr) {
      InFormSet = Length >= offsetof(EFI_IFR_FORM_SET, Guid) + sizeof(EFI_GUID) &&
                  GuidEqual(Opcode + offsetof(EFI_IFR_FORM_SET, Guid), Splice.FormSetGuid);
    } else if (Opcode[0] == EFI_IFR_FORM_OP || Opcode[0] == EFI_IFR_FORM_MAP_OP) {
      static_assert(offsetof(EFI_IFR_FORM, FormId) == offsetof(EFI_IFR_FORM_MAP, FormId));
      // InForm keeps its value until the next form or form map opcode; End opcodes are not
      // tracked.
      InForm = Length >= offsetof(EFI_IFR_FORM, FormId) + sizeof(EFI_FORM_ID) &&
               LoadLe16(Opcode + offsetof(EFI_IFR_FORM, FormId)) == Splice.FormId;
    }
    // Copying comes before the label test, so the start label stays in the form and a later update
    // can find it again.
    MemMove(Out + Written, Opcode, Length);
    Written += Length;
    At += Length;
    if (!InFormSet || !InForm || !OpcodesEqual(Opcode, StartLabel)) {
      continue;
    }

    // The start label is copied; what follows it up to the end label goes.
    UINTN Rest = At;
    if (Splice.End != nullptr) {
      for (;;) {
        UINTN Skipped = WholeOpcodeAt(Package, Rest, PackageLength);
        if (Skipped == 0) {
          // Reaching the exact end means the opcodes were sound but held no end label; stopping
          // earlier means one of them does not fit.
          return Rest == PackageLength ? EFI_NOT_FOUND : EFI_VOLUME_CORRUPTED;
        }
        if (OpcodesEqual(Package + Rest, Splice.End->Buffer)) {
          break;
        }
        Rest += Skipped;
      }
    }
    // The label is already in Out, so it is left out here: with a 21-byte label and Position 60,
    // 39 bytes are inserted.
    UINTN Inserted = Splice.Start->Position - OpcodeLength(StartLabel);
    MemMove(Out + Written, StartLabel + OpcodeLength(StartLabel), Inserted);
    Written += Inserted;
    // Rest points at the end label itself, so that label survives the splice as well.
    MemMove(Out + Written, Package + Rest, PackageLength - Rest);
    Written += PackageLength - Rest;
    if (Written > EFI_HII_PACKAGE_LENGTH_MAX) {
      return EFI_BAD_BUFFER_SIZE;
    }
    // The header copied at the start still holds the old length.
    reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(Out)->SetLength(UINT32(Written));
    *OutLength = Written;
    // Only the first matching start label in a package is spliced.
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The exported list's own length when its packages chain exactly up to it
// inside Size bytes; 0 otherwise. *FormsPackages counts its forms packages.
UINTN ListLengthChecked(const UINT8 *List, UINTN Size, UINTN *FormsPackages) {
  constexpr UINTN HEADER = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  if (Size < HEADER) {
    return 0;
  }
  UINTN ListLength = LoadLe32(List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  if (ListLength < HEADER || ListLength > Size) {
    return 0;
  }
  *FormsPackages = 0;
  for (UINTN At = HEADER; At < ListLength;) {
    // The remainder must hold a package header before its length may be read.
    if (ListLength - At < sizeof(EFI_HII_PACKAGE_HEADER)) {
      return 0;
    }
    auto *Package = reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(List + At);
    // The lower bound keeps the walk moving and the upper one keeps it inside the list. With a
    // 20-byte list header and packages of 50 and 30 bytes, At goes 20, 70, 100, so ListLength must
    // be 100.
    if (Package->Length() < sizeof(EFI_HII_PACKAGE_HEADER) || Package->Length() > ListLength - At) {
      return 0;
    }
    *FormsPackages += Package->Type() == EFI_HII_PACKAGE_FORMS;
    At += Package->Length();
  }
  return ListLength;
}

BOOLEAN HasWholeFirstOpcode(const OPCODE_BUFFER *Buffer) {
  // Position, not BufferSize, is the limit, so a buffer with nothing appended fails.
  return Buffer != nullptr && Buffer->Buffer != nullptr &&
         WholeOpcodeAt(Buffer->Buffer, 0, Buffer->Position) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opcode buffers
// ---------------------------------------------------------------------------
OPCODE_BUFFER *OpCodeBufferCreate() {
  OPCODE_BUFFER *Buffer = PoolNew<OPCODE_BUFFER>();
  if (Buffer == nullptr) {
    return nullptr;
  }
  Buffer->Buffer = static_cast<UINT8 *>(PoolAllocate(OPCODE_BUFFER_INCREMENT));
  if (Buffer->Buffer == nullptr) {
    PoolFree(Buffer);
    return nullptr;
  }
  Buffer->BufferSize = OPCODE_BUFFER_INCREMENT;
  Buffer->Position = 0;
  return Buffer;
}

VOID OpCodeBufferFree(OPCODE_BUFFER *Buffer) {
  if (Buffer == nullptr) {
    return;
  }
  if (Buffer->Buffer != nullptr) {
    PoolFree(Buffer->Buffer);
  }
  PoolFree(Buffer);
}

// Appends one opcode: OpCodeSize bytes from Template, then ExtensionSize zero bytes for the caller
// to fill through the returned pointer. Template must not point into the same buffer, because
// Reserve may move it before the copy. With Scope set, the caller has to append the matching End
// opcode later. Null is returned, and nothing is appended, on bad sizes or lack of memory.
UINT8 *OpCodeAppend(OPCODE_BUFFER *Buffer, const VOID *Template, UINT8 OpCode, UINTN OpCodeSize,
                    UINTN ExtensionSize, UINT8 Scope) {
  // A length that does not fit the header's 7 bits would break every walk of the form.
  if (Buffer == nullptr || Template == nullptr || OpCodeSize < OP_HEADER_SIZE ||
      OpCodeSize > EFI_IFR_OP_LENGTH_MAX || ExtensionSize > EFI_IFR_OP_LENGTH_MAX - OpCodeSize) {
    return nullptr;
  }
  UINTN Length = OpCodeSize + ExtensionSize;
  UINT8 *Place = Reserve(Buffer, Length);
  if (Place == nullptr) {
    return nullptr;
  }
  MemMove(Place, Template, OpCodeSize);
  MemZero(Place + OpCodeSize, ExtensionSize);
  // The header is written after the copy because it replaces the template's first two bytes. A
  // 15-byte opcode with a scope gets 0x8F as its second byte.
  Place[0] = OpCode;
  Place[1] = UINT8(Length | (Scope != 0 ? EFI_IFR_OP_SCOPE_BIT : 0));
  return Place;
}

// TotalSize counts the whole opcode, and Template is laid out the same way, but its leading
// EFI_IFR_GUID part is ignored in favour of Guid. For a TotalSize of 21, 18 bytes are the header
// and GUID and 3 come from Template, or stay zero when it is null.
UINT8 *GuidOpCodeAppend(OPCODE_BUFFER *Buffer, const EFI_GUID *Guid, const VOID *Template,
                        UINTN TotalSize) {
  if (Guid == nullptr || TotalSize < sizeof(EFI_IFR_GUID)) {
    return nullptr;
  }
  EFI_IFR_GUID Header = {};
  GuidCopy(&Header.Guid, Guid);
  UINTN ExtensionSize = TotalSize - sizeof(EFI_IFR_GUID);
  UINT8 *Place =
      OpCodeAppend(Buffer, &Header, EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID), ExtensionSize, 0);
  if (Place != nullptr && Template != nullptr) {
    MemMove(Place + sizeof(EFI_IFR_GUID),
            static_cast<const UINT8 *>(Template) + sizeof(EFI_IFR_GUID), ExtensionSize);
  }
  return Place;
}

UINT8 *GotoOpCodeAppend(OPCODE_BUFFER *Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                        EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId) {
  // The varstore fields stay zero, as in Hii::Goto, since a reference stores no value.
  EFI_IFR_REF Ref = {};
  Ref.Question.Header.Prompt = Prompt;
  Ref.Question.Header.Help = Help;
  Ref.Question.QuestionId = QuestionId;
  Ref.Question.Flags = QuestionFlags;
  Ref.FormId = FormId;
  return OpCodeAppend(Buffer, &Ref, EFI_IFR_REF_OP, sizeof(Ref), 0, 0);
}

// ---------------------------------------------------------------------------
// Form update
// ---------------------------------------------------------------------------
EFI_STATUS FormUpdate(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                      const OPCODE_BUFFER *Start, const OPCODE_BUFFER *End) {
  if (!HasWholeFirstOpcode(Start) || (End != nullptr && !HasWholeFirstOpcode(End))) {
    return EFI_INVALID_PARAMETER;
  }
  if (gHiiDatabase == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINTN Size = 0;
  EFI_STATUS Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, Handle, &Size, nullptr);
  // With no buffer given, the size query is expected to fail this way and set Size. A success here
  // means there was nothing to export.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  auto *Exported = static_cast<UINT8 *>(PoolAllocate(Size));
  if (Exported == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gHiiDatabase->ExportPackageLists(
      gHiiDatabase, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported));
  if (EFI_ERROR(Status)) {
    PoolFree(Exported);
    return Status;
  }
  UINTN FormsPackages = 0;
  UINTN ListLength = ListLengthChecked(Exported, Size, &FormsPackages);
  if (ListLength == 0) {
    PoolFree(Exported);
    return EFI_VOLUME_CORRUPTED;
  }

  // Every forms package may take the whole start buffer.
  UINTN NewSize = ListLength + FormsPackages * Start->Position;
  auto *NewList = static_cast<UINT8 *>(PoolAllocateZero(NewSize));
  auto *Scratch = static_cast<UINT8 *>(PoolAllocateZero(ListLength + Start->Position));
  if (NewList == nullptr || Scratch == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    const SPLICE Splice = {FormSetGuid, FormId, Start, End};
    BOOLEAN Spliced = FALSE;
    UINTN Written = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    MemMove(NewList, Exported, Written);
    Status = EFI_SUCCESS;
    for (UINTN At = Written; At < ListLength && !EFI_ERROR(Status);) {
      const UINT8 *Package = Exported + At;
      UINTN Length = reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Package)->Length();
      UINTN SplicedLength = 0;
      EFI_STATUS PackageStatus = EFI_NOT_FOUND;
      // Byte 3 is the package type; the three bytes before it are the length.
      if (Package[3] == EFI_HII_PACKAGE_FORMS) {
        PackageStatus = SplicePackage(Splice, Package, Length, Scratch, &SplicedLength);
      }
      if (PackageStatus == EFI_SUCCESS) {
        MemMove(NewList + Written, Scratch, SplicedLength);
        Written += SplicedLength;
        Spliced = TRUE;
      } else if (PackageStatus == EFI_NOT_FOUND) {
        // Packages without the label are passed on unchanged. UpdatePackageList replaces existing
        // packages by type, so a forms package dropped here would vanish from the database.
        MemMove(NewList + Written, Package, Length);
        Written += Length;
      } else {
        // One corrupt or oversized package ends the loop, and as the database is only updated
        // after it, the registered list stays as it was.
        Status = PackageStatus;
      }
      At += Length;
    }
    if (!EFI_ERROR(Status)) {
      if (Spliced) {
        // The copied list header still has the exported length, while Written includes the size
        // change of each spliced package.
        StoreLe32(NewList + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), UINT32(Written));
        Status = gHiiDatabase->UpdatePackageList(
            gHiiDatabase, Handle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(NewList));
      } else {
        Status = EFI_NOT_FOUND;
      }
    }
  }
  // Success and failure both end here; either allocation may be null if the other one succeeded.
  if (NewList != nullptr) {
    PoolFree(NewList);
  }
  if (Scratch != nullptr) {
    PoolFree(Scratch);
  }
  PoolFree(Exported);
  return Status;
}
