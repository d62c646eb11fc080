// configdb: writes the PEI and DXE configuration database images for a description,
// or prints a pair of images back as a description.
//
//   configdb [--names] [--pei FILE] [--dxe FILE] [--vpd FILE --vpd-base ADDRESS] [--list]
//            DESCRIPTION
//   configdb --decode PEI DXE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/configdb/configdb.h"
#include "tools/configdb/decode.h"

namespace {

// Returns 2, the exit status for a bad command line; failures while reading, building or writing
// give 1. The --help branch calls this too but exits with 0.
int Usage() {
  std::fprintf(stderr,
               "usage: configdb [--names] [--pei FILE] [--dxe FILE] [--vpd FILE [--vpd-base N]]\n"
               "                [--list] DESCRIPTION\n"
               "       configdb --decode PEI DXE\n"
               "  --names      add the token names (needed for the info protocols)\n"
               "  --pei FILE   write the PEI database image (the HOB's data)\n"
               "  --dxe FILE   write the DXE database image (the driver's raw section)\n"
               "  --vpd FILE   write the VPD values as laid out from the VPD base\n"
               "  --list       print the token numbers the description gets\n"
               "  --decode     print the PEI and DXE images as a description\n");
  return 2;
}

// A whole file, or nothing when it cannot be read.
bool ReadFile(const std::string &Path, std::vector<uint8_t> &Bytes) {
  std::ifstream File(Path, std::ios::binary);
  // An empty file still opens, so it counts as read and reaches Decode with no bytes.
  if (!File) {
    std::fprintf(stderr, "%s: cannot be read\n", Path.c_str());
    return false;
  }
  Bytes.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
  return true;
}

int DecodeImages(const std::string &PeiPath, const std::string &DxePath) {
  configdb::ImageFile Pei{PeiPath, {}}, Dxe{DxePath, {}};
  if (!ReadFile(PeiPath, Pei.Bytes) || !ReadFile(DxePath, Dxe.Bytes)) {
    return 1;
  }
  try {
    // Decode returns the whole text before any of it is printed, so a damaged image leaves
    // standard output empty.
    std::cout << configdb::Decode(Pei, Dxe);
  } catch (const configdb::DecodeError &Failure) {
    std::fprintf(stderr, "%s\n", Failure.what());
    return 1;
  }
  return 0;
}

bool Write(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  // One test after the write covers a failed open too, since a stream that did not open stays
  // failed.
  if (!File) {
    std::fprintf(stderr, "configdb: cannot write %s\n", Path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // The option counts only in first place; further along, the loop below rejects it as unknown. An
  // argc of 4 is the program, the option and the two files.
  if (argc >= 2 && std::strcmp(argv[1], "--decode") == 0) {
    return argc == 4 ? DecodeImages(argv[2], argv[3]) : Usage();
  }
  configdb::BuildOptions Options;
  std::string PeiPath, DxePath, VpdPath, Source;
  unsigned long VpdBase = 0;
  bool List = false;
  for (int I = 1; I < argc; I++) {
    std::string Arg = argv[I];
    auto Value = [&](std::string &Into) {
      if (I + 1 >= argc) {
        return false;
      }
      Into = argv[++I];
      return true;
    };
    if (Arg == "--names") {
      Options.Names = true;
    } else if (Arg == "--list") {
      List = true;
    } else if (Arg == "--pei") {
      if (!Value(PeiPath))
        return Usage();
    } else if (Arg == "--dxe") {
      if (!Value(DxePath))
        return Usage();
    } else if (Arg == "--vpd") {
      if (!Value(VpdPath))
        return Usage();
    } else if (Arg == "--vpd-base") {
      std::string Text;
      if (!Value(Text))
        return Usage();
      char *End = nullptr;
      // Base 0 lets the prefix choose: 4096, 0x1000 and 010000 are the same address.
      VpdBase = std::strtoul(Text.c_str(), &End, 0);
      // End stays at the start when there are no digits and stops at the first character that is
      // not one, so "0x1000k" is refused. The upper limit keeps the uint32_t cast below from
      // dropping bits.
      if (End == Text.c_str() || *End != 0 || VpdBase > 0xFFFFFFFFUL) {
        std::fprintf(stderr, "configdb: bad --vpd-base %s\n", Text.c_str());
        return 2;
      }
    } else if (Arg == "-h" || Arg == "--help") {
      Usage();
      return 0;
    } else if (!Arg.empty() && Arg[0] == '-') {
      std::fprintf(stderr, "configdb: unknown option %s\n", Arg.c_str());
      return Usage();
    } else if (Source.empty()) {
      Source = Arg;
    } else {
      return Usage();
    }
  }
  if (Source.empty()) {
    return Usage();
  }

  try {
    configdb::Description Description = configdb::ParseFile(Source);
    // Parsing and building finish before the first write, so an error in either leaves existing
    // output files untouched. With no output option they still run, which checks the description.
    configdb::Images Images = configdb::Build(Description, Options);
    if (!PeiPath.empty() && !Write(PeiPath, Images.Pei))
      return 1;
    if (!DxePath.empty() && !Write(DxePath, Images.Dxe))
      return 1;
    // The VPD region is built only when asked for, after the other two files are written; an Error
    // thrown here leaves those in place.
    if (!VpdPath.empty() &&
        !Write(VpdPath, configdb::BuildVpdRegion(Description, uint32_t(VpdBase))))
      return 1;
    // Comes last, so the listing is printed only once every requested file has been written.
    if (List) {
      std::cout << configdb::Listing(Description);
    }
  } catch (const configdb::Error &Failure) {
    std::fprintf(stderr, "%s\n", Failure.what());
    return 1;
  }
  return 0;
}
