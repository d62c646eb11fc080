// Brannock loaded as an image into the host platform, with network controllers
// and the ACPI table service around it, and the firmware's side of what it
// installs: connecting and disconnecting ports, finding the pass-thru child of
// a port, and running SCSI commands through it as the firmware's SCSI disk
// layer would. Shared by the driver, interop and fault tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/driver_id.h"
#include "platform/acpi.h"
#include "platform/hii.h"
#include "platform/net/dhcp4.h"
#include "platform/net/nic.h"
#include "platform/net/tcp4.h"
#include "tests/drivers/driver_fixture.h"
#include "uefi/protocol/ext_scsi_pass_thru.h"

namespace brannock_test {

using driver_test::Ipv4;
using driver_test::Ipv4Text;
using driver_test::kFirstMac;
using driver_test::kSecondMac;
using driver_test::MAC;

inline constexpr const char *kInitiatorName = "iqn.2024-01.test.brannock:initiator";

// The name of a port's variables: "00-11-22-33-44-AA", "\0064" after it on VLAN 100.
std::u16string MacText(const MAC &Mac, UINT16 VlanId = 0);

// Enabled static settings: the initiator at Initiator/8, the target at Target:Port,
// LUN Lun (first level), an OUI-format ISID made from Mac.
ISCSI_SESSION_SETTINGS StaticSettings(const MAC &Mac, const std::string &Initiator,
                                      const std::string &Target, UINT16 Port,
                                      const std::string &TargetName, UINT16 Lun);
ISCSI_CHAP_SETTINGS ChapSettings(UINT8 Type = ISCSI_CHAP_NONE, const std::string &Name = "",
                                 const std::string &Secret = "",
                                 const std::string &ReverseName = "",
                                 const std::string &ReverseSecret = "");

// A firmware on the real clock, for tests against real peers.
inline platform::FirmwareOptions RealTime() {
  platform::FirmwareOptions Options;
  Options.RealTime = true;
  return Options;
}

// One SCSI command as the disk layer sends it, and what came back.
struct ScsiResult {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 HostAdapterStatus = 0;
  UINT8 TargetStatus = 0;
  std::vector<UINT8> Sense;  // SenseDataLength bytes
  std::vector<UINT8> Data;   // InTransferLength bytes of the read buffer
  UINT32 OutTransferLength = 0;
  // Sense key, additional sense code and qualifier of fixed-format sense data.
  UINT8 SenseKey() const { return Sense.size() > 2 ? Sense[2] & 0x0F : 0; }
  UINT8 Asc() const { return Sense.size() > 12 ? Sense[12] : 0; }
  UINT8 Ascq() const { return Sense.size() > 13 ? Sense[13] : 0; }
};

class ScsiDisk {
 public:
  // CallerTpl: the TPL PassThru is called at (a disk and file-system stack calls it at
  // TPL_CALLBACK).
  ScsiDisk(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru, UINT64 Lun,
           EFI_TPL CallerTpl = TPL_APPLICATION)
      : PassThru_(PassThru), Lun_(Lun), CallerTpl_(CallerTpl) {}

  // Timeout in 100 ns units, as in the request packet.
  ScsiResult Run(const std::vector<UINT8> &Cdb, UINT8 Direction, UINT32 InLength,
                 const std::vector<UINT8> &Out = {}, UINT64 Timeout = 100000000) const;

  ScsiResult TestUnitReady() const;
  ScsiResult Inquiry() const;
  ScsiResult ReadCapacity10() const;
  ScsiResult ReadCapacity16() const;
  ScsiResult Read10(UINT32 Lba, UINT16 Blocks) const;
  ScsiResult Read16(UINT64 Lba, UINT32 Blocks) const;
  ScsiResult Write10(UINT32 Lba, const std::vector<UINT8> &Data) const;
  ScsiResult Write16(UINT64 Lba, const std::vector<UINT8> &Data) const;

  // Runs TEST UNIT READY until a new session's unit attention is consumed; false
  // when the disk still does not answer GOOD.
  bool ClearUnitAttention() const;

 private:
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru_;
  UINT64 Lun_;
  EFI_TPL CallerTpl_;
};

// The 8 LUN bytes of the settings as the pass-thru takes them.
UINT64 LunOf(const ISCSI_SESSION_SETTINGS &Settings);

class BrannockTest : public driver_test::DriverTest {
 protected:
  explicit BrannockTest(platform::FirmwareOptions Options = {});
  ~BrannockTest() override;

  platform::Nic &AddNic(const MAC &Mac = kFirstMac, bool Tcp4 = true);
  platform::Dhcp4Service &AddDhcp(platform::Nic &Nic);

  void StoreInitiatorName(const std::string &Name = kInitiatorName);
  void StorePort(const platform::Nic &Nic, const ISCSI_SESSION_SETTINGS &Settings,
                 const ISCSI_CHAP_SETTINGS &Chap = ChapSettings(), UINT16 VlanId = 0);

  // ConnectController on the port, as the boot manager does.
  EFI_STATUS Connect(platform::Nic &Nic);
  // DisconnectController on the TCP4 child the driver holds for the port.
  EFI_STATUS Disconnect(platform::Nic &Nic);

  // Whether the port carries the driver's identifier.
  bool Started(const platform::Nic &Nic) const;
  // The TCP4 child the driver made for itself on the port (the first it holds
  // BY_DRIVER), or null.
  EFI_HANDLE DriverTcpChild(const platform::Nic &Nic) const;
  // The pass-thru child of a logged-in port (the handle the driver's TCP4 child
  // is opened for), or null.
  EFI_HANDLE PassThruHandle(const platform::Nic &Nic) const;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru(const platform::Nic &Nic) const;
  // Every handle carrying the extended SCSI pass-thru protocol.
  size_t PassThruHandleCount() const;

  // The image's live allocations, one a line; empty when none. While the image
  // is loaded, what its entry left allocated for its whole life (the form's
  // record) does not count.
  std::string Leaks() override;

  platform::AcpiTables Acpi;
  // The setup services the driver registers its form with.
  platform::Hii Hii;
  // Allocations of Image live when its entry returned.
  std::set<UINT64> EntryAllocations;
  // Services on a controller go before the controller.
  std::vector<std::unique_ptr<platform::Nic>> Nics;
  std::vector<std::unique_ptr<platform::Dhcp4Service>> DhcpServices;

 private:
  void EntryReturned() override;
};

}  // namespace brannock_test
