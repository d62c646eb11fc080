// The packages of the "IPv4 Network Configuration" form, declared as constant
// data: the form set, one statement a line in display order, and its strings.
#pragma once

#include "drivers/harrowen/form.h"
#include "support/hii_declare.h"

// Describes the form to the browser as two constant packages, one of statements and one of
// strings. Each checkbox and text is tied to a field of IP4_FORM_DATA by its offset, while prompts
// and helps are string ids, so the struct, the statements and the strings must change together.
// The DHCP box is suppressed while the interface is not enabled, and the address texts also while
// DHCP is chosen. Save has no storage of its own and works through its callback.
inline constexpr EFI_FORM_ID IP4_FORM_ID = 1;
// The varstore statement and the questions that store an answer must carry the same id.
inline constexpr EFI_VARSTORE_ID IP4_VARSTORE_ID = 1;

// String ids, in the order of the string package below.
inline constexpr EFI_STRING_ID IP4_STRING_TITLE = 2;
inline constexpr EFI_STRING_ID IP4_STRING_HELP = 3;
inline constexpr EFI_STRING_ID IP4_STRING_FORM_TITLE = 4;
inline constexpr EFI_STRING_ID IP4_STRING_MAC = 5;
inline constexpr EFI_STRING_ID IP4_STRING_STANDARD_DEFAULTS = 14;
inline constexpr EFI_STRING_ID IP4_STRING_MANUFACTURING_DEFAULTS = 15;

// clang-format off
inline constexpr auto Ip4FormPackage = Hii::FormSetPackage(
    Hii::FormSet(IP4_CONFIG_FORMSET_GUID, IP4_STRING_TITLE, IP4_STRING_HELP, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
      Hii::Class(IFR_CLASS_NETWORK_DEVICE),
      Hii::Subclass(IFR_SUBCLASS_SINGLE_USE),
      Hii::DefaultStore(IP4_STRING_STANDARD_DEFAULTS, EFI_HII_DEFAULT_CLASS_STANDARD),
      Hii::DefaultStore(IP4_STRING_MANUFACTURING_DEFAULTS, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
      Hii::VarStore(IP4_CONFIG_FORMSET_GUID, IP4_VARSTORE_ID, sizeof(IP4_FORM_DATA), "EfiNicIp4ConfigVariable"),
      Hii::Form(IP4_FORM_ID, IP4_STRING_FORM_TITLE),
        Hii::Checkbox(IP4_QUESTION_ENABLED, IP4_VARSTORE_ID, offsetof(IP4_FORM_DATA, Enabled), 6, 6, EFI_IFR_FLAG_CALLBACK),
        Hii::SuppressIf(Hii::QuestionEquals(IP4_QUESTION_ENABLED, 0)),
          Hii::Checkbox(IP4_QUESTION_DHCP, IP4_VARSTORE_ID, offsetof(IP4_FORM_DATA, UseDhcp), 7, 7, EFI_IFR_FLAG_CALLBACK),
        Hii::End(),
        Hii::SuppressIf(Hii::Or(Hii::QuestionEquals(IP4_QUESTION_DHCP, 1), Hii::QuestionEquals(IP4_QUESTION_ENABLED, 0))),
          Hii::String(IP4_QUESTION_ADDRESS, IP4_VARSTORE_ID, offsetof(IP4_FORM_DATA, AddressText), 8, 11, EFI_IFR_FLAG_CALLBACK, 7, 15),
          Hii::String(IP4_QUESTION_MASK, IP4_VARSTORE_ID, offsetof(IP4_FORM_DATA, MaskText), 9, 11, EFI_IFR_FLAG_CALLBACK, 7, 15),
          Hii::String(IP4_QUESTION_GATEWAY, IP4_VARSTORE_ID, offsetof(IP4_FORM_DATA, GatewayText), 10, 11, EFI_IFR_FLAG_CALLBACK, 7, 15),
        Hii::End(),
        Hii::Subtitle(13),
        Hii::Action(IP4_QUESTION_SAVE, 12, 12, EFI_IFR_FLAG_CALLBACK),
      Hii::End(),
    Hii::End());

inline constexpr auto Ip4StringPackage = Hii::StringPackage("en-US",
    u"English",
    u"IPv4 Network Configuration",
    u"Configure network parameters.",
    u"",
    u"",
    u"Configured",
    u"Enable DHCP",
    u"Local IP Address",
    u"Local NetMask",
    u"Local Gateway",
    u"Enter IP address in dotted-decimal notation.",
    u"Save Changes and Exit",
    u"",
    u"Standard Defaults",
    u"Manufacturing Defaults");
// clang-format on
