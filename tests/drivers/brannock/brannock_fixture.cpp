#include "tests/drivers/brannock/brannock_fixture.h"

#include <cstdio>
#include <cstring>

#include "drivers/brannock/initiator_name.h"
#include "uefi/protocol/tcp4.h"

namespace brannock_test {

std::u16string MacText(const MAC &Mac, UINT16 VlanId) {
  std::string Text;
  char Pair[8];
  for (size_t Index = 0; Index < Mac.size(); Index++) {
    // Only the first pair goes without a dash, so none has to be trimmed from the end.
    std::snprintf(Pair, sizeof(Pair), Index == 0 ? "%02X" : "-%02X", Mac[Index]);
    Text += Pair;
  }
  if (VlanId != 0) {
    std::snprintf(Pair, sizeof(Pair), "\\%04x", VlanId);
    Text += Pair;
  }
  return platform::Utf16(Text);
}

ISCSI_SESSION_SETTINGS StaticSettings(const MAC &Mac, const std::string &Initiator,
                                      const std::string &Target, UINT16 Port,
                                      const std::string &TargetName, UINT16 Lun) {
  ISCSI_SESSION_SETTINGS Settings;
  // StorePort writes the structure out as raw bytes, so fields not set below, and any padding,
  // must be zero rather than stack contents.
  std::memset(&Settings, 0, sizeof(Settings));
  Settings.IscsiEnabled = 1;
  Settings.InitiatorAddress = Ipv4(Initiator);
  Settings.InitiatorSubnetMask = Ipv4("255.0.0.0");
  std::snprintf(Settings.TargetName, sizeof(Settings.TargetName), "%s", TargetName.c_str());
  Settings.TargetIpAddress = Ipv4(Target);
  Settings.TargetPort = Port;
  // The LUN goes in high byte first and the other bytes stay zero: LUN 5 gives 00 05 00 00 and so
  // on.
  Settings.BootLun[0] = UINT8(Lun >> 8);
  Settings.BootLun[1] = UINT8(Lun);
  std::memcpy(Settings.Isid, Mac.data(), sizeof(Settings.Isid));
  // The top two bits of an ISID give its format, and 00 is the OUI format; a first MAC byte of
  // 0xC2 becomes 0x02.
  Settings.Isid[0] &= 0x3F;
  return Settings;
}

// Texts longer than their fields are cut, and each field stays terminated.
ISCSI_CHAP_SETTINGS ChapSettings(UINT8 Type, const std::string &Name, const std::string &Secret,
                                 const std::string &ReverseName, const std::string &ReverseSecret) {
  ISCSI_CHAP_SETTINGS Chap;
  std::memset(&Chap, 0, sizeof(Chap));
  Chap.ChapType = Type;
  std::snprintf(Chap.ChapName, sizeof(Chap.ChapName), "%s", Name.c_str());
  std::snprintf(Chap.ChapSecret, sizeof(Chap.ChapSecret), "%s", Secret.c_str());
  std::snprintf(Chap.ReverseChapName, sizeof(Chap.ReverseChapName), "%s", ReverseName.c_str());
  std::snprintf(Chap.ReverseChapSecret, sizeof(Chap.ReverseChapSecret), "%s",
                ReverseSecret.c_str());
  return Chap;
}

// Copies the bytes without swapping them, so the number is not the LUN itself: LUN 5 (00 05 00
// ...) reads as 0x0500 on a little-endian host.
UINT64 LunOf(const ISCSI_SESSION_SETTINGS &Settings) {
  UINT64 Lun = 0;
  std::memcpy(&Lun, Settings.BootLun, sizeof(Lun));
  return Lun;
}

// ---------------------------------------------------------------------------
// SCSI commands
// ---------------------------------------------------------------------------

namespace {

// Stores the low Bytes bytes of Value, most significant first, as SCSI expects: 0x1234 in 2 bytes
// shifts by 8, then by 0, and gives 12 34. Higher bits are dropped, and Cdb must already reach At
// + Bytes.
void PutBe(std::vector<UINT8> &Cdb, size_t At, UINT64 Value, size_t Bytes) {
  for (size_t Index = 0; Index < Bytes; Index++) {
    Cdb[At + Index] = UINT8(Value >> (8 * (Bytes - 1 - Index)));
  }
}

// Transfer sizes are computed from this constant and not from the disk's reported capacity, so the
// disk under test must use 512-byte blocks.
constexpr UINT32 kBlock = 512;

}  // namespace

ScsiResult ScsiDisk::Run(const std::vector<UINT8> &Cdb, UINT8 Direction, UINT32 InLength,
                         const std::vector<UINT8> &Out, UINT64 Timeout) const {
  std::vector<UINT8> CdbCopy = Cdb;
  std::vector<UINT8> In(InLength, 0xEE);
  std::vector<UINT8> OutCopy = Out;
  // Sense buffers of the disk layer are small; 96 bytes hold any the target sends.
  std::vector<UINT8> Sense(96, 0);
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Timeout = Timeout;
  Packet.InDataBuffer = In.empty() ? nullptr : In.data();
  Packet.OutDataBuffer = OutCopy.empty() ? nullptr : OutCopy.data();
  Packet.SenseData = Sense.data();
  Packet.Cdb = CdbCopy.data();
  Packet.InTransferLength = InLength;
  Packet.OutTransferLength = UINT32(OutCopy.size());
  Packet.CdbLength = UINT8(CdbCopy.size());
  Packet.DataDirection = Direction;
  Packet.SenseDataLength = UINT8(Sense.size());
  UINT8 Target[TARGET_MAX_BYTES] = {};
  ScsiResult Result;
  EFI_BOOT_SERVICES *Bs = platform::Firmware::Current()->BootServices();
  bool Raise = CallerTpl_ != TPL_APPLICATION;
  EFI_TPL Old = Raise ? Bs->RaiseTPL(CallerTpl_) : TPL_APPLICATION;
  Result.Status = PassThru_->PassThru(PassThru_, Target, Lun_, &Packet, nullptr);
  if (Raise) {
    Bs->RestoreTPL(Old);
  }
  Result.HostAdapterStatus = Packet.HostAdapterStatus;
  Result.TargetStatus = Packet.TargetStatus;
  Result.Sense.assign(Sense.begin(), Sense.begin() + std::min<size_t>(Packet.SenseDataLength, 96));
  Result.Data.assign(In.begin(), In.begin() + std::min<size_t>(Packet.InTransferLength, InLength));
  Result.OutTransferLength = Packet.OutTransferLength;
  return Result;
}

ScsiResult ScsiDisk::TestUnitReady() const {
  // Six zero bytes are the whole command, since TEST UNIT READY has operation code 0; it transfers
  // no data.
  return Run(std::vector<UINT8>(6, 0), EFI_EXT_SCSI_DATA_DIRECTION_READ, 0);
}

ScsiResult ScsiDisk::Inquiry() const {
  std::vector<UINT8> Cdb(6, 0);
  Cdb[0] = 0x12;
  // The allocation length in the command must match the read buffer given to Run.
  Cdb[4] = 96;
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_READ, 96);
}

