// The TFTP row's reading of the path beyond the controller: which node kinds it
// takes, each node checked against its own length, the file name found behind
// an IPv4 node of any length, and names that would not reach the server as
// they read refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/tessaly/tftp_loader.h"
#include "platform/names.h"
#include "platform/net/mtftp4.h"
#include "platform/net/nic.h"
#include "support/image_frame.h"

// The row runs linked into the test, outside any image frame.
constinit const IMAGE_FRAME gImageFrame = {};

namespace {

using PATH = std::vector<UINT8>;

// The length field is little-endian in bytes 2 and 3 and counts the 4-byte header: a 15-byte body
// gives 19, stored as 0x13 0x00. A node longer than 65535 bytes would lose its upper bits here.
void Node(PATH &Path, UINT8 Type, UINT8 SubType, const PATH &Body) {
  size_t Length = 4 + Body.size();
  Path.insert(Path.end(), {Type, SubType, UINT8(Length), UINT8(Length >> 8)});
  Path.insert(Path.end(), Body.begin(), Body.end());
}

// An IPv4 node of Length bytes: static, 127.0.0.1 to 127.0.0.1.
void Ipv4(PATH &Path, size_t Length = sizeof(IPv4_DEVICE_PATH)) {
  // Length counts the header, so it must be at least 4; a smaller value would wrap round to a huge
  // body size. Exactly 4 gives an empty body, and the bounds in the two steps below then keep them
  // from writing.
  PATH Body(Length - 4, 0);
  const UINT8 Loopback[] = {127, 0, 0, 1};
  // The first eight body bytes are the local and then the remote address, so the four loopback
  // bytes are laid down twice.
  for (size_t At = 0; At < 8 && At < Body.size(); At++) {
    Body[At] = Loopback[At % 4];
  }
  // Index 14 comes after two addresses (8 bytes), two ports (4) and the protocol (2). A node of 19
  // bytes has a 15-byte body and still gets this byte.
  if (Body.size() > 14) {
    Body[14] = 1;  // StaticIpAddress
  }
  Node(Path, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Body);
}

// A file-path node of these UTF-16 units, a terminator added when asked.
void File(PATH &Path, const std::u16string &Name, bool Terminated = true) {
  PATH Body;
  for (char16_t C : Name) {
    // Low byte first, as device paths store UTF-16. U+012F becomes 0x2F 0x01, so a reader that
    // kept just the low byte would see '/'.
    Body.push_back(UINT8(C));
    Body.push_back(UINT8(C >> 8));
  }
  if (Terminated) {
    Body.insert(Body.end(), {0, 0});
  }
  Node(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Body);
}

void End(PATH &Path) {
  Node(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

// The result points into the vector's own storage, so the vector must outlive it and must not grow
// while it is in use.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const PATH &Path) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}

// Both tests run over these. EFI_UNSUPPORTED marks a path of the wrong node kinds,
// EFI_INVALID_PARAMETER one of the right kinds with a bad length or name; the second test relies
// on that split.
struct Case {
  const char *Name;
  PATH Path;
  EFI_STATUS Expected;
  size_t NameLength;  // on success
};

std::vector<Case> Cases() {
  std::vector<Case> All;
  // The end node is added here, so a builder leaves it out; the builder that does nothing yields a
  // path of the end node alone.
  auto Add = [&](const char *Name, auto Build, EFI_STATUS Expected, size_t Length = 0) {
    PATH Path;
    Build(Path);
    End(Path);
    All.push_back({Name, Path, Expected, Length});
  };
  Add(
      "IPv4 and a file", [](PATH &P) { Ipv4(P), File(P, u"fdt.dtb"); }, EFI_SUCCESS, 7);
  // The file node starts at byte 35 here. A reader that stepped over a fixed
  // sizeof(IPv4_DEVICE_PATH) would land inside the IPv4 node.
  Add(
      "a longer IPv4 node: the name is the next node's",
      [](PATH &P) { Ipv4(P, 35), File(P, u"dir/fdt.dtb"); }, EFI_SUCCESS, 11);
  // The explicit count of 4 keeps the units behind the embedded terminator, which a plain literal
  // would drop. The name still counts as one character.
  Add(
      "room after the terminator", [](PATH &P) { Ipv4(P), File(P, std::u16string(u"a\0zz", 4)); },
      EFI_SUCCESS, 1);
  Add(
      "a short IPv4 node", [](PATH &P) { Ipv4(P, 19), File(P, u"fdt.dtb"); },
      EFI_INVALID_PARAMETER);
  Add(
      "an IPv4 header alone", [](PATH &P) { Ipv4(P, 4), File(P, u"fdt.dtb"); },
      EFI_INVALID_PARAMETER);
  Add(
      "a name whose low byte would be '/'", [](PATH &P) { Ipv4(P), File(P, u"x\u012Fy"); },
      EFI_INVALID_PARAMETER);
  Add(
      "a name whose low byte would be '\\'", [](PATH &P) { Ipv4(P), File(P, u"\u015Cetc"); },
      EFI_INVALID_PARAMETER);
  Add(
      "a name past ASCII", [](PATH &P) { Ipv4(P), File(P, u"fdt\u00E9"); }, EFI_INVALID_PARAMETER);
  Add(
      "an unterminated name", [](PATH &P) { Ipv4(P), File(P, u"fdt", false); },
      EFI_INVALID_PARAMETER);
  Add(
      "an empty name", [](PATH &P) { Ipv4(P), File(P, u""); }, EFI_INVALID_PARAMETER);
  // The body is three bytes: one whole unit, 'a', and half of another. Searching for a terminator
  // must stop there and not read on into the end node.
  Add(
      "a file node of an odd length holding no terminator",
      [](PATH &P) {
        Ipv4(P), Node(P, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b'});
      },
      EFI_INVALID_PARAMETER);
  Add(
      "an IPv6 node",
      [](PATH &P) { Node(P, MESSAGING_DEVICE_PATH, MSG_IPv6_DP, PATH(56, 0)), File(P, u"f"); },
      EFI_UNSUPPORTED);
  Add(
      "IPv4 at the end", [](PATH &P) { Ipv4(P); }, EFI_UNSUPPORTED);
  Add(
      "IPv4 and a firmware-volume file",
      [](PATH &P) { Ipv4(P), Node(P, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, PATH(16, 0)); },
      EFI_UNSUPPORTED);
  Add(
      "a file alone", [](PATH &P) { File(P, u"fdt.dtb"); }, EFI_UNSUPPORTED);
  Add(
      "the end node alone", [](PATH &) {}, EFI_UNSUPPORTED);
  return All;
}

TEST(TftpNodes, KindsLengthsAndNames) {
  for (const Case &C : Cases()) {
    SCOPED_TRACE(C.Name);
    TFTP_PATH_NODES Nodes{};
    EXPECT_EQ(platform::ToString(TftpPathNodesOf(AsPath(C.Path), &Nodes)),
              platform::ToString(C.Expected));
    if (C.Expected == EFI_SUCCESS) {
      // The nodes are expected to point into the caller's path and not to copies.
      EXPECT_EQ(reinterpret_cast<const UINT8 *>(Nodes.Ipv4), C.Path.data());
      // The node's own length field says where the next one begins, which also holds for the
      // 35-byte node.
      size_t Ipv4Length = C.Path[2] | (C.Path[3] << 8);
      EXPECT_EQ(reinterpret_cast<const UINT8 *>(Nodes.File), C.Path.data() + Ipv4Length);
      EXPECT_EQ(Nodes.NameLength, C.NameLength);
    }
  }
}

// The row takes every path of its kinds on a controller with the MTFTP4
// service; Load then refuses the bad ones before it creates any child.
TEST(TftpNodes, TheRowAndItsLoad) {
  platform::Firmware Fw;
  (void)ServiceTablesConstructor(Fw.FirmwareImage(), Fw.SystemTable());
  gImageHandle = Fw.FirmwareImage();
  platform::Nic WithService(Fw);
  platform::NicOptions Options;
  Options.Mtftp4 = false;
  Options.PciDevice = 3;
  platform::Nic Without(Fw, Options);
  for (const Case &C : Cases()) {
    SCOPED_TRACE(C.Name);
    // The row answers for the node kinds alone, so a path with a bad length or name still counts
    // as supported and is left for Load to refuse.
    BOOLEAN Kinds = C.Expected != EFI_UNSUPPORTED;
    EXPECT_EQ(TftpLoaderIsSupported(nullptr, WithService.Handle(), AsPath(C.Path)), Kinds);
    EXPECT_FALSE(TftpLoaderIsSupported(nullptr, Without.Handle(), AsPath(C.Path)));
    if (C.Expected == EFI_INVALID_PARAMETER) {
      // Cleared for each refused path, so the exact comparison below sees one message and not
      // those of earlier cases.
      Fw.Console().Out().Clear();
      EFI_PHYSICAL_ADDRESS Image = 0;
      UINTN Size = 0;
      EXPECT_EQ(platform::ToString(TftpLoaderLoad(nullptr, WithService.Handle(), AsPath(C.Path),
                                                  AllocateAnyPages, &Image, &Size)),
                platform::ToString(EFI_INVALID_PARAMETER));
      // WithService is shared by the whole loop, so this count covers the paths refused earlier as
      // well.
      EXPECT_EQ(WithService.Mtftp4()->ChildrenCreated(), 0u);
      EXPECT_EQ(Image, 0u);
      EXPECT_EQ(Fw.Console().Out().Text(),
                "Failed to download the file - Error=Invalid Parameter\r\n");
    }
  }
  EXPECT_EQ(Fw.Memory().LeakReport(), "");
}

}  // namespace
