// Reads every AArch64 image of the target build back and checks what a UEFI
// firmware relies on when it loads a boot-service driver: a PE32+ image for
// machine 0xAA64 and subsystem 11, nothing imported (there is nothing to
// import from), base relocations (the firmware places the image anywhere), the
// entry point at the frame's ImageEntryPoint, and a size within its budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "target_images.h"

namespace {

struct IMAGE_BUDGET {
  const char *Name;
  size_t MaxBytes;
};

// Size budgets, generous while the drivers are being written; tighten them as
// the images settle. Brannock measured 46080 bytes before its setup form and
// 64512 with it (the form set and its strings are 2.5 KiB of constant data, the
// form's code and the HII helpers it links the rest), 1 KiB short of 64 KiB.
// Wexcombe carries lwIP: 56 KiB with only its interface layer linked.
constexpr IMAGE_BUDGET kImages[] = {
    {"Brannock", 80 * 1024},  {"Harrowen", 64 * 1024}, {"Pellimore", 64 * 1024},
    {"Tessaly", 64 * 1024},   {"Quindle", 64 * 1024},  {"Marrick", 32 * 1024},
    {"Wexcombe", 160 * 1024}, {"Probe", 64 * 1024},
};

constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr unsigned kDirectoryImport = 1;
constexpr unsigned kDirectoryBaseRelocation = 5;
constexpr unsigned kDirectoryDelayImport = 13;
constexpr unsigned kRelocationAbsolute = 0;  // padding at the end of a block
constexpr unsigned kRelocationDir64 = 10;
constexpr uint32_t kSectionExecutable = 0x20000000;
constexpr uint32_t kSectionWritable = 0x80000000;
constexpr uint32_t kPageSize = 4096;

using BYTES = std::vector<uint8_t>;

std::optional<BYTES> ReadFile(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    return std::nullopt;
  }
  return BYTES(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Little-endian reads that report a field beyond the end of the file instead
// of reading past it.
struct READER {
  const BYTES &Bytes;
  bool Truncated = false;

  uint64_t Get(size_t Offset, size_t Width) {
    if (Offset > Bytes.size() || Bytes.size() - Offset < Width) {
      Truncated = true;
      return 0;
    }
    uint64_t Value = 0;
    for (size_t Index = 0; Index < Width; Index++) {
      Value |= uint64_t(Bytes[Offset + Index]) << (8 * Index);
    }
    return Value;
  }
  uint16_t U16(size_t Offset) { return uint16_t(Get(Offset, 2)); }
  uint32_t U32(size_t Offset) { return uint32_t(Get(Offset, 4)); }
  uint64_t U64(size_t Offset) { return Get(Offset, 8); }
};

// What the linker's map (lld-link /map) says about the image it wrote.
struct LINKER_MAP {
  uint64_t PreferredBase = 0;
  std::optional<uint64_t> EntryAddress;  // ImageEntryPoint, as Rva+Base
  std::string EntryObject;               // the object that defined it
};

std::optional<LINKER_MAP> ReadLinkerMap(const std::filesystem::path &Path) {
  std::ifstream File(Path);
  if (!File) {
    return std::nullopt;
  }
  LINKER_MAP Map;
  std::string Line;
  bool HaveBase = false;
  while (std::getline(File, Line)) {
    static constexpr char kBase[] = "Preferred load address is ";
    if (size_t At = Line.find(kBase); At != std::string::npos) {
      Map.PreferredBase = std::stoull(Line.substr(At + sizeof(kBase) - 1), nullptr, 16);
      HaveBase = true;
      continue;
    }
    // " 0001:00000008       ImageEntryPoint            0000000140001008     lib:object"
    std::istringstream Fields(Line);
    std::string Place, Name, Address, Object;
    if (Fields >> Place >> Name >> Address && Name == "ImageEntryPoint" &&
        !Map.EntryAddress.has_value()) {
      Fields >> Object;
      Map.EntryAddress = std::stoull(Address, nullptr, 16);
      Map.EntryObject = Object;
    }
  }
  if (!HaveBase) {
    return std::nullopt;
  }
  return Map;
}

struct SECTION {
  std::string Name;
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Characteristics;
};

// Everything wrong with one image, one line each; empty when it is fine.
std::vector<std::string> CheckImage(const BYTES &Image, const LINKER_MAP &Map, size_t Budget) {
  std::vector<std::string> Problems;
  auto Problem = [&](std::string Text) { Problems.push_back(std::move(Text)); };
  char Text[160];

  if (Image.size() > Budget) {
    std::snprintf(Text, sizeof(Text), "%zu bytes, over its budget of %zu", Image.size(), Budget);
    Problem(Text);
  }

  READER Read{Image};
  if (Read.U16(0) != 0x5A4D) {  // "MZ"
    Problem("no MZ header");
    return Problems;
  }
  size_t Pe = Read.U32(0x3C);
  if (Read.U32(Pe) != 0x00004550) {  // "PE\0\0"
    Problem("no PE signature");
    return Problems;
  }
  size_t Coff = Pe + 4;
  uint16_t Machine = Read.U16(Coff);
  uint16_t SectionCount = Read.U16(Coff + 2);
  uint16_t OptionalSize = Read.U16(Coff + 16);
  size_t Optional = Coff + 20;

  uint16_t Magic = Read.U16(Optional);
  if (Magic != kMagicPe32Plus) {
    std::snprintf(Text, sizeof(Text), "optional header magic 0x%X, not PE32+ (0x20B)", Magic);
    Problem(Text);
    return Problems;  // the PE32 layout puts every later field elsewhere
  }
  if (Machine != kMachineArm64) {
    std::snprintf(Text, sizeof(Text), "machine 0x%X, not AArch64 (0xAA64)", Machine);
    Problem(Text);
  }
  uint32_t EntryRva = Read.U32(Optional + 16);
  uint64_t ImageBase = Read.U64(Optional + 24);
  uint32_t SectionAlignment = Read.U32(Optional + 32);
  uint32_t ImageSize = Read.U32(Optional + 56);
  uint16_t Subsystem = Read.U16(Optional + 68);
  uint32_t DirectoryCount = Read.U32(Optional + 108);
  if (Subsystem != kSubsystemBootServiceDriver) {
    std::snprintf(Text, sizeof(Text), "subsystem %u, not a boot-service driver (11)", Subsystem);
    Problem(Text);
  }

  auto Directory = [&](unsigned Index) -> std::pair<uint32_t, uint32_t> {
    if (Index >= DirectoryCount || 112 + 8 * (Index + 1) > OptionalSize) {
      return {0, 0};
    }
    return {Read.U32(Optional + 112 + 8 * Index), Read.U32(Optional + 116 + 8 * Index)};
  };
  for (unsigned Index : {kDirectoryImport, kDirectoryDelayImport}) {
    auto [Rva, Size] = Directory(Index);
    if (Rva != 0 || Size != 0) {
      std::snprintf(Text, sizeof(Text), "%s directory present (RVA 0x%X, %u bytes)",
                    Index == kDirectoryImport ? "import" : "delay-import", Rva, Size);
      Problem(Text);
    }
  }

  std::vector<SECTION> Sections;
  size_t SectionTable = Optional + OptionalSize;
  for (unsigned Index = 0; Index < SectionCount; Index++) {
    size_t At = SectionTable + 40 * Index;
    SECTION Section;
    for (size_t Byte = 0; Byte < 8 && Read.Get(At + Byte, 1) != 0; Byte++) {
      Section.Name += char(Read.Get(At + Byte, 1));
    }
    Section.VirtualSize = Read.U32(At + 8);
    Section.VirtualAddress = Read.U32(At + 12);
    Section.RawSize = Read.U32(At + 16);
    Section.RawOffset = Read.U32(At + 20);
    Section.Characteristics = Read.U32(At + 36);
    Sections.push_back(Section);
  }
  // A firmware that protects image memory maps each section with its own
  // permissions, page by page.
  if (SectionAlignment < kPageSize || SectionAlignment % kPageSize != 0) {
    std::snprintf(Text, sizeof(Text), "section alignment %u, not a multiple of 4 KiB",
                  SectionAlignment);
    Problem(Text);
  }
  for (const SECTION &Section : Sections) {
    if ((Section.Characteristics & kSectionWritable) != 0 &&
        (Section.Characteristics & kSectionExecutable) != 0) {
      Problem("section " + Section.Name + " is both writable and executable");
    }
  }

  // File offset of the bytes at Rva, when the file holds them.
  auto FileOffset = [&](uint64_t Rva) -> std::optional<size_t> {
    for (const SECTION &Section : Sections) {
      if (Rva >= Section.VirtualAddress && Rva - Section.VirtualAddress < Section.RawSize) {
        return Section.RawOffset + (Rva - Section.VirtualAddress);
      }
    }
    return std::nullopt;
  };

  auto [RelocRva, RelocSize] = Directory(kDirectoryBaseRelocation);
  if (RelocRva == 0 || RelocSize == 0) {
    Problem("no base relocation directory: the image could only run at its preferred base");
  } else if (auto Start = FileOffset(RelocRva); !Start) {
    Problem("the base relocation directory lies outside the file");
  } else {
    size_t Fixups = 0;
    for (size_t Block = 0; Block + 8 <= RelocSize;) {
      uint32_t Page = Read.U32(*Start + Block);
      uint32_t BlockSize = Read.U32(*Start + Block + 4);
      if (BlockSize < 8 || Block + BlockSize > RelocSize) {
        std::snprintf(Text, sizeof(Text), "malformed base relocation block at +0x%zX", Block);
        Problem(Text);
        break;
      }
      for (size_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
        uint16_t Value = Read.U16(*Start + Block + Entry);
        unsigned Type = Value >> 12;
        uint64_t Target = uint64_t(Page) + (Value & 0xFFF);
        if (Type == kRelocationAbsolute) {
          continue;
        }
        if (Type != kRelocationDir64) {
          std::snprintf(Text, sizeof(Text), "base relocation of type %u at RVA 0x%llX", Type,
                        (unsigned long long)Target);
          Problem(Text);
        } else if (Target + 8 > ImageSize) {
          std::snprintf(Text, sizeof(Text), "base relocation at RVA 0x%llX beyond the image",
                        (unsigned long long)Target);
          Problem(Text);
        }
        Fixups++;
      }
      Block += BlockSize;
    }
    if (Fixups == 0) {
      Problem("the base relocation directory holds no relocations");
    }
  }

  if (!Map.EntryAddress) {
    Problem("the linker map does not list ImageEntryPoint");
  } else {
    if (Map.PreferredBase != ImageBase) {
      std::snprintf(Text, sizeof(Text),
                    "the linker map is not this image's: its base is 0x%llX, the image's 0x%llX",
                    (unsigned long long)Map.PreferredBase, (unsigned long long)ImageBase);
      Problem(Text);
    }
    uint64_t Expected = *Map.EntryAddress - Map.PreferredBase;
    if (EntryRva != Expected) {
      std::snprintf(Text, sizeof(Text),
                    "entry point at RVA 0x%X, but ImageEntryPoint is at RVA 0x%llX", EntryRva,
                    (unsigned long long)Expected);
      Problem(Text);
    }
    // A driver that defined its own ImageEntryPoint would bypass the frame
    // without the linker saying a word: the frame's archive member is then
    // simply not pulled in.
    if (Map.EntryObject.find("image_frame.cpp") == std::string::npos) {
      Problem("ImageEntryPoint comes from " + Map.EntryObject +
              ", not from the image frame (support/image_frame.cpp)");
    }
  }
  if (Read.Truncated) {
    Problem("the headers run past the end of the file");
  }
  return Problems;
}

std::string Joined(const std::vector<std::string> &Lines) {
  std::string Text;
  for (const std::string &Line : Lines) {
    Text += "\n  " + Line;
  }
  return Text;
}

struct LOADED {
  BYTES Image;
  LINKER_MAP Map;
};

// Reads an image and the map beside it; a test failure names what is missing.
std::optional<LOADED> Load(const char *Name) {
  std::filesystem::path ImagePath = firmware_test::TargetImageDir() / (std::string(Name) + ".efi");
  std::filesystem::path MapPath = firmware_test::TargetImageDir() / (std::string(Name) + ".map");
  std::optional<BYTES> Image = ReadFile(ImagePath);
  if (!Image) {
    ADD_FAILURE() << firmware_test::MissingImageMessage(ImagePath);
    return std::nullopt;
  }
  std::optional<LINKER_MAP> Map = ReadLinkerMap(MapPath);
  if (!Map) {
    ADD_FAILURE() << Name << ": no readable linker map at " << MapPath.string()
                  << " (the target build writes one beside every image)";
    return std::nullopt;
  }
  return LOADED{std::move(*Image), std::move(*Map)};
}

TEST(TargetImages, AreLoadableBootServiceDriversWithinBudget) {
  for (const IMAGE_BUDGET &Budget : kImages) {
    std::optional<LOADED> Loaded = Load(Budget.Name);
    if (!Loaded) {
      continue;
    }
    std::printf("%-10s %7zu bytes (budget %zu)\n", Budget.Name, Loaded->Image.size(),
                Budget.MaxBytes);
    std::vector<std::string> Problems = CheckImage(Loaded->Image, Loaded->Map, Budget.MaxBytes);
    EXPECT_TRUE(Problems.empty()) << Budget.Name << ".efi:" << Joined(Problems);
  }
}

// The check itself: each fault, written into a copy of a real image, is named.
TEST(TargetImages, CheckNamesEachFault) {
  std::optional<LOADED> Loaded = Load("Brannock");
  ASSERT_TRUE(Loaded);
  const BYTES &Good = Loaded->Image;
  READER Read{Good};
  size_t Coff = Read.U32(0x3C) + 4;
  size_t Optional = Coff + 20;
  size_t OptionalSize = Read.U16(Coff + 16);

  auto Put = [](BYTES &Image, size_t Offset, uint64_t Value, size_t Width) {
    for (size_t Index = 0; Index < Width; Index++) {
      Image[Offset + Index] = uint8_t(Value >> (8 * Index));
    }
  };
  struct FAULT {
    const char *What;
    size_t Offset;
    uint64_t Value;
    size_t Width;
    const char *Named;
  };
  const FAULT kFaults[] = {
      {"x64 machine", Coff, 0x8664, 2, "machine 0x8664"},
      {"PE32 magic", Optional, 0x10B, 2, "not PE32+"},
      {"application subsystem", Optional + 68, 10, 2, "subsystem 10"},
      {"import directory", Optional + 112 + 8 * kDirectoryImport, 0x1000, 4, "import directory"},
      {"no relocation directory", Optional + 112 + 8 * kDirectoryBaseRelocation, 0, 8,
       "no base relocation"},
      {"entry moved", Optional + 16, Read.U32(Optional + 16) + 4, 4, "entry point at RVA"},
      {"512-byte sections", Optional + 32, 512, 4, "section alignment 512"},
      {"writable code", Optional + OptionalSize + 36, 0xE0000020, 4, "writable and executable"},
  };
  ASSERT_TRUE(CheckImage(Good, Loaded->Map, SIZE_MAX).empty());
  for (const FAULT &Fault : kFaults) {
    BYTES Bad = Good;
    Put(Bad, Fault.Offset, Fault.Value, Fault.Width);
    std::string Problems = Joined(CheckImage(Bad, Loaded->Map, SIZE_MAX));
    EXPECT_NE(Problems.find(Fault.Named), std::string::npos)
        << Fault.What << ": expected a complaint about \"" << Fault.Named << "\", got:" << Problems;
  }

  std::string OverBudget = Joined(CheckImage(Good, Loaded->Map, Good.size() - 1));
  EXPECT_NE(OverBudget.find("over its budget"), std::string::npos) << OverBudget;

  LINKER_MAP Foreign = Loaded->Map;
  Foreign.EntryObject = "image.cpp.obj";
  std::string Bypass = Joined(CheckImage(Good, Foreign, SIZE_MAX));
  EXPECT_NE(Bypass.find("not from the image frame"), std::string::npos) << Bypass;
}

}  // namespace
