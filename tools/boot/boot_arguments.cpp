/*
 * Turns the command-line words of the two programs into settings, or into one line saying what is
 * wrong. Both parsers walk the words from left to right with an index that Value moves past an
 * option's value, and stop at the first mistake with no result and *Why set. Names, addresses and
 * URLs are checked as they are met, so a result holds only values that passed. An option given
 * twice keeps its last value, while a second URL is an error. Options left out stay empty here; no
 * default is filled in.
 */
#include "tools/boot/boot_arguments.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace boot {

// An option listed here also needs its branch in ParseBootArguments, which refuses every word it
// has no branch for.
const char BootUsage[] =
    "usage: firmware-boot [--setup [--fresh]] [--initiator-name <iqn>]\n"
    "                     [--initiator-address <ipv4>]\n"
    "                     [--images <dir>] [--output <dir>] [<iscsi-url>]\n"
    "  --setup                     the setup browser on this terminal once the drivers are "
    "connected;\n"
    "                              what it saves is kept in <output>/variables.bin\n"
    "  --fresh                     with --setup: forget the settings earlier runs saved\n"
    "  --initiator-name <iqn>      the iSCSI name the port logs in with\n"
    "                              (default iqn.2024-01.test.brannock:host-firmware)\n"
    "  --initiator-address <ipv4>  the address of this host the port logs in from (default:\n"
    "                              127.0.0.2 towards the demo's tgtd, else the one the kernel\n"
    "                              routes from)\n"
    "  --images <dir>              where the host images (lib<name>.so) are\n"
    "  --output <dir>              where the disk images and iBFT.bin go (default build/boot)\n"
    "  <iscsi-url>                 iscsi://[<user>[%<password>]@]<host>[:<port>]/<target-iqn>/"
    "<lun>\n"
    "                              boot from that target instead of the demo's own tgtd\n";

const char ShellUsage[] =
    "usage: firmware-shell [--images <dir>] [--output <dir>]\n"
    "  --images <dir>  where the host images (lib<name>.so) are\n"
    "  --output <dir>  where the demo disk and tree go (default build/boot)\n";

namespace {

// An option's value: the next word. False, with *Why, when there is none.
bool Value(const std::vector<std::string> &Words, size_t *Index, std::string *Out,
           std::string *Why) {
  // An empty word counts as no value, because an empty string in the result means the option was
  // not given. On success *Index is left on the value: with --output at 3 the value is word 4, and
  // the caller's loop goes on at 5.
  if (*Index + 1 >= Words.size() || Words[*Index + 1].empty()) {
    *Why = Words[*Index] + " needs a value";
    return false;
  }
  *Out = Words[++*Index];
  return true;
}

// The port's station address must be one of this host's: the platform binds
// local addresses and leaves others to the kernel, which would log in from
// another address than the one shown.
bool LocalAddress(const std::string &Text, std::array<uint8_t, 4> *Address, std::string *Why) {
  in_addr Parsed{};
  // The bytes come out in network order, first number first.
  if (inet_pton(AF_INET, Text.c_str(), &Parsed) != 1) {
    *Why = "--initiator-address " + Text + " is not an IPv4 address";
    return false;
  }
  // The port stays 0, so the kernel picks a free one and the bind cannot fail over a port in use.
  // Binding a datagram socket sends nothing.
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_addr = Parsed;
  int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket Bound is false as well, and the address is refused.
  bool Bound = Fd >= 0 && bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) == 0;
  if (Fd >= 0) {
    close(Fd);
  }
  if (!Bound) {
    *Why = "--initiator-address " + Text + " is not an address of this host";
    return false;
  }
  std::memcpy(Address->data(), &Parsed, 4);
  return true;
}

// The names the driver logs in with: "iqn." and something after it.
bool InitiatorNameFits(const std::string &Name, std::string *Why) {
  // Five characters are "iqn." and one more: "iqn.a" passes, "iqn." does not. rfind from position
  // 0 matches only at the start of the name.
  if (Name.size() < 5 || Name.rfind("iqn.", 0) != 0 || Name.size() > 223 ||
      Name.find_first_of(" \t") != std::string::npos) {
    *Why = "--initiator-name " + Name + " is not an iqn. name of 5 to 223 characters";
    return false;
  }
  return true;
}

}  // namespace

