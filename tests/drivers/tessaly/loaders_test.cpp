// Every loader row through the installation, with trees made by dtc on FAT
// partitions (GPT and MBR, full and short-form paths), firmware volumes, memory,
// a load-file device and a USB stick; the published table decompiled by dtc.
// Then the paths the loaders must refuse.
#include <functional>

#include "platform/disk.h"
#include "platform/firmware_volume.h"
#include "platform/load_file.h"
#include "platform/storage/nodes.h"
#include "platform/usb_device.h"
#include "support/disk_image.h"
#include "tests/drivers/tessaly/tessaly_fixture.h"

namespace tessaly_test {
namespace {

using platform::DeviceNodeToText;
using platform::DevicePathToText;
using platform::Utf16;

// The tests put a sample tree on a simulated device, write the device's path as text, make it the
// only default path and run the installation. ExpectInstalls then compares the published tree with
// the source, byte for byte and as dtc prints it, and looks for leaks. Refused paths go the same
// way but must end with an error and no leak. The simulated devices are local objects and have to
// stay alive while the installation runs. The allocation sweep first counts the allocations of a
// good run and then repeats it with each one failing in turn.
constexpr EFI_GUID kVolume = {
    0x6E3A1C52, 0x9B0D, 0x4F27, {0xB8, 0x41, 0x2C, 0x5E, 0x73, 0x90, 0xA6, 0x1D}};
// The tests also spell this GUID and the volume's out as text in their Fv and FvFile paths, so a
// change here has to be made there too.
constexpr EFI_GUID kFile = {
    0x4B6B2A1E, 0x0C5D, 0x4E6F, {0x9A, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B}};

// Built from a range, so zero bytes inside a tree are kept and do not end the string.
std::string AsString(const std::vector<UINT8> &Bytes) {
  return std::string(Bytes.begin(), Bytes.end());
}

// The result points into the vector and is valid only while that vector lives unchanged.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Path) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}

// The last node of a path (its hard-drive node for a partition).
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const std::vector<UINT8> &Path) {
  // Last trails Node by one step, so when the loop meets the end node it holds the node before it.
  // A path of nothing but an end node gives that end node back.
  const EFI_DEVICE_PATH_PROTOCOL *Last = AsPath(Path);
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Last; !platform::nodes::IsEnd(Node);
       Node = platform::nodes::Next(Node)) {
    Last = Node;
  }
  return Last;
}

// Builds a PCI root bridge node followed by one PCI device node with function 0. The tests tell
// their devices apart by the device number alone. It adds no end node, so Concat can put further
// nodes behind it.
std::vector<UINT8> PciPath(UINT8 Device) {
  platform::nodes::PATH Path;
  ACPI_HID_DEVICE_PATH Root{};
  Root.HID = EISA_PNP_ID(0x0A03);
  platform::nodes::AppendNode(Path, ACPI_DEVICE_PATH, ACPI_DP, Root);
  PCI_DEVICE_PATH Pci{};
  Pci.Device = Device;
  platform::nodes::AppendNode(Path, HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci);
  return Path;
}

// Gives a simulated USB device its identity. A UsbClass path in a test finds the device only if
// its fields equal these or are wildcards.
std::vector<UINT8> UsbClassNode(UINT16 Vid, UINT16 Pid, UINT8 Class, UINT8 Sub, UINT8 Proto) {
  platform::nodes::PATH Path;
  USB_CLASS_DEVICE_PATH Node{};
  Node.VendorId = Vid;
  Node.ProductId = Pid;
  Node.DeviceClass = Class;
  Node.DeviceSubClass = Sub;
  Node.DeviceProtocol = Proto;
  platform::nodes::AppendNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Node);
  return Path;
}

