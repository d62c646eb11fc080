/*
 * Turns a description of tokens into a running driver whose protocols a test can call. Start
 * parses and builds the databases, StartImages loads and starts the image on them, and StartLoaded
 * fills in the protocol pointers, which stay null if the start fails. Number and Space read
 * Description, so a test that enters through StartImages must set it itself. VpdRegion supplies
 * memory at a low fixed address whose base stays 0 if none could be mapped.
 */
#include "tests/drivers/quindle/quindle_fixture.h"

#include <sys/mman.h>

#include <cstring>

namespace quindle_test {

EFI_GUID ToEfiGuid(const configdb::Guid &Id) {
  EFI_GUID Out;
  std::memcpy(&Out, Id.Bytes.data(), sizeof(Out));
  return Out;
}

EFI_GUID SpaceGuid(const configdb::Description &Description, std::string_view Space) {
  const configdb::TokenSpace *Found = Description.FindSpace(Space);
  // A fatal assertion can't be used in a function that returns a value, so the failure is recorded
  // and a zero GUID goes back.
  EXPECT_NE(Found, nullptr) << "no token space " << Space;
  return Found == nullptr ? EFI_GUID{} : ToEfiGuid(Found->Id);
}

VpdRegion::VpdRegion(size_t Size) : Size_(Size) {
  // A few fixed places in the low 2 GiB that neither the loader nor the sanitizers use.
  for (uintptr_t Candidate : {0x30000000u, 0x38000000u, 0x48000000u, 0x58000000u}) {
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. A kernel that doesn't
    // know the flag treats the address as a hint and may map elsewhere, hence the comparison and
    // the munmap below.
    void *At = mmap(reinterpret_cast<void *>(Candidate), Size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (At == reinterpret_cast<void *>(Candidate)) {
      Base_ = uint32_t(Candidate);
      return;
    }
    if (At != MAP_FAILED) {
      munmap(At, Size);
    }
  }
  ADD_FAILURE() << "no fixed low address is free for the VPD region";
}

VpdRegion::~VpdRegion() {
  if (Base_ != 0) {
    munmap(Bytes(), Size_);
  }
}

void VpdRegion::Fill(const std::vector<uint8_t> &Contents) {
  ASSERT_LE(Contents.size(), Size_);
  std::memcpy(Bytes(), Contents.data(), Contents.size());
}

void QuindleTest::TearDown() {
  // Misuse the platform noticed (TPL, frees, ...) fails every test.
  for (const std::string &Fault : Fw.Faults()) {
    ADD_FAILURE() << "platform fault: " << Fault;
  }
}

void QuindleTest::Load(const configdb::Images &Images) {
  Databases = std::make_unique<configdb::PlatformDatabases>(Fw, Images);
  ASSERT_EQ(Databases->Volume().LoadImage(FIRMWARE_IMAGE_DIR "/libquindle.so", &Image), EFI_SUCCESS)
      << Fw.LastLoadError();
}

EFI_STATUS QuindleTest::StartLoaded() {
  EFI_STATUS Status = Fw.StartImage(Image);
  if (!EFI_ERROR(Status)) {
    std::vector<EFI_HANDLE> Handles = Fw.HandlesWith(CONFIG_VALUE_PROTOCOL_GUID);
    EXPECT_EQ(Handles.size(), 1u);
    if (!Handles.empty()) {
      Cv = Fw.Protocol<CONFIG_VALUE_PROTOCOL>(Handles[0]);
      Pcd = Fw.Protocol<EFI_PCD_PROTOCOL>(Handles[0]);
      Info = Fw.Protocol<CONFIG_VALUE_INFO_PROTOCOL>(Handles[0]);
      PcdInfo = Fw.Protocol<EFI_GET_PCD_INFO_PROTOCOL>(Handles[0]);
    }
  }
  return Status;
}

EFI_STATUS QuindleTest::StartImages(const configdb::Images &Images) {
  Load(Images);
  // A failed assertion in Load only leaves Load, so the image handle tells whether there is
  // anything to start.
  return Image == nullptr ? EFI_LOAD_ERROR : StartLoaded();
}

EFI_STATUS QuindleTest::Start(std::string_view Text, bool Names) {
  Description = configdb::Parse(Text, "test description");
  configdb::BuildOptions Options;
  Options.Names = Names;
  return StartImages(configdb::Build(Description, Options));
}

UINTN QuindleTest::Number(std::string_view Space, std::string_view Name) const {
  const configdb::Token *Token = Description.FindToken(Space, Name);
  EXPECT_NE(Token, nullptr) << "no token " << Space << "." << Name;
  return Token == nullptr ? 0 : Token->SystemNumber;
}

void QuindleTest::FreeName(CHAR8 *Name) {
  if (Name != nullptr) {
    EXPECT_EQ(Fw.BootServices()->FreePool(Name), EFI_SUCCESS);
  }
}

}  // namespace quindle_test