// Why must not be null, as it is written without a check. Resolve is handed on to ParseIscsiUrl.
std::optional<BOOT_ARGUMENTS> ParseBootArguments(const std::vector<std::string> &Words,
                                                 const char *EnvironmentPassword, std::string *Why,
                                                 RESOLVER Resolve) {
  BOOT_ARGUMENTS Arguments;
  for (size_t Index = 0; Index < Words.size(); Index++) {
    const std::string &Word = Words[Index];
    std::string Text;
    if (Word == "--help" || Word == "-h") {
      // The walk goes on after --help, so a wrong word behind it is still an error.
      Arguments.Help = true;
    } else if (Word == "--setup") {
      Arguments.Setup = true;
    } else if (Word == "--fresh") {
      Arguments.Fresh = true;
    } else if (Word == "--initiator-name") {
      if (!Value(Words, &Index, &Arguments.InitiatorName, Why) ||
          !InitiatorNameFits(Arguments.InitiatorName, Why)) {
        return std::nullopt;
      }
    } else if (Word == "--initiator-address") {
      // The address goes through a local, so InitiatorAddress is set only when the check passed.
      std::array<uint8_t, 4> Address{};
      if (!Value(Words, &Index, &Text, Why) || !LocalAddress(Text, &Address, Why)) {
        return std::nullopt;
      }
      Arguments.InitiatorAddress = Address;
    } else if (Word == "--images") {
      if (!Value(Words, &Index, &Arguments.Images, Why)) {
        return std::nullopt;
      }
    } else if (Word == "--output") {
      if (!Value(Words, &Index, &Arguments.Output, Why)) {
        return std::nullopt;
      }
    } else if (IsIscsiUrl(Word)) {
      // This is asked before the second URL is parsed, so even the same URL given twice is
      // refused.
      if (Arguments.Given) {
        *Why = "takes one target URL; " + RedactedUrl(Word) + " is a second";
        return std::nullopt;
      }
      std::string Wrong;
      // Wrong holds only the reason; the URL is put in front of it in redacted form, since it may
      // carry a password.
      Arguments.Given = ParseIscsiUrl(Word, EnvironmentPassword, &Wrong, Resolve);
      if (!Arguments.Given) {
        *Why = RedactedUrl(Word) + " " + Wrong;
        return std::nullopt;
      }
    } else if (Word.find("://") != std::string::npos) {
      *Why = RedactedUrl(Word) + " is not an iscsi:// URL";
      // A URL of another scheme can carry a password too, so it is redacted in the message.
      return std::nullopt;
    } else {
      *Why = "unexpected argument \"" + RedactedUrl(Word) + "\" (--help lists what it takes)";
      return std::nullopt;
    }
  }
  // This waits for the end of the walk because --fresh may stand before --setup. With --help it is
  // let through, so the usage is still printed.
  if (Arguments.Fresh && !Arguments.Setup && !Arguments.Help) {
    *Why = "--fresh goes with --setup: ./run boot keeps no settings";
    return std::nullopt;
  }
  return Arguments;
}

// The same walk as for the boot program, but without URLs: one given here is an unexpected
// argument.
std::optional<SHELL_ARGUMENTS> ParseShellArguments(const std::vector<std::string> &Words,
                                                   std::string *Why) {
  SHELL_ARGUMENTS Arguments;
  for (size_t Index = 0; Index < Words.size(); Index++) {
    const std::string &Word = Words[Index];
    if (Word == "--help" || Word == "-h") {
      Arguments.Help = true;
    } else if (Word == "--images") {
      if (!Value(Words, &Index, &Arguments.Images, Why)) {
        return std::nullopt;
      }
    } else if (Word == "--output") {
      if (!Value(Words, &Index, &Arguments.Output, Why)) {
        return std::nullopt;
      }
    } else {
      *Why = "unexpected argument \"" + Word + "\" (--help lists what it takes)";
      return std::nullopt;
    }
  }
  return Arguments;
}

}  // namespace boot
