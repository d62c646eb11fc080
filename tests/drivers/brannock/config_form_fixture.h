// Brannock's configuration form as the firmware around it meets it: the
// package list it registered, the configuration access protocol on its driver
// handle, the varstore read back through the routing protocol as any other
// component would read it, and configuration strings built here from their
// parts, independently of the driver's own helpers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/brannock/config_form_questions.h"
#include "platform/browser.h"
#include "tests/drivers/brannock/brannock_fixture.h"
#include "uefi/protocol/hii_config_access.h"

namespace brannock_test {

// The form set's title, as the browser lists it.
inline constexpr const char *kFormSetTitle = "iSCSI Configuration";

class FormTest : public BrannockTest {
 protected:
  explicit FormTest(platform::FirmwareOptions Options = {});
  void TearDown() override;

  // --- As a user at the setup browser ----------------------------------------------
  // The browser, made on first use; every pop-up it leads to is answered with Enter
  // after the screen has been kept in PopUps.
  platform::Browser &Browser();
  // Opens "iSCSI Configuration" and selects the port's reference.
  ::testing::AssertionResult OpenPort(const MAC &Mac, UINT16 VlanId = 0);
  // The value a statement shows, or "<hidden>" when no visible statement has the prompt.
  std::string Shown(std::string_view Prompt);
  bool Visible(std::string_view Prompt) { return Shown(Prompt) != "<hidden>"; }
  // Types into a string or password question; a pop-up's text, or "" when none came.
  std::string TypeAndReadPopUp(std::string_view Prompt, std::u16string_view Text,
                               EFI_STATUS *Status = nullptr);
  std::string SelectAndReadPopUp(std::string_view Prompt, EFI_STATUS *Status = nullptr);

  // Blanks the console, so that the next pop-up is the only one on it.
  void ClearScreen();
  // The screens the pop-ups were drawn on, one each.
  std::vector<std::string> PopUps;

  // The package list registered under the form set's GUID, if there is one.
  std::optional<platform::HiiPackageList> FormPackageList() const;
  EFI_HANDLE FormDriverHandle() const;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access() const;

  // "GUID=...&NAME=...&PATH=..." for the varstore (digits in lower case), the
  // PATH naming the form's driver handle when WithPath is set.
  std::u16string Header(const EFI_GUID &Guid = ISCSI_SETUP_GUID,
                        std::u16string_view Name = ISCSI_CONFIG_VARSTORE_NAME,
                        bool WithPath = true) const;
  // The header and one block request for the whole varstore.
  std::u16string WholeRequest() const;

  // The question ids of the port references in the registered main form, in
  // form order, read from the forms package as the database holds it.
  std::vector<EFI_QUESTION_ID> PortReferences() const;

  // The varstore as the routing protocol returns it for the whole record.
  std::optional<ISCSI_CONFIG_IFR_NVDATA> Extract();

  // The stored settings of a port, if any.
  std::optional<ISCSI_SESSION_SETTINGS> StoredSettings(const MAC &Mac, UINT16 VlanId = 0);
  std::optional<ISCSI_CHAP_SETTINGS> StoredChap(const MAC &Mac, UINT16 VlanId = 0);

 private:
  std::unique_ptr<platform::Browser> Browser_;
};

// The line of a pop-up box on a screen: the text between the box's side borders, blanks
// trimmed; "" when the screen shows no box.
std::string PopUpLine(const std::string &Screen);

// A varstore text field as UTF-8, up to its terminator.
template <size_t N>
std::string FieldText(const CHAR16 (&Field)[N]) {
  std::string Text;
  for (size_t Index = 0; Index < N && Field[Index] != 0; Index++) {
    Text += char(Field[Index]);
  }
  return Text;
}

}  // namespace brannock_test
