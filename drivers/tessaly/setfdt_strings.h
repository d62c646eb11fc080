// The setfdt command's messages: the string package registered at entry,
// language "en-US", and the ids the command prints by.
#pragma once

#include "support/hii_declare.h"

// Identifies the package list as a whole; single messages are chosen by the ids below.
inline constexpr EFI_GUID SETFDT_STRINGS_PACKAGE_LIST_GUID = {
    0x8AFA7610, 0x62B1, 0x46AA, {0xB5, 0x34, 0xC3, 0xDE, 0xFF, 0x39, 0x77, 0x8C}};

inline constexpr EFI_STRING_ID STR_SETFDT_LANGUAGE = 1;
inline constexpr EFI_STRING_ID STR_SETFDT_INSTALLING = 2;
inline constexpr EFI_STRING_ID STR_SETFDT_INSTALLED = 3;
inline constexpr EFI_STRING_ID STR_SETFDT_UPDATING = 4;
inline constexpr EFI_STRING_ID STR_SETFDT_UPDATED = 5;
inline constexpr EFI_STRING_ID STR_SETFDT_DELETED = 6;
inline constexpr EFI_STRING_ID STR_SETFDT_INVALID_DEVICE_PATH = 7;
inline constexpr EFI_STRING_ID STR_SETFDT_INVALID_PATH = 8;
inline constexpr EFI_STRING_ID STR_SETFDT_ERROR = 9;
inline constexpr EFI_STRING_ID STR_SETFDT_PATHS = 10;
inline constexpr EFI_STRING_ID STR_SETFDT_PATH = 11;
inline constexpr EFI_STRING_ID STR_SETFDT_HELP = 12;
inline constexpr EFI_STRING_ID STR_SETFDT_UNKNOWN_FLAG = 13;
inline constexpr EFI_STRING_ID STR_SETFDT_NO_FILE = 14;
inline constexpr EFI_STRING_ID STR_SETFDT_EMPTY_FILE = 15;

inline constexpr auto SetfdtStrings = Hii::StringPackage(
    "en-US", u"English", u"Installing the FDT ...\r\n",
    u"Installation of\r\n'%s'\r\ncompleted.\r\n", u"Updating the FDT device path ...\r\n",
    u"Update of the FDT device path '%s' completed.\r\n",
    u"The UEFI variable \"Fdt\" was deleted.\r\n", u"Invalid device path.\r\n",
    u"The EFI Shell or device file path '%s' is invalid.\r\n", u"Error - %r.\r\n",
    u"FDT device paths :\r\n", u"'%s'\r\n",
    u".TH setfdt 0 \"Define and/or install a new Flat Device Tree (FDT) for the platform.\"\r\n"
    u".SH NAME\r\n"
    u"Define and/or re-install a Flat Device Tree (FDT)\r\n"
    u".SH SYNOPSIS\r\n"
    u"setfdt [-i] [fdt_path]\r\n"
    u".SH OPTIONS\r\n"
    u"-i         run the FDT installation process\r\n"
    u"file_path  EFI Shell file path or device path to a FDT\r\n"
    u"\r\n"
    u".SH DESCRIPTION\r\n"
    u"NOTES:\r\n"
    u"1. If a valid EFI Shell file path is passed to the command, then the\r\n"
    u"   command translates the EFI Shell file path into a device path in the\r\n"
    u"   text form and saves it in the non volatile UEFI variable \"Fdt\". If\r\n"
    u"   the path to the FDT is a device path in the text form, it is saved as\r\n"
    u"   it is in the non volatile UEFI variable \"Fdt\". The next time the FDT\r\n"
    u"   installation process is run, it will first try to install the FDT from\r\n"
    u"   the device path specified by the UEFI variable \"Fdt\".\r\n"
    u"2. If the option -i is passed to the command, then the FDT installation\r\n"
    u"   process is run. If a path to the FDT is passed to the command as well,\r\n"
    u"   the update of the \"Fdt\" UEFI variable is done first before to launch\r\n"
    u"   the FDT installation process.\r\n"
    u".SH RETURNVALUES\r\n"
    u"SHELL_SUCCESS            Operation(s) completed.\r\n"
    u"SHELL_ABORTED            Operation aborted.\r\n"
    u"SHELL_INVALID_PARAMETER  Invalid argument(s).\r\n"
    u"SHELL_NOT_FOUND          Failed to locate a protocol or a file.\r\n"
    u"SHELL_UNSUPPORTED        Device path not supported.\r\n"
    u"SHELL_OUT_OF_RESOURCES   A memory allocation failed.\r\n"
    u"SHELL_DEVICE ERROR       Hardware failure.\r\n"
    u"SHELL_ACCESS_DENIED      Access to the Fdt UEFI variable for modification denied.\r\n"
    u".SH EXAMPLES\r\n"
    u"EXAMPLES:\r\n"
    u"1. Relaunch the FDT installation process :\r\n"
    u"   Shell> setfdt -i\r\n"
    u"   \r\n"
    u"2. Set the EFI Shell file path 'fs0:\\>fdt.dtb' to be the default path\r\n"
    u"   to the FDT :\r\n"
    u"   Shell> setfdt fs0:fdt.dtb\r\n"
    u"   \r\n"
    u"3. Set a TFTP device path to be the default path to the FDT :\r\n"
    u"   Shell> setfdt MAC(0002f700570b,0x1)/IPv4(192.168.1.1)/fdt.dtb\r\n"
    u"     where . 00:02:f7:00:57:0b is the MAC address of the network\r\n"
    u"             interface card to be used. The 'ifconfig -l' EFI Shell\r\n"
    u"             command allows to get the MAC address of the network\r\n"
    u"             interface cards.\r\n"
    u"           . 192.168.1.1 is the address of the TFTP server.\r\n"
    u"           . fdt.dtb is the file path to the FDT file on the server.\r\n"
    u"4. Display the FDT device paths from the highest to the lowest\r\n"
    u"   priority :\r\n"
    u"   Shell> setfdt\r\n"
    u"5. Delete the \"Fdt\" UEFI variable :\r\n"
    u"   Shell> setfdt \"\"\r\n"
    u"\r\n",
    u"setfdt: unknown flag '%s'.\r\nusage: setfdt [-i] [fdt_path]\r\n",
    u"Warning: the file '%s' does not exist.\r\n",
    u"The FDT file is empty: it holds no device tree.\r\n");
