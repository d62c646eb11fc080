// The command lines of firmware-boot (./run boot and ./run setup) and
// firmware-shell (./run shell), read before anything runs: a word the program
// does not take is an error, never a folder name, so a mistyped command line
// creates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/boot/iscsi_url.h"

namespace boot {

struct BOOT_ARGUMENTS {
  bool Help = false;
  // The setup browser on this terminal once the drivers are connected.
  bool Setup = false;
  // With Setup: the settings earlier runs saved are forgotten first.
  bool Fresh = false;
  // The target to boot from instead of the demo's own tgtd.
  std::optional<ISCSI_URL> Given;
  // Who the port logs in as; empty or none: the demo's defaults.
  std::string InitiatorName;
  std::optional<std::array<uint8_t, 4>> InitiatorAddress;
  // Where the host images are and where the demo writes its files; empty:
  // the build's own.
  std::string Images, Output;
};

// Command-line words after the program's name. Nothing, with *Why saying
// what is wrong (secrets never in it), for a word the program does not take,
// an option without its value, a second URL or a URL that cannot be used.
// EnvironmentPassword is what LIBISCSI_CHAP_PASSWORD holds (null: unset).
std::optional<BOOT_ARGUMENTS> ParseBootArguments(const std::vector<std::string> &Words,
                                                 const char *EnvironmentPassword, std::string *Why,
                                                 RESOLVER Resolve = ResolveIpv4);

struct SHELL_ARGUMENTS {
  bool Help = false;
  std::string Images, Output;
};
std::optional<SHELL_ARGUMENTS> ParseShellArguments(const std::vector<std::string> &Words,
                                                   std::string *Why);

// What --help prints.
extern const char BootUsage[];
extern const char ShellUsage[];

}  // namespace boot
