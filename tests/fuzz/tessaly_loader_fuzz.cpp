// Fuzz target for the device-path file loader, in a host platform with one device
// of each kind. The first byte of an input picks what the rest is:
//   0  an arbitrary device path: the connection walk, short-form matching against
//      USB devices and partitions, and every loader row, and the TFTP row's node
//      checks at every node of the path. Paths are well-formed node chains (as the
//      conversion hands them over); memory-mapped nodes are pointed into a buffer
//      of the target's own;
//   1  a TFTP download from a network controller (addresses static or from DHCP,
//      any file name) whose server answers every request with the input's packets:
//      OACKs with any tsize and options, DATA of any block number and size, ERRORs
//      and bytes of any kind, then an ERROR that ends what the input left open;
//   2  a load from a load-file device whose every answer (status, size, bytes
//      written) is the input's.
// Every input must end with nothing of the loader's left allocated.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/tessaly/file_loader.h"
#include "drivers/tessaly/tftp_loader.h"
#include "platform/disk.h"
#include "platform/dxe_services.h"
#include "platform/firmware.h"
#include "platform/firmware_volume.h"
#include "platform/load_file.h"
#include "platform/net/dhcp4.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "platform/storage/nodes.h"
#include "platform/usb_device.h"
#include "support/disk_image.h"
#include "support/image_frame.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "tests/fuzz/fuzz_check.h"
#include "uefi/protocol/load_file.h"

// The loader runs linked into the target, outside any image frame.
constinit const IMAGE_FRAME gImageFrame = {};

namespace {

UINT8 gRange[8192];

// ---------------------------------------------------------------------------
// A TFTP server on the loopback that plays the input's packets
// ---------------------------------------------------------------------------

// Answers each read request with the next exchange of the script, every packet at
// once (the client takes them from its socket in order), and then with an ERROR,
// so that no transfer waits for a timeout. Anything else a client sends is read
// and dropped.
class SCRIPTED_TFTP_SERVER {
 public:
  SCRIPTED_TFTP_SERVER() {
    Fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    CHECK(Fd_ >= 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(Fd_, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0);
    socklen_t Length = sizeof(Address);
    CHECK(getsockname(Fd_, reinterpret_cast<sockaddr *>(&Address), &Length) == 0);
    Port_ = ntohs(Address.sin_port);
    timeval Slice = {0, 100000};
    CHECK(setsockopt(Fd_, SOL_SOCKET, SO_RCVTIMEO, &Slice, sizeof(Slice)) == 0);
    Thread_ = std::thread([this] { Serve(); });
  }
  ~SCRIPTED_TFTP_SERVER() {
    Quit_ = true;
    Thread_.join();
    close(Fd_);
  }
  UINT16 Port() const { return Port_; }
  void Play(std::vector<std::vector<std::vector<UINT8>>> Exchanges) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    Exchanges_ = std::move(Exchanges);
    Next_ = 0;
  }

 private:
  void Serve() {
    static const UINT8 End[] = {0, 5, 0, 0, 'e', 'n', 'd', 0};
    std::vector<UINT8> Packet(65536);
    while (!Quit_) {
      sockaddr_in From{};
      socklen_t Length = sizeof(From);
      ssize_t Got = recvfrom(Fd_, Packet.data(), Packet.size(), 0,
                             reinterpret_cast<sockaddr *>(&From), &Length);
      if (Got < 2 || Packet[0] != 0 || Packet[1] != EFI_MTFTP4_OPCODE_RRQ) {
        continue;
      }
      std::lock_guard<std::mutex> Lock(Mutex_);
      if (Next_ < Exchanges_.size()) {
        for (const std::vector<UINT8> &Answer : Exchanges_[Next_]) {
          (void)sendto(Fd_, Answer.data(), Answer.size(), 0, reinterpret_cast<sockaddr *>(&From),
                       Length);
        }
        Next_++;
      }
      (void)sendto(Fd_, End, sizeof(End), 0, reinterpret_cast<sockaddr *>(&From), Length);
    }
  }

