// The browser's copies of a form set's varstores: read from the driver, sent back on
// saving, and shown to and changed by the driver's BrowserCallback.
#include <algorithm>

#include "platform/hii/browser_engine.h"
#include "platform/hii/config_string.h"

namespace platform::hii {

// ---------------------------------------------------------------------------
// Varstores
// ---------------------------------------------------------------------------
std::u16string BROWSER_ENGINE::Header(const VARSTORE &Store) const {
  // Load and Submit share this header, so a buffer varstore is sent back under the same identity
  // it was read by.
  return HeaderText(Store.Guid, Store.Name, Path_);
}

// Fills Edit from the driver or from the variable, depending on the kind; other kinds stay
// unsupported. On failure the store is still usable with its defaults, and the status only reports
// where they came from.
EFI_STATUS BROWSER_ENGINE::Load(STORE &Store) {
  std::fill(Store.Edit.begin(), Store.Edit.end(), 0);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (Store.Declared.Kind == EFI_IFR_VARSTORE_OP) {
    std::u16string Results;
    size_t Progress = 0;
    Status = S_.Extract(Header(Store.Declared) + ConfigBlockName(0, Store.Declared.Size), Progress,
                        Results);
    if (!EFI_ERROR(Status)) {
      std::vector<UINT8> Block(Store.Declared.Size, 0);
      UINTN Size = Block.size();
      Status = S_.ConfigToBlock(Results, Block.data(), Size, Progress);
      if (!EFI_ERROR(Status)) {
        Store.Edit = std::move(Block);
      }
    }
  } else if (Store.Declared.Kind == EFI_IFR_VARSTORE_EFI_OP) {
    std::u16string Name = Store.Declared.Name;
    // Size is the room on the way in. A shorter variable leaves zeros behind it; a longer one
    // fails and leads to the defaults.
    UINTN Size = Store.Edit.size();
    UINT32 Attributes = 0;
    Status = S_.Fw.RuntimeServices()->GetVariable(Name.c_str(), &Store.Declared.Guid, &Attributes,
                                                  &Size, Store.Edit.data());
  }
  if (EFI_ERROR(Status)) {
    // What the driver would not give starts from the declared defaults.
    std::fill(Store.Edit.begin(), Store.Edit.end(), 0);
    for (const FORM &F : Set_.Forms) {
      for (const STATEMENT &Q : F.Statements) {
        // A question that reaches outside the store is skipped. The default goes in lowest byte
        // first: 0x0102 in two bytes at offset 4 puts 02 at 4 and 01 at 5.
        if (Q.IsQuestion && Q.VarStoreId == Store.Declared.Id && Q.Default &&
            Q.VarOffset + Q.Width() <= Store.Edit.size()) {
          for (UINT32 I = 0; I < Q.Width() && I < 8; ++I) {
            Store.Edit[Q.VarOffset + I] = static_cast<UINT8>(*Q.Default >> (8 * I));
          }
        }
      }
    }
  }
  // Done after a failure too, so a freshly loaded store is not dirty.
  Store.Saved = Store.Edit;
  return Status;
}

// Sends the whole store, not just the changed bytes. Saved follows only on success, so a refused
// store stays dirty and the next Save tries it again.
EFI_STATUS BROWSER_ENGINE::Submit(STORE &Store) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (Store.Declared.Kind == EFI_IFR_VARSTORE_OP) {
    std::u16string Config = Header(Store.Declared) + ConfigBlock(0, Store.Edit);
    size_t Progress = 0;
    Status = S_.Route(Config, Progress);
  } else if (Store.Declared.Kind == EFI_IFR_VARSTORE_EFI_OP) {
    std::u16string Name = Store.Declared.Name;
    Status = S_.Fw.RuntimeServices()->SetVariable(Name.c_str(), &Store.Declared.Guid,
                                                  Store.Declared.Attributes, Store.Edit.size(),
                                                  Store.Edit.data());
  }
  if (!EFI_ERROR(Status)) {
    Store.Saved = Store.Edit;
  }
  return Status;
}

// Compares contents, so a change that is typed back is no longer dirty. Questions kept in Locals_
// do not count.
bool BROWSER_ENGINE::Dirty() const {
  return std::any_of(Stores_.begin(), Stores_.end(),
                     [](const auto &Entry) { return Entry.second.Edit != Entry.second.Saved; });
}

