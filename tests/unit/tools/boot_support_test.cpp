// The tool side of ./run boot against the driver's own code: the port settings
// encoder (written from the stored layout) read back through the driver's
// records, and the table reader given tables the driver's builder made.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "drivers/brannock/ibft.h"
#include "support/image_frame.h"
#include "tools/boot/ibft_decode.h"
#include "tools/boot/port_settings.h"

// Checks the tool's encoders and table reader against the driver's own structs, helpers and table
// builder, so a layout known to only one side shows up as a difference. Settings go from Sample
// through the encoders into the driver's structs; tables go the other way, from BuiltTable through
// DecodeIbft into lines that Joined turns into one searchable text. The refusal tests start from
// the same good input and spoil one thing per case, on a fresh copy each time. The frame is
// defined here because the linked support code refers to it.
const IMAGE_FRAME gImageFrame = {};

namespace {

// Good settings with the CHAP name and both secrets at their greatest accepted length: 126, 16 and
// 16 characters. The refusal test goes one past each, so changing a length here weakens that
// pairing.
boot::PortSettings Sample() {
  boot::PortSettings S;
  S.Dhcp = true;
  S.InitiatorAddress = {192, 168, 1, 2};
  S.SubnetMask = {255, 255, 255, 0};
  S.Gateway = {192, 168, 1, 1};
  S.TargetFromDhcp = true;
  S.TargetName = "iqn.2004-05.test:disk";
  S.TargetAddress = {192, 168, 1, 10};
  S.TargetPort = 3261;
  // Eight different bytes, none zero, so a copy that is cut short, shifted or byte-swapped cannot
  // pass.
  S.Lun = {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99};
  S.Isid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  S.ChapType = boot::Chap::Mutual;
  S.ChapName = std::string(126, 'n');
  S.ChapSecret = "sixteen-bytes-ok";
  S.ReverseChapName = "target";
  S.ReverseChapSecret = "reverse-secret-1";
  return S;
}

TEST(BootSupport, SettingsEncodedFromTheLayoutReadBackThroughTheDriversRecords) {
  boot::PortSettings S = Sample();
  std::vector<uint8_t> Session = boot::EncodeSessionSettings(S);
  // Must hold before the copy below, which reads sizeof(R) bytes from the vector whatever its real
  // size.
  ASSERT_EQ(Session.size(), sizeof(ISCSI_SESSION_SETTINGS));
  ISCSI_SESSION_SETTINGS R;
  std::memcpy(&R, Session.data(), sizeof(R));
  EXPECT_EQ(R.IscsiEnabled, 1);
  EXPECT_EQ(R.DhcpEnabled, 1);
  EXPECT_EQ(std::memcmp(R.InitiatorAddress.Addr, S.InitiatorAddress.data(), 4), 0);
  EXPECT_EQ(std::memcmp(R.InitiatorSubnetMask.Addr, S.SubnetMask.data(), 4), 0);
  EXPECT_EQ(std::memcmp(R.InitiatorGateway.Addr, S.Gateway.data(), 4), 0);
  EXPECT_EQ(R.TargetFromDhcp, 1);
  EXPECT_STREQ(R.TargetName, S.TargetName.c_str());
  EXPECT_EQ(std::memcmp(R.TargetIpAddress.Addr, S.TargetAddress.data(), 4), 0);
  EXPECT_EQ(static_cast<UINT16>(R.TargetPort), 3261);  // packed: no reference to it
  EXPECT_EQ(std::memcmp(R.BootLun, S.Lun.data(), 8), 0);
  EXPECT_EQ(std::memcmp(R.Isid, S.Isid.data(), 6), 0);

  std::vector<uint8_t> Chap = boot::EncodeChapSettings(S);
  ASSERT_EQ(Chap.size(), sizeof(ISCSI_CHAP_SETTINGS));
  ISCSI_CHAP_SETTINGS C;
  std::memcpy(&C, Chap.data(), sizeof(C));
  EXPECT_EQ(C.ChapType, ISCSI_CHAP_MUTUAL);
  EXPECT_STREQ(C.ChapName, S.ChapName.c_str());
  // Compared inside EXPECT_TRUE because EXPECT_STREQ would print both secrets on failure. Building
  // the string also needs a terminator after the 16 characters, so the field must have room for a
  // 17th byte.
  EXPECT_TRUE(std::string(C.ChapSecret) == S.ChapSecret) << "CHAP secret is not <secret>";
  EXPECT_STREQ(C.ReverseChapName, S.ReverseChapName.c_str());
  EXPECT_TRUE(std::string(C.ReverseChapSecret) == S.ReverseChapSecret)
      << "reverse CHAP secret is not <secret>";
}

TEST(BootSupport, NamesAndIsidAsTheDriverMakesThem) {
  // The first byte has its two highest bits set. In an ISID those bits hold the type, so the two
  // sides differ here if only one of them masks the bits.
  const std::array<uint8_t, 6> Mac = {0xC0, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  // 0 stands for no VLAN and 4094 is the highest usable VLAN ID. One buffer size serves all three,
  // so it must fit the longest text.
  for (UINT16 Vlan : {0, 100, 4094}) {
    CHAR16 Text[MacTextLength(6)];
    MacToText(Mac.data(), 6, Vlan, Text);
    EXPECT_EQ(boot::PortVariableName(Mac, Vlan), std::u16string(Text)) << "VLAN " << Vlan;
  }
  UINT8 Isid[6];
  IsidFromMac(Mac.data(), 6, Isid);
  std::array<uint8_t, 6> Ours = boot::DefaultIsid(Mac);
  EXPECT_EQ(std::memcmp(Ours.data(), Isid, 6), 0);
}

TEST(BootSupport, TextsLongerThanTheirFieldsAreRefused) {
  struct CASE {
    const char *What;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*Spoil)(boot::PortSettings &);
  } const Cases[] = {
      {"target name", [](boot::PortSettings &S) { S.TargetName = std::string(224, 't'); }},
      {"CHAP name", [](boot::PortSettings &S) { S.ChapName = std::string(127, 'n'); }},
      {"CHAP secret", [](boot::PortSettings &S) { S.ChapSecret = std::string(17, 's'); }},
      {"reverse secret", [](boot::PortSettings &S) { S.ReverseChapSecret = std::string(17, 'r'); }},
  };
  for (const CASE &Case : Cases) {
    boot::PortSettings S = Sample();
    Case.Spoil(S);
    // Both encoders run because the spoiled field may belong to either one's record. The first
    // throw ends the block, and Sample is known to pass both, so the spoiled text is the only
    // cause.
    EXPECT_THROW(
        {
          boot::EncodeSessionSettings(S);
          boot::EncodeChapSettings(S);
        },
        std::invalid_argument)
        << Case.What;
  }
}

// ---------------------------------------------------------------------------
// Reading tables back
// ---------------------------------------------------------------------------

std::string Joined(const std::vector<std::string> &Lines) {
  std::string Text;
  for (const std::string &Line : Lines) {
    // The line end keeps a search from matching text that spans two lines.
    Text += Line + "\n";
  }
  return Text;
}

// Has the driver build a table for one logged-in session and returns its 2048 bytes. The CHAP
// names and secrets are filled in for either ChapType, so the secret checks have something to
// find.
std::vector<uint8_t> BuiltTable(UINT8 ChapType) {
  // The fields not set below count on starting at zero: one byte of BootLun is set, and the
  // expected text shows the other seven as 00. The controller entry keeps a bare pointer to the
  // session, so it must live until the table is built.
  auto Session = std::make_unique<ISCSI_SESSION_CONTEXT>();
  ISCSI_SESSION_SETTINGS &S = Session->SessionSettings;
  S.InitiatorAddress = {{10, 1, 2, 3}};
  S.InitiatorSubnetMask = {{255, 255, 0, 0}};
  S.DhcpEnabled = 1;
  std::strcpy(S.TargetName, "iqn.2004-05.test:disk");
  S.TargetIpAddress = {{10, 1, 2, 20}};
  S.TargetPort = 3260;
  S.BootLun[1] = 1;
  Session->DhcpServerAddress = {{10, 1, 0, 1}};
  ISCSI_CHAP_SETTINGS &C = Session->AuthData.Config;
  C.ChapType = ChapType;
  std::strcpy(C.ChapName, "initiator-user");
  std::strcpy(C.ChapSecret, "forward-secret-1");
  std::strcpy(C.ReverseChapName, "target-user");
  std::strcpy(C.ReverseChapSecret, "reverse-secret-2");
  // A session that logged in: the firmware boots from it.
  IBFT_CONTROLLER Controller{
      Session.get(), {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA}, 100, (1 << 8) | (2 << 3) | 3, TRUE};
  EFI_ACPI_DESCRIPTION_HEADER Root{};
  // Exactly 6 and 8 characters fill these ACPI fields, which have no room for a terminator.
  std::memcpy(Root.OemId, "OEMID1", 6);
  std::memcpy(&Root.OemTableId, "TABLEID1", 8);
  std::vector<uint8_t> Buffer(4096, 0);
  const char Name[] = "iqn.2004-05.test:initiator";
  // The builder is not told the buffer's size, so the buffer must be large enough beforehand.
  // sizeof(Name) is 27, the 26 characters and the terminator.
  EXPECT_EQ(BootFirmwareTableBuild(Buffer.data(), &Root, Name, sizeof(Name), &Controller, 1), 1u);
  // Cuts the buffer to the length the table's header states, 2048, so that offsets past the table
  // are also past the vector.
  Buffer.resize(2048);
  return Buffer;
}

TEST(BootSupport, TheReaderShowsEveryFieldAndNoSecret) {
  std::string Text = Joined(boot::DecodeIbft(BuiltTable(ISCSI_CHAP_MUTUAL)));
  for (const char *Expected : {
           "signature \"iBFT\", length 2048, revision 1",
           "bytes sum to 0",
           "OEM id \"OEMID1\", OEM table id \"TABLEID1\"",
           "control at 48: version 1, length 18",
           "initiator at 72",
           "\"iqn.2004-05.test:initiator\" (26 bytes at 2021)",
           "NIC 0 at 152",
           "flags 0x07 (block valid, firmware boot selected, global)",
           "IP address               10.1.2.3",
           "subnet prefix            /16",
           "origin                   3 (DHCP)",
           "DHCP server              10.1.0.1",
           "VLAN                     100",
           "MAC address              00:11:22:33:44:AA",
           "01:02.3 (0x0113)",
           "target 0 at 256",
           "IP address               10.1.2.20",
           "port                     3260",
           "LUN                      00 01 00 00 00 00 00 00",
           "CHAP type                2 (mutual)",
           "\"initiator-user\"",
           "CHAP secret              <secret> (16 bytes at",
           "\"target-user\"",
           "reverse CHAP secret      <secret> (16 bytes at",
       }) {
    EXPECT_NE(Text.find(Expected), std::string::npos) << "missing: " << Expected;
  }
  // The reader may give a secret's length and place but not its text.
  EXPECT_EQ(Text.find("forward-secret-1"), std::string::npos) << "a secret is shown";
  EXPECT_EQ(Text.find("reverse-secret-2"), std::string::npos) << "a secret is shown";
}

TEST(BootSupport, ABrokenTableIsReportedNotReadPast) {
  struct CASE {
    const char *What;
    void (*Spoil)(std::vector<uint8_t> &);
    const char *Expected;
  } const Cases[] = {
      {"a changed byte", [](std::vector<uint8_t> &T) { T[100] ^= 1; }, "DO NOT SUM TO 0"},
      {"a target past the end",
       [](std::vector<uint8_t> &T) {
         // Little-endian 0x07F0 is 2032, which is still inside the table but leaves 16 bytes, too
         // few for a target structure. The reader has to check the structure's end as well as its
         // start.
         T[60] = 0xF0;
         T[61] = 0x07;
       },
       "target 0 at 2032: outside the table"},
      {"a string past the end",
       [](std::vector<uint8_t> &T) {
         // Makes the initiator name's offset 0x07FF, or 2047, the last byte of the table, so a
         // 26-byte name runs past the end.
         T[72 + 72] = 0xFF;
         T[72 + 73] = 0x07;
       },
       "outside the table"},
      {"no control structure", [](std::vector<uint8_t> &T) { T[48] = 9; }, "not a control"},
      {"cut short", [](std::vector<uint8_t> &T) { T.resize(300); }, "the table has 300"},
      {"only a header", [](std::vector<uint8_t> &T) { T.resize(40); }, "too short"},
  };
  for (const CASE &Case : Cases) {
    std::vector<uint8_t> Table = BuiltTable(ISCSI_CHAP_UNI);
    Case.Spoil(Table);
    std::string Text = Joined(boot::DecodeIbft(Table));
    // The edits to the target and string offsets upset the checksum too, so the reader must go on
    // after a bad sum for these messages to appear.
    EXPECT_NE(Text.find(Case.Expected), std::string::npos) << Case.What << ":\n" << Text;
    EXPECT_EQ(Text.find("forward-secret-1"), std::string::npos) << Case.What;
  }
}

}  // namespace