  int Fd_ = -1;
  UINT16 Port_ = 0;
  std::atomic<bool> Quit_{false};
  std::mutex Mutex_;
  std::vector<std::vector<std::vector<UINT8>>> Exchanges_;
  size_t Next_ = 0;
  std::thread Thread_;
};

// ---------------------------------------------------------------------------
// A load-file device that answers what the input says
// ---------------------------------------------------------------------------

struct LOAD_FILE_ANSWER {
  EFI_STATUS Status;
  UINTN Size;     // what BufferSize is set to
  UINTN Written;  // bytes written, within the caller's buffer
};

std::vector<LOAD_FILE_ANSWER> gLoadFileAnswers;
size_t gLoadFileCalls;

EFI_STATUS EFIAPI ScriptedLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                   BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  CHECK(BufferSize != nullptr);
  if (gLoadFileCalls >= gLoadFileAnswers.size()) {
    return EFI_NOT_FOUND;
  }
  const LOAD_FILE_ANSWER &Answer = gLoadFileAnswers[gLoadFileCalls++];
  if (Buffer != nullptr) {
    std::memset(Buffer, 0x5A, Answer.Written < *BufferSize ? Answer.Written : *BufferSize);
  }
  *BufferSize = Answer.Size;
  return Answer.Status;
}

EFI_STATUS EFIAPI ScriptedPxeStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  return EFI_SUCCESS;
}

EFI_LOAD_FILE_PROTOCOL gScriptedLoadFile = {ScriptedLoadFile};
EFI_PXE_BASE_CODE_PROTOCOL gScriptedPxe = [] {
  EFI_PXE_BASE_CODE_PROTOCOL Pxe{};
  Pxe.Stop = ScriptedPxeStop;
  return Pxe;
}();

struct World {
  platform::Firmware Fw;
  std::unique_ptr<platform::DxeServices> Dxe;
  std::unique_ptr<platform::FirmwareVolume> Volume;
  std::unique_ptr<platform::LoadFileDevice> Pxe;
  std::unique_ptr<platform::UsbDevice> Usb;
  std::unique_ptr<platform::UsbDevice> Wwid;
  std::unique_ptr<platform::Disk> Disk;
  std::unique_ptr<platform::Nic> Nic;
  std::unique_ptr<SCRIPTED_TFTP_SERVER> Tftp;
  platform::nodes::PATH ScriptedLoadFilePath;
  platform::nodes::PATH ScriptedLoadFileInstalled;  // with its end node, on the handle
  EFI_HANDLE ScriptedLoadFileHandle = nullptr;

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

    platform::NicOptions NicOptions;
    NicOptions.Tcp4 = false;
    NicOptions.PciDevice = 5;
    Nic = std::make_unique<platform::Nic>(Fw, NicOptions);
    Tftp = std::make_unique<SCRIPTED_TFTP_SERVER>();
    Nic->Mtftp4()->SetDefaultServerPort(Tftp->Port());

