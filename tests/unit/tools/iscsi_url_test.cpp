// The target URL of ./run boot: what each part of the libiscsi form becomes,
// where the password may come from, the URLs refused (with a reason that
// never holds a secret) and the URL as it may be shown.
#include "tools/boot/iscsi_url.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

// Names resolve without the network: "disk.example" only.
std::optional<std::array<uint8_t, 4>> FakeResolve(const std::string &Host) {
  // The one name that resolves, to an address from a range reserved for documentation. The row
  // with "disk.example" proves that the resolver's answer ends up in Address.
  if (Host == "disk.example") {
    return std::array<uint8_t, 4>{192, 0, 2, 7};
  }
  // The "nowhere.example" row depends on this to reach the "no IPv4 address" reason.
  return std::nullopt;
}

// The target name the good URLs share. They spell it out because only literals can be joined at
// compile time, so a change here must be made in each URL as well.
constexpr const char *Iqn = "iqn.2024-01.test.brannock:disk";

// Parses each URL with the given environment password and the fake resolver, then compares every
// part. Empty strings stand for a user or password that the URL does not have.
TEST(IscsiUrlTest, PartsOfTheUrl) {
  struct CASE {
    const char *Url;
    const char *Environment;  // LIBISCSI_CHAP_PASSWORD, null: unset
    std::array<uint8_t, 4> Address;
    uint16_t Port;
    const char *Target;
    uint32_t Lun;
    // The LUN as the eight bytes sent to the target. Small numbers sit in the second byte, so 5
    // gives 00 05. Larger ones use flat addressing, 0x4000 plus the number in the first two bytes:
    // 300 is 0x012C and gives 41 2C, and 16383 is 0x3FFF and gives 7F FF.
    std::array<uint8_t, 8> LunBytes;
    const char *User, *Password, *TargetUser, *TargetPassword;
  };
  const CASE Cases[] = {
      {"iscsi://127.0.0.1:3261/iqn.2024-01.test.brannock:disk/1",
       nullptr,
       {127, 0, 0, 1},
       3261,
       Iqn,
       1,
       {0, 1, 0, 0, 0, 0, 0, 0},
       "",
       "",
       "",
       ""},
      {"iscsi://10.1.2.3/iqn.2024-01.test.brannock:disk/0",
       nullptr,
       {10, 1, 2, 3},
       3260,
       Iqn,
       0,
       {0, 0, 0, 0, 0, 0, 0, 0},
       "",
       "",
       "",
       ""},
      {"iscsi://disk.example/iqn.2024-01.test.brannock:disk/300",
       nullptr,
       {192, 0, 2, 7},
       3260,
       Iqn,
       300,
       {0x41, 0x2C, 0, 0, 0, 0, 0, 0},
       "",
       "",
       "",
       ""},
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/2",
       nullptr,
       {10, 0, 0, 1},
       3260,
       Iqn,
       2,
       {0, 2, 0, 0, 0, 0, 0, 0},
       "alice",
       "secret-of-12",
       "",
       ""},
      // The URL's own password is taken before the environment's.
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/2",
       "from-the-env",
       {10, 0, 0, 1},
       3260,
       Iqn,
       2,
       {0, 2, 0, 0, 0, 0, 0, 0},
       "alice",
       "secret-of-12",
       "",
       ""},
      {"iscsi://alice@10.0.0.1:3262/iqn.2024-01.test.brannock:disk/2",
       "from-the-env",
       {10, 0, 0, 1},
       3262,
       Iqn,
       2,
       {0, 2, 0, 0, 0, 0, 0, 0},
       "alice",
       "from-the-env",
       "",
       ""},
      // A secret may hold "@", "%" and "/".
      {"iscsi://alice%a@b%c/d-e-f-g@10.0.0.1/iqn.2024-01.test.brannock:disk/2",
       nullptr,
       {10, 0, 0, 1},
       3260,
       Iqn,
       2,
       {0, 2, 0, 0, 0, 0, 0, 0},
       "alice",
       "a@b%c/d-e-f-g",
       "",
       ""},
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/"
       "5?target_user=disk&target_password=target-secret",
       nullptr,
       {10, 0, 0, 1},
       3260,
       Iqn,
       5,
       {0, 5, 0, 0, 0, 0, 0, 0},
       "alice",
       "secret-of-12",
       "disk",
       "target-secret"},
      {"iscsi://alice@10.0.0.1/iqn.2024-01.test.brannock:disk/"
       "16383?target_password=target-secret&target_user=disk",
       "from-the-env",
       {10, 0, 0, 1},
       3260,
       Iqn,
       16383,
       {0x7F, 0xFF, 0, 0, 0, 0, 0, 0},
       "alice",
       "from-the-env",
       "disk",
       "target-secret"},
  };
  for (const CASE &Case : Cases) {
    // The trace is printed when a check fails, so it takes the URL with its secrets replaced.
    SCOPED_TRACE(boot::RedactedUrl(Case.Url));
    std::string Why;
    std::optional<boot::ISCSI_URL> Url =
        boot::ParseIscsiUrl(Case.Url, Case.Environment, &Why, FakeResolve);
    // An assertion, since the lines below dereference Url. A failure here ends the test and leaves
    // the later rows unchecked.
    ASSERT_TRUE(Url) << Why;
    EXPECT_EQ(Url->Address, Case.Address);
    EXPECT_EQ(Url->Port, Case.Port);
    EXPECT_EQ(Url->TargetName, Case.Target);
    EXPECT_EQ(Url->Lun, Case.Lun);
    // LunBytes is worked out from the parsed number, so this checks the encoding and the line
    // above checks the parsing.
    EXPECT_EQ(Url->LunBytes(), Case.LunBytes);
    EXPECT_EQ(Url->User, Case.User);
    EXPECT_EQ(Url->Password, Case.Password);
    EXPECT_EQ(Url->TargetUser, Case.TargetUser);
    EXPECT_EQ(Url->TargetPassword, Case.TargetPassword);
  }
}

