// The setup forms of ./run boot: a form set is found for the controller it was published
// for (not for its parent's, its child's or a shorter path's), printed with every form
// (the one a reference leads to entered through it, one no reference reaches opened by
// itself), never twice, and the ones no section printed come last.
#include "tools/boot/setup_forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/platform/hii_forms.h"
#include "tests/unit/platform/hii_test.h"

namespace {

using namespace forms;

// Form 1 refers to form 2; form 3 is reached by nothing.
IFR PortFormSet() {
  IFR F;
  F.Op(EFI_IFR_FORM_SET_OP,
       Cat({Guid(SET_GUID), U16(2), U16(3), U8(1), Guid(EFI_HII_PLATFORM_SETUP_FORMSET_GUID)}),
       true)
      .Op(EFI_IFR_FORM_OP, Cat({U16(1), U16(4)}), true)
      .Op(EFI_IFR_REF_OP, Cat({Question(6, 6, 0x20, 0, 0, 0), U16(2)}))
      .End()
      .Op(EFI_IFR_FORM_OP, Cat({U16(2), U16(5)}), true)
      .Op(EFI_IFR_TEXT_OP, Cat({U16(7), U16(0), U16(0)}))
      .End()
      .Op(EFI_IFR_FORM_OP, Cat({U16(3), U16(8)}), true)
      .Op(EFI_IFR_TEXT_OP, Cat({U16(7), U16(0), U16(0)}))
      .End()
      .End();
  return F;
}

constexpr const char *kTitle = "Port Setup";

// Vendor nodes by number, and the path of some of them with its end node.
std::vector<UINT8> Node(UINT8 Number) {
  EFI_GUID Guid = DRIVER_PATH_GUID;
  Guid.Data4[7] = Number;
  std::vector<UINT8> Path = VendorPath(Guid);
  Path.resize(Path.size() - 4);
  return Path;
}
std::vector<UINT8> PathOf(std::initializer_list<UINT8> Numbers) {
  std::vector<UINT8> Path;
  for (UINT8 Number : Numbers) {
    std::vector<UINT8> N = Node(Number);
    Path.insert(Path.end(), N.begin(), N.end());
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

class SetupFormsTest : public HiiTest {
 protected:
  SetupFormsTest() {
    Port = Handle(PathOf({1, 2}));
    Child = Handle(PathOf({1, 2, 3}));
    // Registered first: a form set on a path shorter than the port's, then the child's.
    Shorter = Publish(PathOf({9}), u"Settings of the shorter path");
    OfChild = Publish(PathOf({1, 2, 3, 4}), u"Settings of the child");
    OfPort = Publish(PathOf({1, 2, 4}), u"Settings of the port");
  }

  EFI_HANDLE Handle(std::vector<UINT8> Path) {
    Paths.push_back(std::make_unique<std::vector<UINT8>>(std::move(Path)));
    return NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, Paths.back()->data());
  }
  EFI_HII_HANDLE Publish(std::vector<UINT8> Path, std::u16string Help) {
    EFI_HANDLE Driver = Handle(std::move(Path));
    return Hii.Register(
        SET_GUID,
        {PortFormSet().Package(),
         platform::StringPackage("en-US",
                                 {u"English", u"Port Setup", Help, u"Main", u"Port details",
                                  u"Details", u"Speed: auto", u"Unreached"},
                                 1)},
        Driver);
  }

  template <typename F>
  std::string Printed(F &&Do) {
    testing::internal::CaptureStdout();
    Do();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  static size_t Count(const std::string &Text, const std::string &What) {
    size_t N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) {
      N++;
    }
    return N;
  }

  std::vector<std::unique_ptr<std::vector<UINT8>>> Paths;
  EFI_HANDLE Port = nullptr, Child = nullptr;
  EFI_HII_HANDLE Shorter = nullptr, OfChild = nullptr, OfPort = nullptr;
};

TEST_F(SetupFormsTest, FindsTheFormSetPublishedForTheController) {
  ASSERT_NE(OfPort, nullptr);
  boot::SetupForms Forms(Fw, Hii);
  EXPECT_EQ(Forms.Find(kTitle, Port), OfPort);
  EXPECT_EQ(Forms.Find(kTitle, Child), OfChild);
  EXPECT_EQ(Forms.Find(kTitle), Shorter);  // any of the title: the first registered
  EXPECT_EQ(Forms.Find("Other Setup", Port), nullptr);
  EFI_HANDLE Unrelated = Handle(PathOf({5}));
  EXPECT_EQ(Forms.Find(kTitle, Unrelated), nullptr);
}

TEST_F(SetupFormsTest, EachFormSetIsPrintedOnceWithAllItsForms) {
  boot::SetupForms Forms(Fw, Hii);
  std::string First = Printed([&] { EXPECT_TRUE(Forms.Print(kTitle, Port)); });
  // Each form's title (the screen's second line) once.
  for (const char *Form : {"Main", "Port details", "Unreached"}) {
    EXPECT_EQ(Count(First, Form), 1u) << Form << "\n" << First;
  }
  EXPECT_NE(First.find("\u25BA Details"), std::string::npos) << First;
  EXPECT_NE(First.find("Speed: auto"), std::string::npos) << First;
  EXPECT_EQ(Count(First, "Settings of the port"), 3u) << First;  // each form's bottom line
  EXPECT_EQ(First.find("Settings of the child"), std::string::npos) << First;

  EXPECT_EQ(Printed([&] { EXPECT_TRUE(Forms.Print(kTitle, Port)); }), "");
  std::string Missing = Printed([&] { EXPECT_FALSE(Forms.Print("Other Setup", Port)); });
  EXPECT_NE(Missing.find("no form set \"Other Setup\""), std::string::npos) << Missing;

  std::string Rest = Printed([&] { Forms.PrintRest(); });
  EXPECT_EQ(Count(Rest, "The other registered setup forms"), 1u) << Rest;
  EXPECT_EQ(Count(Rest, "Settings of the shorter path"), 3u) << Rest;
  EXPECT_EQ(Count(Rest, "Settings of the child"), 3u) << Rest;
  EXPECT_EQ(Rest.find("Settings of the port"), std::string::npos) << Rest;
  EXPECT_EQ(Printed([&] { Forms.PrintRest(); }), "");
}

// ./run setup had the forms on the terminal: found, but nothing printed.
TEST_F(SetupFormsTest, NothingIsPrintedWhenTheFormsWereShownElsewhere) {
  boot::SetupForms Forms(Fw, Hii, false);
  EXPECT_EQ(Printed([&] {
              EXPECT_TRUE(Forms.Print(kTitle, Port));
              EXPECT_FALSE(Forms.Print("Other Setup"));
              Forms.PrintRest();
            }),
            "");
}

}  // namespace
