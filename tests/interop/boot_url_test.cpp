// ./run boot pointed at a target that is already running, by the URL libiscsi's
// tools take: a tgtd started here by hand (through the harness), and
// firmware-boot run against it as a user would run it. It logs in as the
// initiator the options name, shows the disk and the table (written for its
// owner only) and writes nothing to the disk; a malformed URL, a portal nobody
// listens on, a login the target refuses (saying who refused what), a LUN it
// does not have and a LUN that is not a disk each say so in one line, which
// also ends the output, and a non-zero exit, leaving no table of an earlier
// run; no secret is ever printed and the target is left with no connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/disk_image.h"
#include "support/programs.h"
#include "support/tgt_target.h"

namespace {

constexpr const char *kTargetName = "iqn.2024-01.test.brannock:given-disk";
constexpr const char *kOtherTargetName = "iqn.2024-01.test.brannock:another-disk";
constexpr const char *kInitiatorUser = "given-initiator";
constexpr const char *kTargetUser = "given-target";
// This test's own accounts.
const std::string kInitiatorSecret = "given-secret-01";
const std::string kTargetSecret = "given-secret-02";

std::vector<char> FileBytes(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

// A loopback port nobody listens on.
uint16_t ClosedPort() {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  EXPECT_EQ(bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
  EXPECT_EQ(getsockname(Fd, reinterpret_cast<sockaddr *>(&Address), &Length), 0);
  close(Fd);
  return ntohs(Address.sin_port);
}

class BootUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      interop::RequireTgt();
      interop::RequireDiskTools();
      Target = std::make_unique<interop::TgtTarget>();
      Disk = interop::MakeDiskImage(Target->Directory() / "given.img", 8 << 20);
      Target->CreateTarget(1, kTargetName);
      Target->AddLunFile(1, 1, Disk.Path);
      Target->BindInitiatorAddress(1);
    } catch (const interop::PeerError &Error) {
      FAIL() << Error.what();
    }
  }

  std::string Url(const std::string &Path, const std::string &User = "") const {
    return "iscsi://" + User + Target->Portal() + "/" + Path;
  }

  // firmware-boot as ./run boot runs it, with the URL and an output
  // directory of the test's own; the secrets go into LIBISCSI_CHAP_PASSWORD
  // when asked.
  interop::ProgramResult Boot(const std::string &Url, const std::string &EnvironmentPassword = "") {
    interop::RunOptions Options;
    Options.Timeout = std::chrono::seconds(120);
    if (!EnvironmentPassword.empty()) {
      Options.Environment.push_back({"LIBISCSI_CHAP_PASSWORD", EnvironmentPassword});
    }
    Command = {FIRMWARE_BOOT, Url, "--images", FIRMWARE_IMAGE_DIR, "--output", Output().string()};
    return interop::RunProgram(Command, Options);
  }

  std::filesystem::path Output() const { return Target->Directory() / "boot"; }
  std::filesystem::path Table() const { return Output() / "iBFT.bin"; }

  std::string Describe(const interop::ProgramResult &Result) const {
    return interop::Describe(Command, Result, {kInitiatorSecret, kTargetSecret});
  }

  void ExpectNoSecretAndNothingLeft(const interop::ProgramResult &Result) {
    for (const std::string &Secret : {kInitiatorSecret, kTargetSecret}) {
      EXPECT_EQ((Result.Out + Result.Err).find(Secret), std::string::npos)
          << "a secret was printed";
    }
    EXPECT_TRUE(Target->WaitForConnectionCount(1, 0, std::chrono::seconds(5)))
        << "the target still has a connection";
  }

  std::unique_ptr<interop::TgtTarget> Target;
  interop::DiskImage Disk;
  std::vector<std::string> Command;
};

TEST_F(BootUrlTest, BootsFromTheTargetTheUrlNamesAndWritesNothing) {
  std::vector<char> Before = FileBytes(Disk.Path);
  interop::ProgramResult Result = Boot(Url(std::string(kTargetName) + "/1"));
  ASSERT_TRUE(Result.Succeeded()) << Describe(Result);
  const std::string &Out = Result.Out;
  for (const std::string &Expected :
       {std::string("target   ") + kTargetName + " at " + Target->Portal() + ", LUN 1",
        std::string("login    logged in to ") + kTargetName,
        std::string("capacity 16384 blocks of 512 bytes (8 MiB)"),
        std::string("GPT header at LBA 1: revision 1.0"), std::string("entry array CRC32 matches"),
        std::string("file system at LBA 2048: FAT"),
        Disk.FileName + ", " + std::to_string(Disk.FileContent.size()) + " bytes",
        std::string("iSCSI Boot Firmware Table ("),
        std::string("port                     ") + std::to_string(Target->Port())}) {
    EXPECT_NE(Out.find(Expected), std::string::npos) << "missing \"" << Expected << "\"\n" << Out;
  }
  EXPECT_EQ(FileBytes(Disk.Path), Before) << "the target's disk was written";
  ExpectNoSecretAndNothingLeft(Result);

  // The table may hold CHAP secrets: only its owner reads it, and no
  // temporary file of its writing is left beside it.
  struct stat Table {};
  ASSERT_EQ(stat(this->Table().c_str(), &Table), 0) << Out;
  EXPECT_EQ(Table.st_mode & 07777, 0600u);
  EXPECT_EQ(Table.st_size, std::ssize(FileBytes(this->Table())));
  for (const auto &Entry : std::filesystem::directory_iterator(Output())) {
    EXPECT_EQ(Entry.path().filename().string().find(".iBFT"), std::string::npos)
        << Entry.path() << " left in the output directory";
  }
}

