// The device-path conversion protocols over the platform's text forms.
#include <cstring>

#include "platform/device_path_text.h"
#include "platform/guarded.h"
#include "platform/storage/nodes.h"

namespace platform {

namespace {

// Node chains that an image hands in are walked only when they end within a
// bound; a broken one converts to nothing.
constexpr size_t MaxPathSize = 64 * 1024;

// Adds up lengths until the node that ends the entire path; one that ends only an instance does
// not stop the walk. The lower bound keeps a length of 0 from repeating one node forever, and the
// total, end node included, may reach but not pass 65536 bytes.
bool WellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Total = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = nodes::Next(Node)) {
    size_t Length = nodes::Length(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || (Total += Length) > MaxPathSize) {
      return false;
    }
    if (nodes::IsEnd(Node) && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return true;
    }
  }
}

// Text must not be null and must end with a zero, which gives the view its length; callers test
// for null first.
std::u16string_view TextOf(const CHAR16 *Text) {
  return std::u16string_view(reinterpret_cast<const char16_t *>(Text));
}

// A pool copy for the image whose code called, or null when memory runs out.
void *PoolCopy(const void *Data, size_t Size, const void *ReturnAddress) {
  // The owner is the image whose code holds ReturnAddress; when none does, the current image takes
  // its place. The buffer is not freed here and passes to the caller.
  Firmware *Fw = Firmware::Current();
  EFI_HANDLE Owner = Fw->ImageContaining(ReturnAddress);
  void *Buffer = nullptr;
  if (EFI_ERROR(Fw->Memory().AllocatePool(EfiBootServicesData, Size, &Buffer,
                                          Owner != nullptr ? Owner : Fw->CurrentImage()))) {
    return nullptr;
  }
  std::memcpy(Buffer, Data, Size);
  return Buffer;
}

CHAR16 *TextResult(const std::u16string &Text, const void *ReturnAddress) {
  // The added one is the terminator, which c_str() supplies: 8 characters copy 18 bytes.
  return static_cast<CHAR16 *>(PoolCopy(Text.c_str(), (Text.size() + 1) * 2, ReturnAddress));
}

EFI_DEVICE_PATH_PROTOCOL *PathResult(const std::optional<std::vector<UINT8>> &Path,
                                     const void *ReturnAddress) {
  if (!Path) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      PoolCopy(Path->data(), Path->size(), ReturnAddress));
}

// The conversions answer null for every failure, a platform fault included.
template <class T, class F>
T *Convert(const char *Member, F &&Body) {
  // Set only once Body has returned, so a fault that leaves Body early keeps this null. The status
  // is dropped because the result is a bare pointer.
  T *Result = nullptr;
  (void)Guarded(Member, [&] {
    Result = Body();
    return EFI_SUCCESS;
  });
  return Result;
}

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                          BOOLEAN AllowShortcuts) {
  // Must be taken here, in the function the image calls: inside the lambda it would name a place
  // in the platform's own code, and PoolCopy could not find the calling image.
  const void *ReturnAddress = __builtin_return_address(0);
  return Convert<CHAR16>("ConvertDeviceNodeToText", [&]() -> CHAR16 * {
    // Only this node's length is checked, since a single node needs no end node after it.
    if (Node == nullptr || nodes::Length(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    return TextResult(DeviceNodeToText(Node, DisplayOnly), ReturnAddress);
  });
}

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                          BOOLEAN AllowShortcuts) {
  const void *ReturnAddress = __builtin_return_address(0);
  return Convert<CHAR16>("ConvertDevicePathToText", [&]() -> CHAR16 * {
    // The whole chain is measured before the conversion walks it, so one without an end gives
    // null.
    if (Path == nullptr || !WellFormed(Path)) {
      return nullptr;
    }
    return TextResult(DevicePathToText(Path, DisplayOnly), ReturnAddress);
  });
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *Text) {
  const void *ReturnAddress = __builtin_return_address(0);
  return Convert<EFI_DEVICE_PATH_PROTOCOL>("ConvertTextToDeviceNode", [&] {
    return Text == nullptr ? nullptr : PathResult(DeviceNodeFromText(TextOf(Text)), ReturnAddress);
  });
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *Text) {
  const void *ReturnAddress = __builtin_return_address(0);
  return Convert<EFI_DEVICE_PATH_PROTOCOL>("ConvertTextToDevicePath", [&] {
    return Text == nullptr ? nullptr : PathResult(DevicePathFromText(TextOf(Text)), ReturnAddress);
  });
}

}  // namespace

// The installed interfaces live here, on the heap, so their addresses hold until the destructor
// has run. Both installs share Handle, and the flags record which ones to undo.
struct DevicePathTextProtocols::State {
  Firmware &Fw;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ToText{NodeToText, PathToText};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL FromText{TextToNode, TextToPath};
  bool HasToText, HasFromText;
  State(Firmware &F, bool To, bool From) : Fw(F), HasToText(To), HasFromText(From) {}
};

DevicePathTextProtocols::DevicePathTextProtocols(Firmware &Fw, bool ToText, bool FromText)
    : S_(std::make_unique<State>(Fw, ToText, FromText)) {
  if (ToText) {
    (void)Fw.InstallProtocol(&S_->Handle, &S_->ToText);
  }
  if (FromText) {
    (void)Fw.InstallProtocol(&S_->Handle, &S_->FromText);
  }
}

DevicePathTextProtocols::~DevicePathTextProtocols() {
  // Comparing addresses first keeps this from calling into Fw once it is no longer the current
  // firmware. Without a live handle there is nothing to uninstall.
  if (Firmware::Current() != &S_->Fw || !S_->Fw.IsHandle(S_->Handle)) {
    return;
  }
  if (S_->HasFromText) {
    (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                                   &S_->FromText);
  }
  if (S_->HasToText) {
    (void)S_->Fw.UninstallProtocol(S_->Handle, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &S_->ToText);
  }
}

// Null when neither protocol was asked for.
EFI_HANDLE DevicePathTextProtocols::Handle() const {
  return S_->Handle;
}

}  // namespace platform
