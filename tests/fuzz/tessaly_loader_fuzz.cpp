// Fuzz target for the device-path file loader over arbitrary device paths: the
// connection walk, short-form matching against USB devices and partitions, and
// every loader row, in a host platform with one device of each kind, and the
// TFTP row's node checks at every node of the path. Paths are
// well-formed node chains (as the conversion hands them over); memory-mapped
// nodes are pointed into a buffer of the target's own. Every input must end
// with nothing of the loader's left allocated.
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "drivers/tessaly/file_loader.h"
#include "drivers/tessaly/tftp_loader.h"
#include "platform/disk.h"
#include "platform/dxe_services.h"
#include "platform/firmware.h"
#include "platform/firmware_volume.h"
#include "platform/load_file.h"
#include "platform/storage/nodes.h"
#include "platform/usb_device.h"
#include "support/disk_image.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "tests/fuzz/fuzz_check.h"

// The loader runs linked into the target, outside any image frame.
constinit const IMAGE_FRAME gImageFrame = {};

namespace {

UINT8 gRange[8192];

struct World {
  platform::Firmware Fw;
  std::unique_ptr<platform::DxeServices> Dxe;
  std::unique_ptr<platform::FirmwareVolume> Volume;
  std::unique_ptr<platform::LoadFileDevice> Pxe;
  std::unique_ptr<platform::UsbDevice> Usb;
  std::unique_ptr<platform::UsbDevice> Wwid;
  std::unique_ptr<platform::Disk> Disk;

  World() {
    Dxe = std::make_unique<platform::DxeServices>(Fw);
    Volume = std::make_unique<platform::FirmwareVolume>(
        Fw, EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}});
    Volume->AddFile({EFI_GUID{2, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                     EFI_FV_FILETYPE_FREEFORM,
                     0,
                     {{EFI_SECTION_PE32, {1, 2, 3}}},
                     {}});
    Volume->AddFile({EFI_GUID{3, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                     EFI_FV_FILETYPE_FREEFORM,
                     0,
                     {{EFI_SECTION_RAW, {4, 5}}},
                     {}});
    platform::nodes::PATH Pci;
    PCI_DEVICE_PATH Node{};
    platform::nodes::AppendNode(Pci, HARDWARE_DEVICE_PATH, HW_PCI_DP, Node);
    Pxe = std::make_unique<platform::LoadFileDevice>(Fw, Pci, std::vector<UINT8>(100, 7));
    Pxe->SetStarted(true);
    // One device of a class of its own, one whose interface names the class and
    // that has a serial number, for the short-form USB nodes to match.
    platform::UsbDescriptors Class;
    Class.VendorId = 0x781;
    Class.DeviceClass = 8;
    Usb = std::make_unique<platform::UsbDevice>(Fw, Pci, 1, Class);
    platform::UsbDescriptors Serial;
    Serial.VendorId = 0x781;
    Serial.ProductId = 1;
    Serial.InterfaceClass = 8;
    Serial.SerialNumber = u"S";
    this->Wwid = std::make_unique<platform::UsbDevice>(Fw, Pci, 2, Serial);
    std::filesystem::path Image =
        std::filesystem::temp_directory_path() / "tessaly-loader-fuzz.img";
    interop::DiskImageOptions Options;
    Options.FileName = "FDT.DTB";
    Options.FileContent = "tree";
    Disk =
        std::make_unique<platform::Disk>(Fw, interop::MakeDiskImage(Image, 4 << 20, Options).Path);
    std::filesystem::remove(Image);
    gImageHandle = Fw.FirmwareImage();
    (void)ServiceTablesConstructor(Fw.FirmwareImage(), Fw.SystemTable());
    (void)DxeServicesConstructor(Fw.FirmwareImage(), Fw.SystemTable());
  }
};

World &TheWorld() {
  static World W;
  return W;
}

// Memory-mapped nodes address the target's own buffer, keeping their order of
// start and end.
void AimMemoryNodes(EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !NodeIsEnd(Node); Node = NodeNext(Node)) {
    if (NodeType(Node) == HARDWARE_DEVICE_PATH && NodeSubType(Node) == HW_MEMMAP_DP &&
        NodeLength(Node) >= sizeof(MEMMAP_DEVICE_PATH)) {
      UINT8 *Bytes = reinterpret_cast<UINT8 *>(Node);
      UINT64 Base = reinterpret_cast<uintptr_t>(gRange);
      StoreLe64(Bytes + 8, Base + LoadLe64(Bytes + 8) % 4096);
      StoreLe64(Bytes + 16, Base + LoadLe64(Bytes + 16) % sizeof(gRange));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  World &W = TheWorld();
  std::vector<UINT8> Path(Data, Data + Size);
  platform::nodes::AppendEnd(Path);
  auto *Nodes = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  if (!DevicePathIsValid(Nodes, Path.size())) {
    return 0;
  }
  AimMemoryNodes(Nodes);
  // What the TFTP row reads behind a controller lies inside the nodes it checked.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Nodes; !NodeIsEnd(Node); Node = NodeNext(Node)) {
    TFTP_PATH_NODES Tftp;
    if (TftpPathNodesOf(Node, &Tftp) == EFI_SUCCESS) {
      CHECK(NodeLength(Node) >= sizeof(IPv4_DEVICE_PATH));
      CHECK(Tftp.File == NodeNext(Node));
      CHECK(4 + 2 * (Tftp.NameLength + 1) <= NodeLength(Tftp.File));
    }
  }
  std::vector<UINT8> Before = Path;
  size_t Live = W.Fw.Memory().LiveAllocations().size();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN ImageSize = 0;
  EFI_STATUS Status = LoadDevicePathFile(Nodes, AllocateAnyPages, &Image, &ImageSize);
  if (!EFI_ERROR(Status)) {
    CHECK(Image != 0);
    CHECK(W.Fw.BootServices()->FreePages(Image, PagesForSize(ImageSize)) == EFI_SUCCESS);
  } else {
    CHECK(Image == 0);
  }
  W.Pxe->SetStarted(true);
  CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
  CHECK(Path == Before);  // the caller's path is not changed
  CHECK(W.Fw.Faults().empty());
  return 0;
}
