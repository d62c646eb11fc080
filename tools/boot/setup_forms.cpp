/*
 * Finds registered form sets by title, if wanted only those of one controller, and prints their
 * forms as a platform::Browser renders them. Print and PrintRest both lead to PrintFormSet, which
 * records each handle in Printed_ and passes over those already there. PrintRest therefore belongs
 * after the Print calls, when only the leftovers remain.
 */
#include "tools/boot/setup_forms.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/browser.h"
#include "platform/setup_screen.h"
#include "uefi/device_path.h"

namespace boot {

std::vector<UINT8> DevicePathBytes(const platform::Firmware &Fw, EFI_HANDLE Handle) {
  std::vector<UINT8> Bytes;
  auto *Node = static_cast<const UINT8 *>(Fw.Protocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  while (Node != nullptr && Node[0] != END_DEVICE_PATH_TYPE) {
    size_t Length = Node[2] | Node[3] << 8;
    if (Length < 4) {
      break;  // not a path to walk any further
    }
    Bytes.insert(Bytes.end(), Node, Node + Length);
    Node += Length;
  }
  return Bytes;
}

namespace {

// Whether Path is Parent's path with exactly one node more.
bool OneNodeBelow(const std::vector<UINT8> &Path, const std::vector<UINT8> &Parent) {
  // Asking for more than 4 extra bytes guarantees that the length bytes of the next node, read
  // below, are there. An empty parent is refused because it would be a prefix of any path.
  if (Parent.empty() || Path.size() <= Parent.size() + 4 ||
      !std::equal(Parent.begin(), Parent.end(), Path.begin())) {
    return false;
  }
  size_t Node = Parent.size();
  // The node after the parent's must end exactly where the path ends: with a 30-byte parent and a
  // 67-byte path its length has to be 37. A second node below it makes the sum fall short.
  return Node + (Path[Node + 2] | Path[Node + 3] << 8) == Path.size();
}

}  // namespace

SetupForms::SetupForms(platform::Firmware &Fw, platform::Hii &Hii, bool Shown)
    : Fw_(Fw), Hii_(Hii), Shown_(Shown) {}

EFI_HII_HANDLE SetupForms::Find(std::string_view Title, EFI_HANDLE Controller) const {
  platform::Browser B(Hii_);
  std::vector<UINT8> ControllerPath;
  if (Controller != nullptr) {
    ControllerPath = DevicePathBytes(Fw_, Controller);
  }
  for (const platform::BrowserFormSet &Set : B.FormSets()) {
    // A controller without a device path gives empty bytes, which OneNodeBelow refuses, so the
    // search then finds nothing instead of falling back to the title alone.
    if (Set.Title == Title &&
        (Controller == nullptr ||
         OneNodeBelow(DevicePathBytes(Fw_, Set.DriverHandle), ControllerPath))) {
      return Set.Handle;
    }
  }
  return nullptr;
}

bool SetupForms::Print(std::string_view Title, EFI_HANDLE Controller) {
  EFI_HII_HANDLE FormSet = Find(Title, Controller);
  if (FormSet == nullptr) {
    if (Shown_) {
      // A string_view need not end in a NUL, so the length is passed along.
      std::printf("  no form set \"%.*s\" is registered\n", int(Title.size()), Title.data());
    }
    return false;
  }
  PrintFormSet(FormSet);
  return true;
}

void SetupForms::PrintRest() {
  std::vector<EFI_HII_HANDLE> Rest;
  std::vector<std::string> Unreadable;
  {
    // The handles and errors are copied out and this browser is gone before PrintFormSet opens one
    // of its own.
    platform::Browser B(Hii_);
    for (const platform::BrowserFormSet &Set : B.FormSets()) {
      if (Printed_.count(Set.Handle) == 0) {
        Rest.push_back(Set.Handle);
      }
    }
    Unreadable = B.FormSetErrors();
  }
  if (!Shown_ || (Rest.empty() && Unreadable.empty())) {
    return;
  }
  std::printf("\nThe other registered setup forms:\n");
  for (EFI_HII_HANDLE FormSet : Rest) {
    PrintFormSet(FormSet);
  }
  for (const std::string &Error : Unreadable) {
    std::printf("  not shown: %s\n", Error.c_str());
  }
}

void SetupForms::PrintFormSet(EFI_HII_HANDLE FormSet) {
  // The insert comes first, so a form set counts as printed even when output is off or opening it
  // fails below.
  if (!Printed_.insert(FormSet).second || !Shown_) {
    return;
  }
  platform::Browser B(Hii_);
  std::vector<EFI_FORM_ID> Forms;
  std::string Title;
  for (const platform::BrowserFormSet &Set : B.FormSets()) {
    if (Set.Handle == FormSet) {
      Forms = Set.Forms;
      Title = Set.Title;
    }
  }
  if (EFI_ERROR(B.Open(FormSet))) {
    std::printf("  \"%s\" cannot be opened: %s\n", Title.c_str(), B.LastError().c_str());
    return;
  }
  std::printf("\n%s", platform::PrintForm(B).c_str());
  EFI_FORM_ID First = B.FormId();
  std::vector<EFI_FORM_ID> Reached = {First};
  std::vector<std::string> References;
  for (const platform::BrowserStatement &S : B.Statements()) {
    // References back to the first form or to forms outside this set are not followed.
    if (S.Kind == platform::StatementKind::Reference && S.TargetForm != First &&
        std::count(Forms.begin(), Forms.end(), S.TargetForm) != 0) {
      // Prompts are collected before any is selected, since selecting one changes the form the
      // browser stands on.
      References.push_back(S.Prompt);
    }
  }
  for (const std::string &Reference : References) {
    if (EFI_ERROR(B.Select(Reference))) {
      std::printf("  \"%s\" cannot be entered: %s\n", Reference.c_str(), B.LastError().c_str());
      continue;
    }
    std::printf("%s", platform::PrintForm(B).c_str());
    // Notes the form the browser really arrived at; going back afterwards puts it on the first
    // form again, where the next prompt is found.
    Reached.push_back(B.FormId());
    (void)B.Back();
  }
  // What no reference led to is opened directly by its form ID, in the order the form set lists
  // it.
  for (EFI_FORM_ID Form : Forms) {
    if (std::count(Reached.begin(), Reached.end(), Form) != 0) {
      continue;
    }
    if (EFI_ERROR(B.Open(FormSet, nullptr, Form))) {
      std::printf("  form %u cannot be opened: %s\n", Form, B.LastError().c_str());
      continue;
    }
    std::printf("%s", platform::PrintForm(B).c_str());
  }
  B.Close();
}

}  // namespace boot