    PCI_DEVICE_PATH Device{};
    Device.Device = 7;
    platform::nodes::AppendNode(ScriptedLoadFilePath, HARDWARE_DEVICE_PATH, HW_PCI_DP, Device);
    ScriptedLoadFileInstalled = ScriptedLoadFilePath;
    platform::nodes::AppendEnd(ScriptedLoadFileInstalled);
    CHECK(Fw.BootServices()->InstallMultipleProtocolInterfaces(
              &ScriptedLoadFileHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
              ScriptedLoadFileInstalled.data(), &EFI_LOAD_FILE_PROTOCOL_GUID, &gScriptedLoadFile,
              &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &gScriptedPxe, nullptr) == EFI_SUCCESS);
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

// ---------------------------------------------------------------------------
// The TFTP server's packets
// ---------------------------------------------------------------------------

void PutBe16(std::vector<UINT8> &Packet, UINT16 Value) {
  Packet.push_back(UINT8(Value >> 8));
  Packet.push_back(UINT8(Value));
}

void PutText(std::vector<UINT8> &Packet, const std::string &Text) {
  Packet.insert(Packet.end(), Text.begin(), Text.end());
  Packet.push_back(0);
}

// One packet of the server: mostly the kinds a transfer expects, in its order,
// with the input's numbers.
std::vector<UINT8> ServerPacket(FuzzedDataProvider &Input, UINT16 &Block) {
  std::vector<UINT8> Packet;
  switch (Input.ConsumeIntegralInRange(0, 9)) {
    case 0:
    case 1: {
      PutBe16(Packet, EFI_MTFTP4_OPCODE_OACK);
      int Options = Input.ConsumeIntegralInRange(0, 3);
      for (int Index = 0; Index < Options; Index++) {
        PutText(Packet, Input.ConsumeBool() ? "tsize" : Input.ConsumeRandomLengthString(12));
        PutText(Packet, Input.ConsumeBool() ? std::to_string(Input.ConsumeIntegral<UINT32>())
                                            : Input.ConsumeRandomLengthString(24));
      }
      break;
    }
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      PutBe16(Packet, EFI_MTFTP4_OPCODE_DATA);
      Block = Input.ConsumeIntegralInRange(0, 7) != 0 ? UINT16(Block + 1)
                                                      : Input.ConsumeIntegral<UINT16>();
      PutBe16(Packet, Block);
      size_t Length = Input.ConsumeBool() ? 512 : Input.ConsumeIntegralInRange<size_t>(0, 1468);
      Packet.resize(Packet.size() + Length, UINT8(Block));
      break;
    }
    case 7:
    case 8:
      PutBe16(Packet, EFI_MTFTP4_OPCODE_ERROR);
      PutBe16(Packet, Input.ConsumeIntegralInRange<UINT16>(0, 8));
      PutText(Packet, Input.ConsumeRandomLengthString(32));
      break;
    default:
      Packet = Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange(0, 32));
      break;
  }
  return Packet;
}

// A download from the network controller, as the TFTP row makes it.
EFI_STATUS TftpDownload(World &W, FuzzedDataProvider &Input, EFI_PHYSICAL_ADDRESS *Image,
                        UINTN *ImageSize) {
  bool Static = Input.ConsumeIntegralInRange(0, 3) != 0;
  std::string Name = Input.ConsumeBool() ? "fdt.dtb" : Input.ConsumeRandomLengthString(24);
  std::vector<std::vector<std::vector<UINT8>>> Exchanges(Input.ConsumeIntegralInRange(0, 4));
  for (std::vector<std::vector<UINT8>> &Exchange : Exchanges) {
    UINT16 Block = 0;
    Exchange.resize(Input.ConsumeIntegralInRange(0, 12));
    for (std::vector<UINT8> &Packet : Exchange) {
      Packet = ServerPacket(Input, Block);
    }
  }
  W.Tftp->Play(std::move(Exchanges));

  std::unique_ptr<platform::Dhcp4Service> Dhcp;
  if (!Static) {
    // A new server for every input: a lease one input left must not meet the next.
    platform::Dhcp4ServiceOptions Options;
    platform::Nic *Port = W.Nic.get();
    Options.SnpMode = [Port] { return Port->Mode(); };
    Dhcp = std::make_unique<platform::Dhcp4Service>(W.Fw, W.Nic->Handle(), Options);
    platform::Dhcp4ScriptedOffer Offer;
    Offer.Offer.YourAddress = {{127, 0, 0, 1}};
    Offer.Offer.ServerAddress = {{127, 0, 0, 1}};
    Offer.Offer.Options = {platform::Dhcp4Option::Address(1, {{255, 0, 0, 0}}),
                           platform::Dhcp4Option::Address(54, {{127, 0, 0, 1}})};
    Offer.AnswerRequest = Input.ConsumeIntegralInRange(0, 7) != 0;
    Dhcp->SetOffers({Offer});
  }

  platform::nodes::PATH Path = platform::nodes::WithoutEnd(W.Nic->DevicePath());
  IPv4_DEVICE_PATH Ipv4{};
  Ipv4.LocalIpAddress = {{127, 0, 0, 1}};
  Ipv4.RemoteIpAddress = {{127, 0, 0, 1}};
  Ipv4.RemotePort = 69;
  Ipv4.Protocol = 17;
  Ipv4.StaticIpAddress = Static;
  Ipv4.SubnetMask = {{255, 0, 0, 0}};
  platform::nodes::AppendNode(Path, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4);
  platform::nodes::AppendFilePath(Path, std::u16string(Name.begin(), Name.end()));
  platform::nodes::AppendEnd(Path);
  EFI_STATUS Status = LoadDevicePathFile(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                         AllocateAnyPages, Image, ImageSize);
  W.Tftp->Play({});
  Dhcp.reset();
  return Status;
}

