/*
 * Drives the configuration form along two routes: through a setup browser that is created on
 * demand and shared by a test's helpers, and through package data, variables and configuration
 * strings read without it. A console callback records a pop-up's screen and then answers it, so a
 * browser call that raises one returns by itself, and the reading helpers compare the number of
 * recorded screens before and after the call. The raw readers start at the package list registered
 * under the form set's GUID, which leads to the driver handle, its access protocol and its device
 * path. The browser must be released before the base fixture tears down.
 */
#include "tests/drivers/brannock/config_form_fixture.h"

#include <cstdio>
#include <cstring>

#include "uefi/device_path.h"
#include "uefi/hii_package.h"

namespace brannock_test {

FormTest::FormTest(platform::FirmwareOptions Options) : BrannockTest(std::move(Options)) {
  Fw.Console().In().OnKeyWanted([this] {
    // The screen is kept before the key is pushed, because Enter lets the waiting code go on and
    // the box may then be drawn over.
    PopUps.push_back(Fw.Console().Out().Screen());
    Fw.Console().In().PushKey(0, u'\r');
  });
}

void FormTest::TearDown() {
  // The browser lets go of the form before the driver goes.
  Browser_.reset();
  BrannockTest::TearDown();
}

platform::Browser &FormTest::Browser() {
  // Later calls return the same browser, with whatever form is open in it; tests that use only the
  // raw readers never create one.
  if (Browser_ == nullptr) {
    Browser_ = std::make_unique<platform::Browser>(Hii);
  }
  return *Browser_;
}

::testing::AssertionResult FormTest::OpenPort(const MAC &Mac, UINT16 VlanId) {
  EFI_STATUS Status = Browser().Open(kFormSetTitle);
  if (EFI_ERROR(Status)) {
    return ::testing::AssertionFailure()
           << "the form set does not open: " << platform::ToString(Status) << " "
           << Browser().LastError();
  }
  std::string Prompt = "Port " + platform::Utf8(MacText(Mac, VlanId));
  Status = Browser().Select(Prompt);
  if (EFI_ERROR(Status)) {
    return ::testing::AssertionFailure()
           << Prompt << " cannot be selected: " << platform::ToString(Status) << " "
           << Browser().LastError();
  }
  return ::testing::AssertionSuccess();
}

void FormTest::ClearScreen() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  Out->ClearScreen(Out);
}

std::string FormTest::Shown(std::string_view Prompt) {
  // An empty field gives "" and a missing statement the marker, so Visible still counts a blank
  // Target Name as visible.
  std::optional<platform::BrowserStatement> Statement = Browser().Statement(Prompt);
  return Statement ? Statement->Value : "<hidden>";
}

std::string FormTest::TypeAndReadPopUp(std::string_view Prompt, std::u16string_view Text,
                                       EFI_STATUS *Status) {
  // PopUpLine reads the first box it finds, so a box left by an earlier call has to be gone.
  ClearScreen();
  // PopUps grows for the whole test, so only a higher count shows that this call raised a pop-up;
  // if it raised several, the last is read.
  size_t Before = PopUps.size();
  EFI_STATUS Typed = Browser().Type(Prompt, Text);
  if (Status != nullptr) {
    *Status = Typed;
  }
  return PopUps.size() > Before ? PopUpLine(PopUps.back()) : "";
}

std::string FormTest::SelectAndReadPopUp(std::string_view Prompt, EFI_STATUS *Status) {
  ClearScreen();
  size_t Before = PopUps.size();
  EFI_STATUS Selected = Browser().Select(Prompt);
  // The status is handed out separately because "" means only that no pop-up came, not that the
  // call succeeded.
  if (Status != nullptr) {
    *Status = Selected;
  }
  return PopUps.size() > Before ? PopUpLine(PopUps.back()) : "";
}