TEST(IscsiUrlTest, UrlsThatCannotBeUsedSayWhy) {
  struct CASE {
    const char *Url;
    const char *Environment;
    const char *Reason;  // a part of the reason given
  };
  // Several rows sit one step past a limit: port 65536 does not fit 16 bits, LUN 16384 does not
  // fit the 14 bits of flat addressing, and the secrets have 11 and 17 characters. "alice%" with
  // nothing behind it counts as no password. Mutual CHAP needs target_user and target_password
  // together, and a CHAP user of the initiator as well. An unknown key such as header_digest is
  // refused, not ignored.
  const CASE Cases[] = {
      {"http://10.0.0.1/iqn.2024-01.test.brannock:disk/1", nullptr, "iscsi://"},
      {"iscsi://10.0.0.1", nullptr, "/<target-iqn>/<lun>"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk", nullptr, "/<lun>"},
      {"iscsi://10.0.0.1//1", nullptr, "no target name"},
      {"iscsi://10.0.0.1/a/b/1", nullptr, "no target name"},
      {"iscsi:///iqn.2024-01.test.brannock:disk/1", nullptr, "no portal host"},
      {"iscsi://10.0.0.1:/iqn.2024-01.test.brannock:disk/1", nullptr, "port"},
      {"iscsi://10.0.0.1:0/iqn.2024-01.test.brannock:disk/1", nullptr, "port"},
      {"iscsi://10.0.0.1:65536/iqn.2024-01.test.brannock:disk/1", nullptr, "port"},
      {"iscsi://10.0.0.1:32x/iqn.2024-01.test.brannock:disk/1", nullptr, "port"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/", nullptr, "LUN"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/-1", nullptr, "LUN"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/16384", nullptr, "LUN"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/1x", nullptr, "LUN"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/1/", nullptr, "a / after the LUN 1"},
      {"iscsi://[::1]:3260/iqn.2024-01.test.brannock:disk/1", nullptr, "IPv4 only"},
      {"iscsi://nowhere.example/iqn.2024-01.test.brannock:disk/1", nullptr, "no IPv4 address"},
      {"iscsi://alice@10.0.0.1/iqn.2024-01.test.brannock:disk/1", nullptr,
       "LIBISCSI_CHAP_PASSWORD"},
      {"iscsi://alice%@10.0.0.1/iqn.2024-01.test.brannock:disk/1", nullptr,
       "LIBISCSI_CHAP_PASSWORD"},
      {"iscsi://%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/1", nullptr, "user name"},
      {"iscsi://alice%short@10.0.0.1/iqn.2024-01.test.brannock:disk/1", nullptr, "12 to 16"},
      // The iSCSI form takes 12 to 16 characters: a URL takes no secret the form would refuse.
      {"iscsi://alice%eleven-char@10.0.0.1/iqn.2024-01.test.brannock:disk/1", nullptr, "12 to 16"},
      {"iscsi://alice@10.0.0.1/iqn.2024-01.test.brannock:disk/1", "seventeen-chars-x", "12 to 16"},
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/"
       "1?target_user=disk&target_password=eleven-char",
       nullptr, "target_password must be 12 to 16"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/1?target_user=d&target_password=target-"
       "secret",
       nullptr, "names no CHAP user"},
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/1?target_user=disk",
       nullptr, "target_password"},
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/"
       "1?target_password=target-secret",
       nullptr, "target_user"},
      {"iscsi://alice%secret-of-12@10.0.0.1/iqn.2024-01.test.brannock:disk/1?header_digest=crc32c",
       nullptr, "header_digest"},
      {"iscsi://10.0.0.1/iqn.2024-01.test.brannock:disk/1?target_user", nullptr, "target_user"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Url);
    std::string Why;
    EXPECT_FALSE(boot::ParseIscsiUrl(Case.Url, Case.Environment, &Why, FakeResolve));
    EXPECT_NE(Why.find(Case.Reason), std::string::npos) << Why;
    // Holds each secret used in the rows above, so a row with a new one needs an entry here.
    // "short" is one of them, which means no reason may use that word, not even in "too short".
    for (const char *Secret :
         {"secret-of-12", "target-secret", "seventeen-chars-x", "short", "eleven-char"}) {
      EXPECT_EQ(Why.find(Secret), std::string::npos) << "the reason shows a secret: " << Why;
    }
  }
}

