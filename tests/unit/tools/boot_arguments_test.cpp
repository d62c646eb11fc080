// The demo programs' command lines: what each option sets, and the words they
// refuse before anything runs (a stray word, a second URL, an option without
// its value, an address that is not this host's), with a reason that never
// holds a secret.
#include "tools/boot/boot_arguments.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

// Refuses every host name, so a URL parses in these tests only when its host is a dotted IPv4
// address and no lookup ever reaches the network. Both tests hand it to the boot parser, while the
// shell parser takes no resolver.
std::optional<std::array<uint8_t, 4>> NoResolve(const std::string &) {
  return std::nullopt;
}

// Port 3261 differs from the default 3260, so the port check below proves the number was read from
// the URL.
constexpr const char *Url = "iscsi://127.0.0.1:3261/iqn.2024-01.test.brannock:disk/1";

TEST(BootArgumentsTest, WhatEachOptionSets) {
  std::string Why;
  // No words at all is a valid command line. The optionals stay empty, which tells "not given"
  // apart from any value.
  std::optional<boot::BOOT_ARGUMENTS> None = boot::ParseBootArguments({}, nullptr, &Why, NoResolve);
  ASSERT_TRUE(None) << Why;
  EXPECT_FALSE(None->Help || None->Setup || None->Given || None->InitiatorAddress);
  EXPECT_EQ(None->InitiatorName, "");

  std::optional<boot::BOOT_ARGUMENTS> All = boot::ParseBootArguments(
      {"--setup", "--fresh", "--initiator-name", "iqn.2027-01.example:board", "--initiator-address",
       "127.0.0.5", "--images", "/images", "--output", "/out", Url},
      nullptr, &Why, NoResolve);
  ASSERT_TRUE(All) << Why;
  EXPECT_TRUE(All->Setup);
  EXPECT_TRUE(All->Fresh);
  EXPECT_FALSE(All->Help);
  EXPECT_EQ(All->InitiatorName, "iqn.2027-01.example:board");
  EXPECT_EQ(All->InitiatorAddress, (std::array<uint8_t, 4>{127, 0, 0, 5}));
  EXPECT_EQ(All->Images, "/images");
  EXPECT_EQ(All->Output, "/out");
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(All->Given);
  EXPECT_EQ(All->Given->Port, 3261);

  for (const char *Help : {"--help", "-h"}) {
    std::optional<boot::BOOT_ARGUMENTS> Asked =
        boot::ParseBootArguments({Help}, nullptr, &Why, NoResolve);
    ASSERT_TRUE(Asked) << Why;
    EXPECT_TRUE(Asked->Help);
    std::optional<boot::SHELL_ARGUMENTS> Shell = boot::ParseShellArguments({Help}, &Why);
    ASSERT_TRUE(Shell) << Why;
    EXPECT_TRUE(Shell->Help);
  }
}

TEST(BootArgumentsTest, WordsThatAreRefused) {
  struct CASE {
    std::vector<std::string> Words;
    const char *Reason;  // a part of the reason given
  };
  // Words are judged from the left and the first bad one is named: "extra" is reported, not
  // "junk". An empty value counts as a missing one, as the --output row shows.
  const CASE Cases[] = {
      {{"junk"}, "unexpected argument \"junk\""},
      {{"extra", "junk"}, "unexpected argument \"extra\""},
      {{"--verbose"}, "unexpected argument \"--verbose\""},
      {{Url, "iscsi://127.0.0.1/iqn.2024-01.test.brannock:other/2"}, "one target URL"},
      {{"iscsi://127.0.0.1/iqn.2024-01.test.brannock:disk"}, "no /<lun>"},
      {{"http://127.0.0.1/iqn.2024-01.test.brannock:disk/1"}, "not an iscsi:// URL"},
      {{"--fresh"}, "--fresh goes with --setup"},
      {{"--images"}, "--images needs a value"},
      {{"--output", ""}, "--output needs a value"},
      {{"--initiator-name"}, "--initiator-name needs a value"},
      {{"--initiator-name", "board"}, "not an iqn. name"},
      {{"--initiator-name", "iqn.2027-01.example:two words"}, "not an iqn. name"},
      {{"--initiator-address", "127.0.0"}, "not an IPv4 address"},
      // TEST-NET-3: never an address of the machine running the tests.
      {{"--initiator-address", "203.0.113.9"}, "not an address of this host"},
      {{"iscsi://alice%secret-of-12@127.0.0.1/iqn.2024-01.test.brannock:disk/1",
        "iscsi://alice%secret-of-12@127.0.0.1/iqn.2024-01.test.brannock:disk/2"},
       "one target URL"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Words[0]);
    std::string Why;
    EXPECT_FALSE(boot::ParseBootArguments(Case.Words, nullptr, &Why, NoResolve));
    EXPECT_NE(Why.find(Case.Reason), std::string::npos) << Why;
    // Checked for every row, though only the last carries a secret: its two URLs are refused for
    // their number, and the reason must not quote them.
    EXPECT_EQ(Why.find("secret-of-12"), std::string::npos) << "the reason shows a secret: " << Why;
  }
  // The shell parser takes help and refuses even --setup and a URL, which the boot parser accepts
  // above. The wording is left open; only an empty reason fails.
  for (const std::vector<std::string> &Words :
       std::vector<std::vector<std::string>>{{"junk"}, {"--setup"}, {Url}, {"--images"}}) {
    std::string Why;
    EXPECT_FALSE(boot::ParseShellArguments(Words, &Why)) << Words[0];
    EXPECT_NE(Why, "");
  }
}

}  // namespace