std::string PopUpLine(const std::string &Screen) {
  static const std::string Side = "\u2502";
  size_t At = 0;
  while ((At = Screen.find(Side, At)) != std::string::npos) {
    size_t End = Screen.find(Side, At + Side.size());
    size_t LineEnd = Screen.find('\n', At);
    // A border with no partner on its own line is the right side of a box. It is stepped over by
    // its full length, since it takes several bytes in UTF-8.
    if (End == std::string::npos || (LineEnd != std::string::npos && End > LineEnd)) {
      At += Side.size();
      continue;
    }
    std::string Line = Screen.substr(At + Side.size(), End - At - Side.size());
    size_t First = Line.find_first_not_of(' ');
    size_t Last = Line.find_last_not_of(' ');
    if (First != std::string::npos) {
      return Line.substr(First, Last - First + 1);
    }
    // A blank row such as "│   │" holds no message. The search resumes at its closing border,
    // finds that one unpaired on the line, steps over it and reaches the next row.
    At = End;
  }
  return "";
}

std::optional<platform::HiiPackageList> FormTest::FormPackageList() const {
  for (const platform::HiiPackageList &List : const_cast<platform::Hii &>(Hii).PackageLists()) {
    if (platform::SameGuid(List.Guid, ISCSI_SETUP_GUID)) {
      // The list is returned by value, so a caller that wants the state after a change has to ask
      // again.
      return List;
    }
  }
  return std::nullopt;
}

EFI_HANDLE FormTest::FormDriverHandle() const {
  std::optional<platform::HiiPackageList> List = FormPackageList();
  return List ? List->DriverHandle : nullptr;
}

const EFI_HII_CONFIG_ACCESS_PROTOCOL *FormTest::Access() const {
  EFI_HANDLE Handle = FormDriverHandle();
  return Handle == nullptr ? nullptr : Fw.Protocol<EFI_HII_CONFIG_ACCESS_PROTOCOL>(Handle);
}

std::vector<EFI_QUESTION_ID> FormTest::PortReferences() const {
  std::vector<EFI_QUESTION_ID> Ids;
  std::optional<platform::HiiPackageList> List = FormPackageList();
  if (!List) {
    return Ids;
  }
  for (const std::vector<UINT8> &Package : List->Packages) {
    if (Package.size() < 4 || Package[3] != EFI_HII_PACKAGE_FORMS) {
      continue;
    }
    for (size_t At = 4; At + 2 <= Package.size();) {
      size_t Length = Package[At + 1] & 0x7F;
      // A length of 0 would keep At in place forever, and one past the end would read outside the
      // package. Either fails the test and ends the walk through this package.
      if (Length < 2 || At + Length > Package.size()) {
        ADD_FAILURE() << "forms package cut at " << At;
        break;
      }
      // The question id follows the two-byte opcode header and the two-byte prompt and help ids,
      // so it sits at offset 6, low byte first: 01 10 reads as 0x1001. The length check covers
      // both bytes.
      if (Package[At] == EFI_IFR_REF_OP && Length >= 8) {
        EFI_QUESTION_ID Id = EFI_QUESTION_ID(Package[At + 6] | (Package[At + 7] << 8));
        if (Id >= ISCSI_QUESTION_PORT_FIRST) {
          Ids.push_back(Id);
        }
      }
      At += Length;
    }
  }
  return Ids;
}