// A is taken by value, so the nodes are added to a copy and the caller's path stays as it was.
std::vector<UINT8> Concat(std::vector<UINT8> A, const std::vector<UINT8> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A USB stick as such sticks describe themselves: the class is the interface's.
constexpr char16_t kStickSerial[] = u"4C530001230712115231";
platform::UsbDescriptors StickDescriptors() {
  return {.VendorId = 0x0781,
          .ProductId = 0x5567,
          .InterfaceClass = 8,
          .InterfaceSubClass = 6,
          .InterfaceProtocol = 0x50,
          .SerialNumber = kStickSerial};
}

class LoadersTest : public TessalyTest {
 protected:
  // Tessaly starts before a test creates any device, so the devices have to be found at
  // installation time.
  void SetUp() override {
    TessalyTest::SetUp();
    ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  }

  // The file is named FDT.DTB because the paths in the tests end in that name. Fat32 asks for
  // FAT32; otherwise the width follows from the size, as the cases below show.
  interop::DiskImage MakeDisk(const std::string &Name, uint64_t Size, interop::PartitionTable Table,
                              const std::vector<UINT8> &Tree, bool Fat32 = false) {
    interop::DiskImageOptions Options;
    Options.Fat32 = Fat32;
    Options.Table = Table;
    Options.VolumeLabel = "TESSALY";
    Options.FileName = "FDT.DTB";
    Options.FileContent = AsString(Tree);
    return interop::MakeDiskImage(Scratch.Path() / Name, Size, Options);
  }

  // Installs from Path as the only default and checks the published tree with dtc.
  void ExpectInstalls(const std::u16string &Path, const std::vector<UINT8> &Expected) {
    SetDefaultPaths(Path);
    // A fatal failure leaves only this helper, so a test that loops over cases goes on with the
    // next one.
    ASSERT_STATUS(EFI_SUCCESS, InstallTree()) << platform::Utf8(Path);
    std::optional<std::vector<UINT8>> Tree = PublishedTree();
    ASSERT_TRUE(Tree.has_value());
    EXPECT_EQ(*Tree, Expected);
    EXPECT_EQ(DecompileTree(*Tree), DecompileTree(Expected));
    EXPECT_EQ(Leaks(), "");
  }
};

TEST_F(LoadersTest, FilesOnFatPartitionsByFullAndShortFormPaths) {
  // FatBits is checked against the mounted file system, so that a case really covers the width it
  // names: 4 MiB gives FAT12, and 40 MiB gives FAT16 unless FAT32 is asked for.
  struct Case {
    const char *Name;
    uint64_t Size;
    interop::PartitionTable Table;
    bool ShortForm;
    bool Fat32;
    int FatBits;
  } Cases[] = {
      {"GPT, full path, FAT16", 40 << 20, interop::PartitionTable::Gpt, false, false, 16},
      {"GPT, short form, FAT32", 40 << 20, interop::PartitionTable::Gpt, true, true, 32},
      {"MBR, full path, FAT12", 4 << 20, interop::PartitionTable::Mbr, false, false, 12},
      {"MBR, short form, FAT16", 40 << 20, interop::PartitionTable::Mbr, true, false, 16},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The case's name goes into the tree, so a table left by the case before cannot be taken for
    // this one's.
    std::vector<UINT8> Tree = SampleTree(C.Name);
    interop::DiskImage Image = MakeDisk("disk.img", C.Size, C.Table, Tree, C.Fat32);
    // Disk lives for one round only and is gone before the next round makes an image under the
    // same name.
    platform::Disk Disk(Fw, Image.Path.string());
    ASSERT_EQ(Disk.Partitions().size(), 1u);
    const platform::DiskPartition &Partition = Disk.Partitions()[0];
    ASSERT_NE(Partition.FileSystem, nullptr);
    EXPECT_EQ(Partition.FileSystem->FatBits(), C.FatBits);
    // The short form is just the partition's hard-drive node, from which the installer has to find
    // the disk; the full form names every node from the root.
    std::u16string Path = C.ShortForm ? DeviceNodeToText(LastNode(Partition.DevicePath))
                                      : DevicePathToText(AsPath(Partition.DevicePath));
    // The slash separates the nodes and the backslash begins the file's path on the volume.
    ExpectInstalls(Path + u"/\\FDT.DTB", Tree);
    // Shows that the loader closed the file and the volume's root after reading.
    EXPECT_EQ(Partition.FileSystem->OpenFiles(), 0u);
  }
}

TEST_F(LoadersTest, FirmwareVolumeFilesWithAndWithoutAPe32Section) {
  std::vector<UINT8> Tree = SampleTree("volume");
  platform::FirmwareVolume Volume(Fw, kVolume);
  std::u16string Path =
      u"Fv(6E3A1C52-9B0D-4F27-B841-2C5E7390A61D)/"
      u"FvFile(4B6B2A1E-0C5D-4E6F-9A7B-8C9D0E1F2A3B)";

  // The raw section comes first, so the loader has to choose by section type and not by position.
  platform::FfsFile WithPe32{kFile,
                             EFI_FV_FILETYPE_FREEFORM,
                             0,
                             {{EFI_SECTION_RAW, {1, 2, 3}}, {EFI_SECTION_PE32, Tree}},
                             {}};
  Volume.AddFile(WithPe32);
  ExpectInstalls(Path, Tree);

  // Without one the whole file is the blob, section headers included.
  platform::FfsFile Whole{kFile, EFI_FV_FILETYPE_FREEFORM, 0, {{EFI_SECTION_RAW, Tree}}, {}};
  // The name is kFile again, so the bytes expected below are found only if this file takes the
  // place of the one with the PE32 section.
  Volume.AddFile(Whole);
  SetDefaultPaths(Path);
  ASSERT_STATUS(EFI_SUCCESS, InstallTree());
  const UINT8 *Table = static_cast<const UINT8 *>(PublishedTable());
  // This blob starts with a section header and not with a tree, so the table is compared as plain
  // bytes instead of through ExpectInstalls.
  std::vector<UINT8> Expected = platform::FfsFileData(Whole);
  EXPECT_EQ(std::vector<UINT8>(Table, Table + Expected.size()), Expected);
  EXPECT_EQ(Leaks(), "");

  Volume.RemoveFile(kFile);
  SetDefaultPaths(Path);
  // The volume is still there; only the file is missing.
  EXPECT_STATUS(EFI_NOT_FOUND, InstallTree());
}

TEST_F(LoadersTest, AMemoryRange) {
  std::vector<UINT8> Tree = SampleTree("memory");
  ExpectInstalls(MemoryPath(Tree), Tree);
}

// Two network cards, both with their base code left running: only the one whose
// load-file protocol is asked is stopped.
TEST_F(LoadersTest, ALoadFileDeviceWhosePxeBaseCodeWasLeftRunning) {
  std::vector<UINT8> Tree = SampleTree("pxe");
  platform::LoadFileDevice Other(Fw, PciPath(3), SampleTree("other"));
  platform::LoadFileDevice Device(Fw, PciPath(4), Tree);
  Other.SetStarted(true);
  Device.SetStarted(true);
  ExpectInstalls(DevicePathToText(AsPath(Device.DevicePath())), Tree);
  EXPECT_EQ(Device.StopCalls(), 1u);
  EXPECT_EQ(Other.StopCalls(), 0u) << "another card's base code was stopped";
}

// A load-file device may deliver less than it announced: the pages are those of the
// file delivered, so that the installation gives back what was allocated.
TEST_F(LoadersTest, ALoadFileDeviceThatDeliversLessThanItAnnounced) {
  std::vector<UINT8> Tree = SampleTree("short");
  ASSERT_LT(Tree.size(), 4096u);
  platform::LoadFileDevice Device(Fw, PciPath(4), Tree);
  Device.SetAnnouncedSize(3 * 4096 - 7);
  ExpectInstalls(DevicePathToText(AsPath(Device.DevicePath())), Tree);
}

// An empty file is no device tree, whichever device it comes from: the loaders refuse it
// before any pages are asked for, and nothing is published.
TEST_F(LoadersTest, AnEmptyFileIsNoDeviceTree) {
  interop::DiskImage Made = MakeDisk("empty.img", 8 << 20, interop::PartitionTable::Gpt, {});
  platform::Disk Disk(Fw, Made.Path.string());
  platform::LoadFileDevice Empty(Fw, PciPath(4), {});
  platform::LoadFileDevice Vanishing(Fw, PciPath(5), {});
  Vanishing.SetAnnouncedSize(100);
  struct Case {
    const char *Name;
    std::u16string Path;
  } Cases[] = {
      {"an empty file of a file system",
       DevicePathToText(AsPath(Disk.Partitions().at(0).DevicePath)) + u"/\\FDT.DTB"},
      {"a load-file device with nothing to give", DevicePathToText(AsPath(Empty.DevicePath()))},
      {"a load-file device that delivers nothing of what it announced",
       DevicePathToText(AsPath(Vanishing.DevicePath()))},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetDefaultPaths(C.Path);
    EXPECT_STATUS(EFI_END_OF_FILE, InstallTree());
    EXPECT_EQ(PublishedTable(), nullptr);
    EXPECT_EQ(Leaks(), "");
  }
}

// USB devices as a USB bus driver presents them, named only by USB(port,interface)
// nodes: a short-form class or WWID node is matched against what each device's USB I/O
// protocol says of it.
TEST_F(LoadersTest, AUsbStickByItsClassOrWwidFromItsDescriptors) {
  std::vector<UINT8> Tree = SampleTree("usb");
  interop::DiskImage Image = MakeDisk("stick.img", 8 << 20, interop::PartitionTable::Mbr, Tree);
  platform::UsbDevice Other(Fw, PciPath(2), 1,
                            {.VendorId = 0x1234,
                             .ProductId = 0x1,
                             .InterfaceClass = 3,
                             .InterfaceSubClass = 1,
                             .InterfaceProtocol = 1});
  // A device of a class of its own whose interface looks like a stick's: found before
  // the stick, and no stick.
  platform::UsbDescriptors Composite = StickDescriptors();
  Composite.VendorId = 0x0BDA;
  Composite.DeviceClass = 0xEF;
  Composite.DeviceSubClass = 2;
  Composite.DeviceProtocol = 1;
  platform::UsbDevice Decoy(Fw, PciPath(3), 1, Composite);
  // A serial longer than a path holds: the path keeps its last 64 characters.
  platform::UsbDescriptors Long = StickDescriptors();
  Long.VendorId = 0x0951;
  Long.SerialNumber = std::u16string(6, u'X') + std::u16string(64, u'7');
  interop::DiskImage LongImage = MakeDisk("long.img", 8 << 20, interop::PartitionTable::Mbr, Tree);
  platform::UsbDevice LongSerial(Fw, PciPath(4), 1, Long, LongImage.Path.string(),
                                 LongImage.PartitionOffset);
  platform::UsbDevice Stick(Fw, PciPath(3), 3, StickDescriptors(), Image.Path.string(),
                            Image.PartitionOffset);
  // The stick's second interface, of another class: the same device, another interface.
  platform::UsbDescriptors Second = StickDescriptors();
  Second.InterfaceNumber = 1;
  Second.InterfaceClass = 3;
  platform::UsbDevice SecondInterface(Fw, PciPath(3), 3, Second);
  EXPECT_EQ(DevicePathToText(AsPath(Stick.DevicePath())),
            u"PciRoot(0x0)/Pci(0x3,0x0)/USB(0x3,0x0)");
  std::u16string Serial = kStickSerial;
  struct Case {
    const char *Name;
    std::u16string Node;
    bool Found;
  } Cases[] = {
      {"all wildcards: the first USB device met", u"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)", false},
      {"mass storage by its interface", u"UsbClass(0xFFFF,0xFFFF,0x8,0x6,0x50)", true},
      {"vendor and product", u"UsbClass(0x781,0x5567,0xFF,0xFF,0xFF)", true},
      {"a class of the device's own", u"UsbClass(0xFFFF,0xFFFF,0xEF,0x2,0x1)", false},
      {"no such device", u"UsbClass(0x781,0x1,0xFF,0xFF,0xFF)", false},
      {"WWID", u"UsbWwid(0x781,0x5567,0x0,\"" + Serial + u"\")", true},
      {"WWID of the last 64 characters",
       u"UsbWwid(0x951,0x5567,0x0,\"" + std::u16string(64, u'7') + u"\")", true},
      {"WWID of another serial", u"UsbWwid(0x781,0x5567,0x0,\"4C530001230712115232\")", false},
      {"WWID of a part of the serial", u"UsbWwid(0x781,0x5567,0x0,\"" + Serial.substr(4) + u"\")",
       false},
      {"WWID of the second interface", u"UsbWwid(0x781,0x5567,0x1,\"" + Serial + u"\")", false},
      {"WWID of the wrong product", u"UsbWwid(0x781,0x5568,0x0,\"" + Serial + u"\")", false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::u16string Path = C.Node + u"/\\FDT.DTB";
    if (C.Found) {
      ExpectInstalls(Path, Tree);
    } else {
      SetDefaultPaths(Path);
      // A device without a file system, or none at all (looked for again after every
      // controller was connected).
      EXPECT_TRUE(EFI_ERROR(InstallTree()));
      EXPECT_EQ(PublishedTable(), nullptr);
      EXPECT_EQ(Leaks(), "");
    }
    (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
  }
}

TEST_F(LoadersTest, ADeviceTheDispatcherStartsIsFoundAfterConnectingEverything) {
  std::vector<UINT8> Tree = SampleTree("dispatched");
  interop::DiskImage Image = MakeDisk("late.img", 8 << 20, interop::PartitionTable::Mbr, Tree);
  std::unique_ptr<platform::UsbDevice> Late;
  Dxe->QueueDriver([&] {
    Late = std::make_unique<platform::UsbDevice>(Fw, PciPath(5), 1, StickDescriptors(),
                                                 Image.Path.string(), Image.PartitionOffset);
  });
  ExpectInstalls(u"UsbClass(0x781,0x5567,0x8,0x6,0x50)/\\FDT.DTB", Tree);
  EXPECT_GE(Dxe->DispatchCalls(), 1u);
}

// Every allocation of an installation through each loader failed in turn: the
// installation fails cleanly or installs, and nothing but a published copy stays
// (the loaders give back their pages and the volume's section buffer on every
// failure).
TEST_F(LoadersTest, AnAllocationFailureInAnyLoaderLosesNothing) {
  std::vector<UINT8> Tree = SampleTree("sweep");
  interop::DiskImage Made = MakeDisk("sweep.img", 8 << 20, interop::PartitionTable::Gpt, Tree);
  platform::Disk Disk(Fw, Made.Path.string());
  platform::FirmwareVolume Volume(Fw, kVolume);
  Volume.AddFile({kFile, EFI_FV_FILETYPE_FREEFORM, 0, {{EFI_SECTION_PE32, Tree}}, {}});
  constexpr EFI_GUID kWhole = {0x11, 0x22, 0x33, {1, 2, 3, 4, 5, 6, 7, 8}};
  Volume.AddFile({kWhole, EFI_FV_FILETYPE_FREEFORM, 0, {{EFI_SECTION_RAW, Tree}}, {}});
  platform::LoadFileDevice Pxe(Fw, PciPath(4), Tree);
  platform::UsbDevice Stick(Fw, PciPath(3), 1, StickDescriptors(), Made.Path.string(),
                            Made.PartitionOffset);
  const platform::DiskPartition &Partition = Disk.Partitions().at(0);
  std::u16string Fv = u"Fv(6E3A1C52-9B0D-4F27-B841-2C5E7390A61D)/";
  struct Case {
    const char *Name;
    std::u16string Path;
  } Cases[] = {
      {"file system, full path", DevicePathToText(AsPath(Partition.DevicePath)) + u"/\\FDT.DTB"},
      {"file system, short-form hard drive",
       DeviceNodeToText(LastNode(Partition.DevicePath)) + u"/\\FDT.DTB"},
      {"file system, short-form USB class", u"UsbClass(0x781,0x5567,0x8,0x6,0x50)/\\FDT.DTB"},
      {"file system, short-form USB WWID",
       u"UsbWwid(0x781,0x5567,0x0,\"" + std::u16string(kStickSerial) + u"\")/\\FDT.DTB"},
      {"firmware volume, PE32 section", Fv + u"FvFile(4B6B2A1E-0C5D-4E6F-9A7B-8C9D0E1F2A3B)"},
      {"firmware volume, whole file", Fv + u"FvFile(00000011-0022-0033-0102-030405060708)"},
      {"load file after a PXE stop", DevicePathToText(AsPath(Pxe.DevicePath()))},
      {"memory range", MemoryPath(Tree)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetDefaultPaths(C.Path);
    Pxe.SetStarted(true);
    UINT64 Before = Fw.Memory().AllocationCount(Image);
    ASSERT_STATUS(EFI_SUCCESS, InstallTree());
    UINT64 Count = Fw.Memory().AllocationCount(Image) - Before;
    ASSERT_GE(Count, 3u);  // the path, the loader's pages, the runtime copy at least
    for (UINT64 N = 1; N <= Count; N++) {
      SCOPED_TRACE(N);
      (void)Fw.BootServices()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
      Pxe.SetStarted(true);
      Fw.Memory().FailAllocation(N, Image);
      EFI_STATUS Status = InstallTree();
      EXPECT_TRUE(Fw.Memory().FailureInjected());
      Fw.Memory().CancelFailure();
      if (EFI_ERROR(Status)) {
        EXPECT_EQ(PublishedTable(), nullptr);
      } else {
        EXPECT_NE(PublishedTable(), nullptr);
      }
      EXPECT_EQ(Leaks(), "");
      EXPECT_EQ(Partition.FileSystem->OpenFiles(), 0u);
    }
  }
}

// Firmware without a DXE services table (U-Boot) dispatches nothing: a path
// that matches no device is looked for once more and then not found.
class NoDispatcherTest : public LoadersTest {
 protected:
  void SetUp() override {
    // Calls the base fixture directly and skips LoadersTest's SetUp, which would start Tessaly
    // while the DXE services still exist. They have to be gone before the driver starts.
    TessalyTest::SetUp();
    Dxe.reset();
    ASSERT_STATUS(EFI_SUCCESS, StartTessaly());
  }
};

TEST_F(NoDispatcherTest, NothingIsDispatched) {
  std::vector<UINT8> Tree = SampleTree("no dispatcher");
  platform::LoadFileDevice Device(Fw, PciPath(4), Tree);
  // A device that is already present installs as usual, so the missing services cost only the
  // search for late ones.
  ExpectInstalls(DevicePathToText(AsPath(Device.DevicePath())), Tree);
  SetDefaultPaths(u"UsbClass(0x781,0x5567,0x8,0x6,0x50)/\\FDT.DTB");
  EXPECT_STATUS(EFI_NOT_FOUND, InstallTree());
  EXPECT_EQ(Leaks(), "");
}

// Paths a user may type that the loaders must refuse with a clear status and
// without reading past a node or losing memory.
TEST_F(LoadersTest, MalformedAndHostilePathsAreRefused) {
  // A device whose own path carries a short-form node it matches.
  platform::UsbDevice Looping(
      Fw, Concat(PciPath(6), UsbClassNode(1, 2, 3, 4, 5)), 1,
      {.VendorId = 1, .ProductId = 2, .DeviceClass = 3, .DeviceSubClass = 4, .DeviceProtocol = 5});
  platform::LoadFileDevice Stuck(Fw, PciPath(7), SampleTree("stuck"));
  Stuck.SetStarted(true);
  Stuck.SetRestartsAfterStop(true);
  struct Case {
    const char *Name;
    std::u16string Path;
    EFI_STATUS Expected;
  } Cases[] = {
      {"hard-drive node shorter than its record", u"Path(4,1,01000000)/\\FDT.DTB",
       EFI_INVALID_PARAMETER},
      {"USB WWID node shorter than its record", u"Path(3,16,0100)/\\FDT.DTB",
       EFI_INVALID_PARAMETER},
      {"USB class node shorter than its record", u"Path(3,15,FFFF)/\\FDT.DTB",
       EFI_INVALID_PARAMETER},
      {"memory range ending below its start", u"MemoryMapped(0xB,0x2000,0x1000)",
       EFI_INVALID_PARAMETER},
      {"empty memory range", u"MemoryMapped(0xB,0x1000,0x1000)", EFI_INVALID_PARAMETER},
      {"memory-mapped node shorter than its record", u"Path(1,3,0B000000)", EFI_INVALID_PARAMETER},
      {"expansion yielding another short form",
       u"UsbClass(0x1,0x2,0x3,0x4,0x5)/"
       u"UsbWwid(0x1,0x2,0x0,\"S\")/\\FDT.DTB",
       EFI_NOT_FOUND},
      {"load-file device that never lets go", DevicePathToText(AsPath(Stuck.DevicePath())),
       EFI_ALREADY_STARTED},
      {"hard drive that matches nothing",
       u"HD(1,GPT,01020304-0506-0708-090A-0B0C0D0E0F10,0x800,0x1000)/\\FDT.DTB", EFI_NOT_FOUND},
      {"device without a loader for the rest",
       DevicePathToText(AsPath(Looping.DevicePath())) + u"/Vlan(5)", EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetDefaultPaths(C.Path);
    EXPECT_STATUS(C.Expected, InstallTree());
    EXPECT_EQ(PublishedTable(), nullptr);
    EXPECT_EQ(Leaks(), "");
  }
  // Bounded: a first call and three more after each stop.
  EXPECT_EQ(Stuck.LoadFileCalls(), 4u);
}

}  // namespace
}  // namespace tessaly_test
