// The platform's ACPI tables: what the operating system would find from the RSDP.
#include "platform/acpi.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Hands hand-built ACPI tables to the protocol found through boot services, then checks the
// outcome from the reader's side: the RSDP, the RSDT and XSDT entries and the stored tables. The
// fixture gives each test fresh firmware and tables. Table fills the body with 0x5A behind a
// 36-byte header, which its length must at least cover, and makes the bytes sum to 0, or to 1 when
// a bad checksum is wanted.
std::vector<UINT8> Table(const char *Signature, UINT32 Length, bool GoodChecksum) {
  std::vector<UINT8> Bytes(Length, 0x5A);
  EFI_ACPI_DESCRIPTION_HEADER Header{};
  std::memcpy(&Header.Signature, Signature, 4);
  Header.Length = Length;
  Header.Revision = 1;
  std::memcpy(Bytes.data(), &Header, sizeof(Header));
  UINT8 Sum = 0;
  for (UINT8 Byte : Bytes) {
    Sum = static_cast<UINT8>(Sum + Byte);
  }
  // Byte 9 is the header's checksum, still zero while Sum is taken. A Sum of 0x34 stores 0xCC for
  // a total of 0, or 0xCD for a total of 1.
  Bytes[9] = static_cast<UINT8>(0 - Sum + (GoodChecksum ? 0 : 1));
  return Bytes;
}

class AcpiTest : public ::testing::Test {
 protected:
  EFI_ACPI_TABLE_PROTOCOL *Protocol() {
    void *Interface = nullptr;
    EXPECT_EQ(Fw.BootServices()->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &Interface),
              EFI_SUCCESS);
    return static_cast<EFI_ACPI_TABLE_PROTOCOL *>(Interface);
  }
  // Acpi is built on Fw, so Fw must be declared first and outlive it.
  platform::Firmware Fw;
  platform::AcpiTables Acpi{Fw};
};

TEST_F(AcpiTest, RsdpIsPublishedWithValidChecksums) {
  auto *Rsdp = static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(
      Fw.ConfigurationTable(EFI_ACPI_20_TABLE_GUID));
  ASSERT_EQ(Rsdp, Acpi.Rsdp());
  EXPECT_EQ(std::memcmp(Rsdp->Signature, "RSD PTR ", 8), 0);
  // The first 20 bytes carry the ACPI 1.0 checksum; the extended one covers the whole Length.
  EXPECT_TRUE(platform::AcpiChecksumValid(Rsdp, 20));
  EXPECT_TRUE(platform::AcpiChecksumValid(Rsdp, Rsdp->Length));
  EXPECT_TRUE(Acpi.RsdtEntries().empty());
}

TEST_F(AcpiTest, InstallAndUninstallKeepRsdtAndXsdtInStep) {
  EFI_ACPI_TABLE_PROTOCOL *P = Protocol();
  std::vector<UINT8> Ibft = Table("iBFT", 64, true);
  std::vector<UINT8> Other = Table("SSDT", 40, false);
  UINTN IbftKey = 0, OtherKey = 0;
  ASSERT_EQ(P->InstallAcpiTable(P, Ibft.data(), Ibft.size(), &IbftKey), EFI_SUCCESS);
  ASSERT_EQ(P->InstallAcpiTable(P, Other.data(), Other.size(), &OtherKey), EFI_SUCCESS);
  EXPECT_NE(IbftKey, OtherKey);

  auto Found = Acpi.Find(AcpiSignature('i', 'B', 'F', 'T'));
  ASSERT_TRUE(Found);
  EXPECT_EQ(Found->Bytes, Ibft);
  EXPECT_TRUE(Found->SubmittedChecksumValid);
  auto Fixed = Acpi.Find(AcpiSignature('S', 'S', 'D', 'T'));
  ASSERT_TRUE(Fixed);
  EXPECT_FALSE(Fixed->SubmittedChecksumValid);
  // The stored copy has its checksum corrected, while SubmittedChecksumValid still remembers that
  // the caller's was wrong.
  EXPECT_TRUE(platform::AcpiChecksumValid(Fixed->Bytes.data(), Fixed->Bytes.size()));

  auto Rsdt = Acpi.RsdtEntries();
  auto Xsdt = Acpi.XsdtEntries();
  ASSERT_EQ(Rsdt.size(), 2u);
  EXPECT_EQ(Rsdt, Xsdt);
  EXPECT_EQ(Rsdt[0], Found->Address);

  ASSERT_EQ(P->UninstallAcpiTable(P, IbftKey), EFI_SUCCESS);
  EXPECT_FALSE(Acpi.Find(AcpiSignature('i', 'B', 'F', 'T')));
  ASSERT_EQ(Acpi.RsdtEntries().size(), 1u);
  EXPECT_EQ(Acpi.XsdtEntries().size(), 1u);
  const auto *Rsdp = Acpi.Rsdp();
  const auto *RsdtHeader =
      reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(uintptr_t{Rsdp->RsdtAddress});
  // Removing an entry changes the RSDT's length and content, so its checksum must have been
  // recomputed.
  EXPECT_TRUE(platform::AcpiChecksumValid(RsdtHeader, RsdtHeader->Length));
  EXPECT_EQ(P->UninstallAcpiTable(P, IbftKey), EFI_NOT_FOUND);
}

TEST_F(AcpiTest, BadRequestsAreRefused) {
  EFI_ACPI_TABLE_PROTOCOL *P = Protocol();
  std::vector<UINT8> Good = Table("iBFT", 48, true);
  UINTN Key = 0;
  // Each row breaks one requirement. Good is 48 bytes long, so 47 misses its header's length by
  // one.
  struct Case {
    const char *Name;
    const void *Buffer;
    UINTN Size;
    UINTN *Key;
  } Cases[] = {
      {"null buffer", nullptr, 48, &Key},
      {"null key", Good.data(), 48, nullptr},
      {"shorter than a header", Good.data(), 20, &Key},
      {"size differs from the header's length", Good.data(), 47, &Key},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(P->InstallAcpiTable(P, C.Buffer, C.Size, C.Key), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Acpi.Installed().empty());
}

}  // namespace