std::u16string FormTest::Header(const EFI_GUID &Guid, std::u16string_view Name,
                                bool WithPath) const {
  char Digits[8];
  std::string Text = "GUID=";
  // The bytes go out in memory order, so on a little-endian machine a first field of 0x11223344 is
  // written as 44332211.
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  for (size_t Index = 0; Index < sizeof(EFI_GUID); Index++) {
    std::snprintf(Digits, sizeof(Digits), "%02x", Bytes[Index]);
    Text += Digits;
  }
  Text += "&NAME=";
  for (CHAR16 C : Name) {
    std::snprintf(Digits, sizeof(Digits), "%04x", unsigned(C));
    Text += Digits;
  }
  Text += "&PATH=";
  if (WithPath) {
    const auto *Path =
        static_cast<const UINT8 *>(Fw.Protocol(FormDriverHandle(), EFI_DEVICE_PATH_PROTOCOL_GUID));
    EXPECT_NE(Path, nullptr) << "the form's driver handle has no device path";
    // Nodes are copied before the end test, so the end node is part of the PATH too. A vendor node
    // of 20 bytes and an end node of 4 give 48 digits.
    for (const UINT8 *Node = Path; Node != nullptr;) {
      UINT16 Length = UINT16(Node[2] | (Node[3] << 8));
      for (UINT16 Index = 0; Index < Length; Index++) {
        std::snprintf(Digits, sizeof(Digits), "%02x", Node[Index]);
        Text += Digits;
      }
      bool End = Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      // A length below the four-byte node header also stops the walk, which could otherwise stay
      // on one node.
      Node = End || Length < 4 ? nullptr : Node + Length;
    }
  }
  return platform::Utf16(Text);
}

std::u16string FormTest::WholeRequest() const {
  char Width[40];
  std::snprintf(Width, sizeof(Width), "&OFFSET=0&WIDTH=%04zx", sizeof(ISCSI_CONFIG_IFR_NVDATA));
  return Header() + platform::Utf16(Width);
}

std::optional<ISCSI_CONFIG_IFR_NVDATA> FormTest::Extract() {
  std::u16string Results;
  EFI_STATUS Status = Hii.ExtractConfig(WholeRequest(), Results);
  EXPECT_STATUS(EFI_SUCCESS, Status);
  // The expectation above records the failure but does not leave the function, so the empty result
  // has to be returned here.
  if (EFI_ERROR(Status)) {
    return std::nullopt;
  }
  ISCSI_CONFIG_IFR_NVDATA Data;
  std::memset(&Data, 0, sizeof(Data));
  UINTN Size = sizeof(Data);
  const CHAR16 *Progress = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = Hii.Routing();
  Status = Routing->ConfigToBlock(Routing, Results.c_str(), reinterpret_cast<UINT8 *>(&Data), &Size,
                                  &Progress);
  EXPECT_STATUS(EFI_SUCCESS, Status);
  if (EFI_ERROR(Status)) {
    return std::nullopt;
  }
  return Data;
}

std::optional<ISCSI_SESSION_SETTINGS> FormTest::StoredSettings(const MAC &Mac, UINT16 VlanId) {
  auto Variable = Fw.Variables().Get(MacText(Mac, VlanId), ISCSI_SESSION_SETTINGS_GUID);
  if (!Variable) {
    return std::nullopt;
  }
  EXPECT_EQ(Variable->Attributes, ISCSI_VARIABLE_ATTRIBUTES);
  EXPECT_EQ(Variable->Data.size(), sizeof(ISCSI_SESSION_SETTINGS));
  ISCSI_SESSION_SETTINGS Settings;
  std::memset(&Settings, 0, sizeof(Settings));
  // A variable of the wrong size has already failed the expectation; copying the smaller size
  // keeps both buffers in bounds, and what is missing stays zero.
  std::memcpy(&Settings, Variable->Data.data(), std::min(Variable->Data.size(), sizeof(Settings)));
  return Settings;
}

std::optional<ISCSI_CHAP_SETTINGS> FormTest::StoredChap(const MAC &Mac, UINT16 VlanId) {
  // The CHAP record has the same name as the session settings; the GUID tells the two apart.
  auto Variable = Fw.Variables().Get(MacText(Mac, VlanId), ISCSI_CHAP_STORE_GUID);
  if (!Variable) {
    return std::nullopt;
  }
  EXPECT_EQ(Variable->Data.size(), sizeof(ISCSI_CHAP_SETTINGS));
  ISCSI_CHAP_SETTINGS Chap;
  std::memset(&Chap, 0, sizeof(Chap));
  std::memcpy(&Chap, Variable->Data.data(), std::min(Variable->Data.size(), sizeof(Chap)));
  return Chap;
}

}  // namespace brannock_test