// Redaction does not depend on the URL being usable: "pw" is far below the 12 characters that
// parsing demands, and it is still replaced.
TEST(IscsiUrlTest, ShownUrlsHoldNoSecret) {
  struct CASE {
    const char *Url;
    const char *Shown;
  };
  const CASE Cases[] = {
      {"iscsi://10.0.0.1/iqn.x:d/1", "iscsi://10.0.0.1/iqn.x:d/1"},
      {"iscsi://alice@10.0.0.1/iqn.x:d/1", "iscsi://alice@10.0.0.1/iqn.x:d/1"},
      {"iscsi://alice%pw@x%y@10.0.0.1/iqn.x:d/1", "iscsi://alice%<secret>@10.0.0.1/iqn.x:d/1"},
      {"iscsi://alice%pw@10.0.0.1/iqn.x:d/1?target_user=t&target_password=tp&target_password=2",
       "iscsi://alice%<secret>@10.0.0.1/iqn.x:d/"
       "1?target_user=t&target_password=<secret>&target_password=<secret>"},
      {"iscsi://10.0.0.1/iqn.x:d/1?target_password=a@b",
       "iscsi://10.0.0.1/iqn.x:d/1?target_password=<secret>"},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(boot::RedactedUrl(Case.Url), Case.Shown);
  }
}

}  // namespace