ScsiResult ScsiDisk::ReadCapacity10() const {
  std::vector<UINT8> Cdb(10, 0);
  Cdb[0] = 0x25;
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_READ, 8);
}

ScsiResult ScsiDisk::ReadCapacity16() const {
  std::vector<UINT8> Cdb(16, 0);
  Cdb[0] = 0x9E;
  Cdb[1] = 0x10;  // service action: READ CAPACITY (16)
  // Bytes 10 to 13 hold the allocation length, the same 32 bytes the read buffer has.
  PutBe(Cdb, 10, 32, 4);
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_READ, 32);
}

ScsiResult ScsiDisk::Read10(UINT32 Lba, UINT16 Blocks) const {
  std::vector<UINT8> Cdb(10, 0);
  Cdb[0] = 0x28;
  PutBe(Cdb, 2, Lba, 4);
  PutBe(Cdb, 7, Blocks, 2);
  // Three blocks, for example, make a 1536-byte buffer; the widening to 32 bits holds even the
  // largest 16-bit count.
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_READ, UINT32(Blocks) * kBlock);
}

ScsiResult ScsiDisk::Read16(UINT64 Lba, UINT32 Blocks) const {
  std::vector<UINT8> Cdb(16, 0);
  Cdb[0] = 0x88;
  PutBe(Cdb, 2, Lba, 8);
  PutBe(Cdb, 10, Blocks, 4);
  // The product is 32 bits wide, so Blocks must not exceed 8388607.
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_READ, Blocks * kBlock);
}