EFI_STATUS BROWSER_ENGINE::Save() {
  Refresh();
  if (!Open_) {
    return EFI_NOT_READY;
  }
  for (const FORM &F : Set_.Forms) {
    for (const STATEMENT &Q : F.Statements) {
      for (const QUESTION_CHECK &C : Q.Checks) {
        if (C.Kind == EFI_IFR_NO_SUBMIT_IF_OP && Evaluate(C.Expression, [&](EFI_QUESTION_ID Id) {
                                                   return QuestionNumber(Id);
                                                 }).value_or(false)) {
          LastError = Utf8(String(C.Error));
          return EFI_INVALID_PARAMETER;
        }
      }
    }
  }
  bool Sent = false;
  for (auto &[Id, Store] : Stores_) {
    if (Store.Edit == Store.Saved) {
      continue;
    }
    EFI_STATUS Status = Submit(Store);
    if (EFI_ERROR(Status)) {
      LastError =
          "the driver did not take varstore " + Utf8(Store.Declared.Name) + ": " + ToString(Status);
      Saves += Sent ? 1 : 0;
      return Status;
    }
    Sent = true;
  }
  Saves += Sent ? 1 : 0;
  return EFI_SUCCESS;
}

// Reads the stores again instead of copying Saved back, so changes made by the driver meanwhile
// show up. All stores are tried, and the last failure is returned.
EFI_STATUS BROWSER_ENGINE::Discard() {
  Refresh();
  if (!Open_) {
    return EFI_NOT_READY;
  }
  Locals_.clear();
  EFI_STATUS Result = EFI_SUCCESS;
  for (auto &[Id, Store] : Stores_) {
    EFI_STATUS Status = Load(Store);
    if (EFI_ERROR(Status)) {
      Result = Status;
    }
  }
  return Result;
}

// ---------------------------------------------------------------------------
// The browser's copies for the driver's BrowserCallback
// ---------------------------------------------------------------------------
BROWSER_ENGINE::STORE *BROWSER_ENGINE::FindStore(const EFI_GUID *Guid, const CHAR16 *Name) {
  Refresh();
  for (auto &[Id, Store] : Stores_) {
    if (Store.Declared.Kind == EFI_IFR_VARSTORE_NAME_VALUE_OP) {
      continue;
    }
    // A null Guid or Name matches any store; with both null, the lowest varstore id wins.
    if ((Guid == nullptr || SameGuid(*Guid, Store.Declared.Guid)) &&
        (Name == nullptr || Store.Declared.Name == Name)) {
      return &Store;
    }
  }
  return nullptr;
}

EFI_STATUS BROWSER_ENGINE::Results(const EFI_GUID *Guid, const CHAR16 *Name, std::u16string &Out) {
  STORE *Store = FindStore(Guid, Name);
  if (Store == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Submit joins this text directly to a header; with no header here, the leading separator is cut
  // off. Edit is used, so the driver sees unsaved changes.
  Out = ConfigBlock(0, Store->Edit).substr(1);
  return EFI_SUCCESS;
}

EFI_STATUS BROWSER_ENGINE::Accept(const EFI_GUID *Guid, const CHAR16 *Name,
                                  std::u16string_view In) {
  STORE *Store = FindStore(Guid, Name);
  if (Store == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Decoding into a copy of Edit keeps the bytes In does not name, and leaves the store untouched
  // if In is bad.
  std::vector<UINT8> Copy = Store->Edit;
  UINTN Size = Copy.size();
  size_t Progress = 0;
  EFI_STATUS Status = S_.ConfigToBlock(In, Copy.data(), Size, Progress);
  if (EFI_ERROR(Status)) {
    // The store's size is fixed by its declaration, so data reaching past it is a wrong argument
    // and not a buffer the caller could enlarge.
    return Status == EFI_BUFFER_TOO_SMALL ? EFI_INVALID_PARAMETER : Status;
  }
  // Saved is left alone, so the driver's change counts as an edit and goes out with the next Save.
  Store->Edit = std::move(Copy);
  return EFI_SUCCESS;
}

}  // namespace platform::hii