// The password of our account from the environment, the target's in the
// URL's arguments, as libiscsi takes them.
TEST_F(BootUrlTest, MutualChapFromTheUrlAndTheEnvironment) {
  Target->AddAccount(kInitiatorUser, kInitiatorSecret);
  Target->BindAccount(1, kInitiatorUser, interop::AccountDirection::Incoming);
  Target->AddAccount(kTargetUser, kTargetSecret);
  Target->BindAccount(1, kTargetUser, interop::AccountDirection::Outgoing);
  std::string Given = Url(std::string(kTargetName) + "/1?target_user=" + kTargetUser +
                              "&target_password=" + kTargetSecret,
                          std::string(kInitiatorUser) + "@");
  interop::ProgramResult Result = Boot(Given, kInitiatorSecret);
  ASSERT_TRUE(Result.Succeeded()) << Describe(Result);
  EXPECT_NE(Result.Out.find("mutual CHAP as given-initiator with given-target (secrets <secret>)"),
            std::string::npos)
      << Result.Out;
  EXPECT_NE(Result.Out.find(Disk.FileName), std::string::npos) << Result.Out;
  ExpectNoSecretAndNothingLeft(Result);
}

// A target that lets in one initiator, by name and address: the port logs in
// as the one the options name.
TEST_F(BootUrlTest, TheInitiatorNameAndAddressAreTheOptions) {
  Target->CreateTarget(2, kOtherTargetName);
  Target->AddLunFile(2, 1, Disk.Path);
  Target->BindInitiatorAddress(2, "127.0.0.5");
  Target->BindInitiatorName(2, "iqn.2027-01.example:board");
  interop::RunOptions Options;
  Options.Timeout = std::chrono::seconds(120);
  Command = {FIRMWARE_BOOT,
             "--initiator-name",
             "iqn.2027-01.example:board",
             "--initiator-address",
             "127.0.0.5",
             "--images",
             FIRMWARE_IMAGE_DIR,
             "--output",
             Output().string(),
             Url(std::string(kOtherTargetName) + "/1")};
  interop::ProgramResult Result = interop::RunProgram(Command, Options);
  ASSERT_TRUE(Result.Succeeded()) << Describe(Result);
  for (const std::string &Expected :
       {std::string("initiator iqn.2027-01.example:board from 127.0.0.5 mask 255.0.0.0, no CHAP"),
        std::string("logged in to ") + kOtherTargetName + " as iqn.2027-01.example:board"}) {
    EXPECT_NE(Result.Out.find(Expected), std::string::npos) << Expected << "\n" << Result.Out;
  }
}