ScsiResult ScsiDisk::Write10(UINT32 Lba, const std::vector<UINT8> &Data) const {
  std::vector<UINT8> Cdb(10, 0);
  Cdb[0] = 0x2A;
  PutBe(Cdb, 2, Lba, 4);
  // The block count comes from the data size, so Data must be a whole number of blocks, at most
  // 65535 of them to fit the 2-byte field.
  PutBe(Cdb, 7, Data.size() / kBlock, 2);
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, Data);
}

ScsiResult ScsiDisk::Write16(UINT64 Lba, const std::vector<UINT8> &Data) const {
  std::vector<UINT8> Cdb(16, 0);
  Cdb[0] = 0x8A;
  PutBe(Cdb, 2, Lba, 8);
  PutBe(Cdb, 10, Data.size() / kBlock, 4);
  return Run(Cdb, EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 0, Data);
}

// A unit attention is reported once and cleared by the report, so a repeated command gets past it.
// Four tries leave room for several pending conditions while still ending on a disk that never
// becomes ready.
bool ScsiDisk::ClearUnitAttention() const {
  for (int Attempt = 0; Attempt < 4; Attempt++) {
    ScsiResult Result = TestUnitReady();
    // All three levels must agree: the call can succeed while the adapter or the target reports an
    // error.
    if (Result.Status == EFI_SUCCESS && Result.HostAdapterStatus == 0 &&
        Result.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_GOOD) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The firmware around the driver
// ---------------------------------------------------------------------------

BrannockTest::BrannockTest(platform::FirmwareOptions Options)
    : DriverTest("brannock", std::move(Options)), Acpi(Fw), Hii(Fw) {}

BrannockTest::~BrannockTest() = default;

void BrannockTest::EntryReturned() {
  // Clearing first keeps serials of an earlier load out of the new baseline.
  EntryAllocations.clear();
  for (const platform::Allocation &Live : Fw.Memory().LiveAllocations(Image)) {
    EntryAllocations.insert(Live.Serial);
  }
}

platform::Nic &BrannockTest::AddNic(const MAC &Mac, bool Tcp4) {
  platform::NicOptions Options;
  Options.Mac = Mac;
  Options.Tcp4 = Tcp4;
  // The size is read before the new port is added, so the first gets device 2, the next 3, and no
  // two share a number.
  Options.PciDevice = 2 + Nics.size();
  Nics.push_back(std::make_unique<platform::Nic>(Fw, Options));
  // The reference stays valid when more ports are added, because the vector holds pointers and
  // growing it does not move the ports.
  return *Nics.back();
}

platform::Dhcp4Service &BrannockTest::AddDhcp(platform::Nic &Nic) {
  platform::Dhcp4ServiceOptions Options;
  platform::Nic *Port = &Nic;
  // The service asks for the port's mode when it needs it, through a pointer to the port, so the
  // port must outlive the service.
  Options.SnpMode = [Port] { return Port->Mode(); };
  DhcpServices.push_back(std::make_unique<platform::Dhcp4Service>(Fw, Nic.Handle(), Options));
  return *DhcpServices.back();
}

void BrannockTest::StoreInitiatorName(const std::string &Name) {
  // The size counts the terminator, which is stored as part of the variable.
  Fw.Variables().Set(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                     ISCSI_VARIABLE_ATTRIBUTES, Name.c_str(), Name.size() + 1);
}

void BrannockTest::StorePort(const platform::Nic &Nic, const ISCSI_SESSION_SETTINGS &Settings,
                             const ISCSI_CHAP_SETTINGS &Chap, UINT16 VlanId) {
  MAC Mac;
  // The name follows the port's current address, so a test that changes the address must do so
  // before storing. The cast is there because Mode() is not callable on a const port.
  std::memcpy(Mac.data(), const_cast<platform::Nic &>(Nic).Mode().CurrentAddress.Addr, Mac.size());
  std::u16string Name = MacText(Mac, VlanId);
  Fw.Variables().Set(Name, ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES, &Settings,
                     sizeof(Settings));
  // Settings and CHAP data share one variable name and are told apart by their GUIDs.
  Fw.Variables().Set(Name, ISCSI_CHAP_STORE_GUID, ISCSI_VARIABLE_ATTRIBUTES, &Chap, sizeof(Chap));
}

EFI_STATUS BrannockTest::Connect(platform::Nic &Nic) {
  // FALSE connects this handle only, without going on to the children it produces.
  return Bs()->ConnectController(Nic.Handle(), nullptr, nullptr, FALSE);
}

EFI_STATUS BrannockTest::Disconnect(platform::Nic &Nic) {
  EFI_HANDLE Child = DriverTcpChild(Nic);
  // EXPECT_NE records the failure but lets the function go on, so the null child still has to be
  // handled below.
  EXPECT_NE(Child, nullptr) << "the driver holds no TCP4 child of the port";
  if (Child == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Bs()->DisconnectController(Child, nullptr, nullptr);
}

bool BrannockTest::Started(const platform::Nic &Nic) const {
  return Fw.Protocol(Nic.Handle(), ISCSI_DRIVER_ID_GUID) != nullptr;
}

EFI_HANDLE BrannockTest::DriverTcpChild(const platform::Nic &Nic) const {
  return DriverChild(Nic.Handle(), EFI_TCP4_PROTOCOL_GUID);
}

EFI_HANDLE BrannockTest::PassThruHandle(const platform::Nic &Nic) const {
  // Two steps down from the port: the TCP4 child first, then the controller that opened it. Either
  // may be missing, and both cases give null.
  EFI_HANDLE Child = DriverTcpChild(Nic);
  return Child == nullptr ? nullptr : ChildController(Child, EFI_TCP4_PROTOCOL_GUID);
}

EFI_EXT_SCSI_PASS_THRU_PROTOCOL *BrannockTest::PassThru(const platform::Nic &Nic) const {
  EFI_HANDLE Handle = PassThruHandle(Nic);
  return Handle == nullptr ? nullptr : Fw.Protocol<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>(Handle);
}

size_t BrannockTest::PassThruHandleCount() const {
  return Fw.HandlesWith(EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID).size();
}

std::string BrannockTest::Leaks() {
  if (Image == nullptr) {
    return "";
  }
  const platform::ImageRecord *Record = Fw.Image(Image);
  // Once the image is unloaded nothing of it may remain, so the entry's allocations count as leaks
  // too.
  if (Record == nullptr || Record->Unloaded) {
    return Fw.Memory().LeakReport(Image);
  }
  std::string Report;
  for (const platform::Allocation &Live : Fw.Memory().LiveAllocations(Image)) {
    // Serials identify the allocations: if entry left #3 and #4 and #3, #4 and #9 are live now,
    // only #9 is reported.
    if (EntryAllocations.count(Live.Serial) == 0) {
      Report += std::to_string(Live.Size) + " bytes " + (Live.Pages ? "pages" : "pool") +
                " (allocation #" + std::to_string(Live.Serial) + ")\n";
    }
  }
  return Report;
}

}  // namespace brannock_test