// A load from the load-file device whose answers are the input's.
EFI_STATUS LoadFileDownload(World &W, FuzzedDataProvider &Input, EFI_PHYSICAL_ADDRESS *Image,
                            UINTN *ImageSize) {
  static constexpr EFI_STATUS Statuses[] = {
      EFI_SUCCESS,      EFI_BUFFER_TOO_SMALL, EFI_ALREADY_STARTED, EFI_NOT_FOUND,
      EFI_DEVICE_ERROR, EFI_NO_MEDIA,         EFI_ABORTED,         EFI_WARN_FILE_SYSTEM};
  gLoadFileAnswers.resize(Input.ConsumeIntegralInRange(0, 8));
  for (LOAD_FILE_ANSWER &Answer : gLoadFileAnswers) {
    Answer.Status = Input.PickValueInArray(Statuses);
    Answer.Size = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<UINTN>(0, 3 * EFI_PAGE_SIZE)
                                      : Input.ConsumeIntegral<UINTN>();
    Answer.Written = Input.ConsumeIntegralInRange<UINTN>(0, 3 * EFI_PAGE_SIZE);
  }
  gLoadFileCalls = 0;
  platform::nodes::PATH Path = W.ScriptedLoadFilePath;
  platform::nodes::AppendEnd(Path);
  return LoadDevicePathFile(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                            AllocateAnyPages, Image, ImageSize);
}

// The loaded file: pages of the size reported, which the caller frees.
void CheckLoaded(World &W, EFI_STATUS Status, EFI_PHYSICAL_ADDRESS Image, UINTN ImageSize) {
  if (!EFI_ERROR(Status)) {
    CHECK(Image != 0);
    volatile UINT8 Last = reinterpret_cast<const UINT8 *>(Image)[ImageSize ? ImageSize - 1 : 0];
    (void)Last;
    CHECK(W.Fw.BootServices()->FreePages(Image, PagesForSize(ImageSize)) == EFI_SUCCESS);
  } else {
    CHECK(Image == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  World &W = TheWorld();
  if (Size == 0) {
    return 0;
  }
  if (Data[0] % 3 != 0) {
    FuzzedDataProvider Input(Data + 1, Size - 1);
    size_t Live = W.Fw.Memory().LiveAllocations().size();
    EFI_PHYSICAL_ADDRESS Image = 0;
    UINTN ImageSize = 0;
    EFI_STATUS Status = Data[0] % 3 == 1 ? TftpDownload(W, Input, &Image, &ImageSize)
                                         : LoadFileDownload(W, Input, &Image, &ImageSize);
    CheckLoaded(W, Status, Image, ImageSize);
    CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
    CHECK(W.Fw.Faults().empty());
    W.Fw.Console().Out().Clear();
    return 0;
  }
  std::vector<UINT8> Path(Data + 1, Data + Size);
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
  CheckLoaded(W, Status, Image, ImageSize);
  W.Pxe->SetStarted(true);
  CHECK(W.Fw.Memory().LiveAllocations().size() == Live);
  CHECK(Path == Before);  // the caller's path is not changed
  CHECK(W.Fw.Faults().empty());
  W.Fw.Console().Out().Clear();
  return 0;
}