TEST_F(BootUrlTest, EachFailureIsOneLineAndANonZeroExit) {
  Target->AddAccount(kInitiatorUser, kInitiatorSecret);
  Target->BindAccount(1, kInitiatorUser, interop::AccountDirection::Incoming);
  Target->AddAccount(kTargetUser, kTargetSecret);
  Target->BindAccount(1, kTargetUser, interop::AccountDirection::Outgoing);
  // A target that lets one other initiator in, by name.
  Target->CreateTarget(2, kOtherTargetName);
  Target->AddLunFile(2, 1, Disk.Path);
  Target->BindInitiatorName(2, "iqn.2027-01.example:another-board");
  const std::string Closed = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string Portal = Target->Portal();
  const std::string Us = "initiator iqn.2024-01.test.brannock:host-firmware from 127.0.0.1";
  const std::string User = std::string(kInitiatorUser) + "@";
  struct CASE {
    const char *Name;
    std::string Url;
    std::string Password;  // LIBISCSI_CHAP_PASSWORD
    std::string Line;      // the one line that says why
  };
  const CASE Cases[] = {
      {"malformed URL",
       Url(kTargetName, std::string(kInitiatorUser) + "%" + kInitiatorSecret + "@"), "",
       "firmware-boot: iscsi://given-initiator%<secret>@" + Portal + "/" + kTargetName +
           " has no /<lun> after the target name"},
      {"a slash after the LUN", Url(std::string(kTargetName) + "/1/", User), kInitiatorSecret,
       "firmware-boot: iscsi://given-initiator@" + Portal + "/" + kTargetName +
           "/1/ has a / after the LUN 1; the URL ends with the LUN"},
      {"unreachable portal", "iscsi://" + User + Closed + "/" + kTargetName + "/1",
       kInitiatorSecret,
       "  login    FAILED: cannot reach the portal " + Closed + ": Connection refused"},
      {"unknown target", Url("iqn.2024-01.test.brannock:nobody/1", User), kInitiatorSecret,
       "  login    FAILED: the target at " + Portal +
           " has no target iqn.2024-01.test.brannock:nobody that " + Us +
           " may see (not found, login status 02/03)"},
      {"wrong CHAP password", Url(std::string(kTargetName) + "/1", User), "not-the-secret-1",
       "  login    FAILED: the target at " + Portal +
           " refused the CHAP login of user given-initiator: the password is wrong or the target "
           "has no such account (authentication failure, login status 02/01)"},
      {"no CHAP where the target asks for it", Url(std::string(kTargetName) + "/1"), "",
       "  login    FAILED: the target at " + Portal + " refused the login without CHAP"},
      {"the target's own secret wrong in mutual CHAP",
       Url(std::string(kTargetName) + "/1?target_user=" + kTargetUser +
               "&target_password=not-its-secret",
           User),
       kInitiatorSecret,
       "  login    FAILED: the initiator refused the target: " + std::string(kTargetName) +
           " did not prove itself with the secret of given-target (mutual CHAP; check "
           "target_password)"},
      {"initiator not allowed", Url(std::string(kOtherTargetName) + "/1"), "",
       // tgtd answers an initiator it does not let in as "not found".
       "  login    FAILED: the target at " + Portal + " has no target " + kOtherTargetName +
           " that " + Us + " may see (not found, login status 02/03)"},
      {"LUN that does not exist", Url(std::string(kTargetName) + "/7", User), kInitiatorSecret,
       "  LUN      FAILED: " + std::string(kTargetName) + " at " + Portal + " has no LUN 7: "},
      {"LUN 0, the target's controller", Url(std::string(kTargetName) + "/0", User),
       kInitiatorSecret,
       "  LUN      FAILED: LUN 0 of " + std::string(kTargetName) + " at " + Portal +
           " is not a disk: it is a storage array controller (SCSI device type 0x0C)"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A table an earlier run wrote.
    std::filesystem::create_directories(Output());
    std::ofstream(Table()) << "an earlier run's table";
    interop::ProgramResult Result = Boot(Case.Url, Case.Password);
    EXPECT_FALSE(Result.TimedOut) << Describe(Result);
    EXPECT_NE(Result.ExitStatus, 0) << Describe(Result);
    std::string All = Result.Out + Result.Err;
    EXPECT_NE(All.find(Case.Line), std::string::npos) << "no line \"" << Case.Line << "\"\n"
                                                      << Describe(Result);
    size_t Failures = 0;
    for (size_t At = All.find("FAILED"); At != std::string::npos; At = All.find("FAILED", At + 1)) {
      Failures++;
    }
    // Where it happened, and once more as the last line.
    EXPECT_LE(Failures, 2u) << "more than one failure\n" << All;
    if (Result.ExitStatus != 2) {
      std::string Compact;
      for (char C : Case.Line) {
        if (C != ' ' || (!Compact.empty() && Compact.back() != ' ')) {
          Compact += C;
        }
      }
      std::string Last = Result.Out.substr(Result.Out.rfind('\n', Result.Out.size() - 2) + 1);
      EXPECT_EQ(Last.rfind("firmware-boot: iSCSI boot disk: " + Compact, 0), 0u)
          << "the output does not end with the failure:\n"
          << Last;
    }
    ExpectNoSecretAndNothingLeft(Result);
    // A run that publishes no table leaves none of an earlier run behind;
    // only a URL that stops everything before the firmware starts keeps it.
    EXPECT_EQ(std::filesystem::exists(Table()), Result.ExitStatus == 2)
        << "iBFT.bin after exit " << Result.ExitStatus;
  }
  // A malformed URL stops before anything runs: its line is all there is.
  for (const CASE &Case : {Cases[0], Cases[1]}) {
    interop::ProgramResult Malformed = Boot(Case.Url, Case.Password);
    EXPECT_EQ(Malformed.ExitStatus, 2);
    EXPECT_EQ(Malformed.Out, "");
    EXPECT_EQ(Malformed.Err, Case.Line + "\n");
  }
}

}  // namespace
