// A small hand-made form set for the browser tests, written opcode by opcode (the
// platform reads IFR on its own, so its tests make the bytes themselves), and the string
// package it names.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/hii.h"
#include "uefi/hii_ifr.h"

namespace forms {

using BYTES = std::vector<UINT8>;

// Opcodes, appended in order.
class IFR {
 public:
  IFR &Op(UINT8 Code, const BYTES &Body, bool Scope = false) {
    Bytes.push_back(Code);
    Bytes.push_back(static_cast<UINT8>((2 + Body.size()) | (Scope ? 0x80 : 0)));
    Bytes.insert(Bytes.end(), Body.begin(), Body.end());
    return *this;
  }
  IFR &End() { return Op(EFI_IFR_END_OP, {}); }
  IFR &Add(const IFR &Other) {
    Bytes.insert(Bytes.end(), Other.Bytes.begin(), Other.Bytes.end());
    return *this;
  }
  BYTES Package() const { return platform::Package(EFI_HII_PACKAGE_FORMS, Bytes); }
  BYTES Bytes;
};

inline BYTES Cat(std::initializer_list<BYTES> Parts) {
  BYTES Out;
  for (const BYTES &P : Parts) {
    Out.insert(Out.end(), P.begin(), P.end());
  }
  return Out;
}
inline BYTES U8(UINT8 V) {
  return {V};
}
inline BYTES U16(UINT16 V) {
  return {UINT8(V), UINT8(V >> 8)};
}
inline BYTES U32(UINT32 V) {
  return Cat({U16(UINT16(V)), U16(UINT16(V >> 16))});
}
inline BYTES Guid(const EFI_GUID &G) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&G);
  return BYTES(P, P + 16);
}
inline BYTES Question(UINT16 Prompt, UINT16 Help, UINT16 Id, UINT16 Store, UINT16 Offset,
                      UINT8 Flags) {
  return Cat({U16(Prompt), U16(Help), U16(Id), U16(Store), U16(Offset), U8(Flags)});
}

inline constexpr EFI_GUID SET_GUID = {
    0x3C1D8E21, 0x5B6A, 0x4C0F, {0x9E, 0x77, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
inline constexpr EFI_GUID STORE_GUID = {
    0x3C1D8E21, 0x5B6A, 0x4C0F, {0x9E, 0x77, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07}};
inline constexpr EFI_GUID DRIVER_PATH_GUID = {
    0x3C1D8E21, 0x5B6A, 0x4C0F, {0x9E, 0x77, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08}};
inline const std::u16string STORE_NAME = u"TestData";
inline constexpr UINT16 STORE_SIZE = 64;

// Varstore offsets and question ids.
enum : UINT16 {
  ENABLE_AT = 0,   // checkbox 0x10, callback
  COUNT_AT = 1,    // numeric u8 1..10, 0x11
  PORT_AT = 2,     // numeric u16 hex 0..0x0FFF step 16, 0x12 (form 2)
  MODE_AT = 4,     // one-of u8 Off 0 / On 1 / Auto 2 (default), 0x13
  NAME_AT = 6,     // string 2..8 characters, 0x14, callback
  SECRET_AT = 22,  // password 4..8 characters, 0x15, callback
  LEVEL_AT = 40,   // numeric i8 -5..5, 0x16
};
enum : UINT16 {
  ENABLE = 0x10,
  COUNT,
  PORT,
  MODE,
  NAME,
  SECRET,
  LEVEL,
  ADVANCED = 0x20,
  APPLY = 0x30
};

inline const std::vector<std::u16string> STRINGS = {
    u"English",
    u"Test Setup",
    u"Settings of the test driver",
    u"Main",
    u"General",  // 1-5
    u"Enable",
    u"Turns it on",
    u"Count",
    u"Mode",
    u"Off",  // 6-10
    u"On",
    u"Auto",
    u"Name",
    u"Secret",
    u"Version",  // 11-15
    u"1.0",
    u"Advanced",
    u"Apply",
    u"Port",
    u"Advanced settings",  // 16-20
    u"Level",
    u"The secret must differ from the name",
    u"Standard",  // 21-23
};

// UCS-2 text into a block at an offset.
inline void SetText(BYTES &Block, size_t At, std::u16string_view Text) {
  for (size_t I = 0; I < Text.size(); ++I) {
    Block[At + 2 * I] = UINT8(Text[I]);
    Block[At + 2 * I + 1] = UINT8(Text[I] >> 8);
  }
}

// What the driver holds when a test starts: enabled, count 3, mode On, name "abc", the
// secret "hunter22", port 0x40.
inline BYTES StartingBlock() {
  BYTES Block(STORE_SIZE, 0);
  Block[ENABLE_AT] = 1;
  Block[COUNT_AT] = 3;
  Block[MODE_AT] = 1;
  Block[PORT_AT] = 0x40;
  SetText(Block, NAME_AT, u"abc");
  SetText(Block, SECRET_AT, u"hunter22");
  return Block;
}

inline BYTES EqIdVal(UINT16 Id, UINT16 Value) {
  return Cat({U16(Id), U16(Value)});
}

// Form 2's statements, so that a test can give the form more of them.
inline IFR AdvancedForm(const IFR &Extra = {}) {
  IFR F;
  F.Op(EFI_IFR_FORM_OP, Cat({U16(2), U16(20)}), true)
      .Op(EFI_IFR_NUMERIC_OP, Cat({Question(19, 19, PORT, 1, PORT_AT, 0),
                                   U8(EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_HEX), U16(0),
                                   U16(0x0FFF), U16(16)}))
      .Add(Extra)
      .End();
  return F;
}

inline IFR MainForm() {
  IFR F;
  F.Op(EFI_IFR_FORM_OP, Cat({U16(1), U16(4)}), true)
      .Op(EFI_IFR_SUBTITLE_OP, Cat({U16(5), U16(0), U8(0)}))
      .Op(EFI_IFR_CHECKBOX_OP,
          Cat({Question(6, 7, ENABLE, 1, ENABLE_AT, EFI_IFR_FLAG_CALLBACK), U8(0)}))
      // Hidden while disabled.
      .Op(EFI_IFR_SUPPRESS_IF_OP, {}, true)
      .Op(EFI_IFR_EQ_ID_VAL_OP, EqIdVal(ENABLE, 0))
      .Op(EFI_IFR_NUMERIC_OP,
          Cat({Question(8, 8, COUNT, 1, COUNT_AT, 0),
               U8(EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC), U8(1), U8(10), U8(1)}))
      .Op(EFI_IFR_ONE_OF_OP,
          Cat({Question(9, 9, MODE, 1, MODE_AT, 0),
               U8(EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC), U8(0), U8(2), U8(0)}),
          true)
      .Op(EFI_IFR_ONE_OF_OPTION_OP, Cat({U16(10), U8(0), U8(EFI_IFR_TYPE_NUM_SIZE_8), U8(0)}))
      .Op(EFI_IFR_ONE_OF_OPTION_OP, Cat({U16(11), U8(0), U8(EFI_IFR_TYPE_NUM_SIZE_8), U8(1)}))
      .Op(EFI_IFR_ONE_OF_OPTION_OP,
          Cat({U16(12), U8(EFI_IFR_OPTION_DEFAULT), U8(EFI_IFR_TYPE_NUM_SIZE_8), U8(2)}))
      .End()
      .End()
      // Grayed while the mode is Off.
      .Op(EFI_IFR_GRAY_OUT_IF_OP, {}, true)
      .Op(EFI_IFR_EQ_ID_VAL_OP, EqIdVal(MODE, 0))
      .Op(EFI_IFR_STRING_OP,
          Cat({Question(13, 13, NAME, 1, NAME_AT, EFI_IFR_FLAG_CALLBACK), U8(2), U8(8), U8(0)}))
      .End()
      // Hidden while the mode is Off or the form disabled.
      .Op(EFI_IFR_SUPPRESS_IF_OP, {}, true)
      .Op(EFI_IFR_EQ_ID_VAL_OP, EqIdVal(MODE, 0))
      .Op(EFI_IFR_EQ_ID_VAL_OP, EqIdVal(ENABLE, 1))
      .Op(EFI_IFR_NOT_OP, {})
      .Op(EFI_IFR_OR_OP, {})
      .Op(EFI_IFR_PASSWORD_OP,
          Cat({Question(14, 14, SECRET, 1, SECRET_AT, EFI_IFR_FLAG_CALLBACK), U16(4), U16(8)}))
      .End()
      .Op(EFI_IFR_NUMERIC_OP,
          Cat({Question(21, 21, LEVEL, 1, LEVEL_AT, 0),
               U8(EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_INT_DEC), U8(0xFB), U8(5), U8(0)}))
      .Op(EFI_IFR_TEXT_OP, Cat({U16(15), U16(0), U16(16)}))
      .Op(EFI_IFR_REF_OP, Cat({Question(17, 17, ADVANCED, 0, 0, EFI_IFR_FLAG_CALLBACK), U16(2)}))
      .Op(EFI_IFR_ACTION_OP, Cat({Question(18, 18, APPLY, 0, 0, EFI_IFR_FLAG_CALLBACK), U16(0)}))
      .End();
  return F;
}

// The whole form set, with form 2 given Extra statements.
inline IFR FormSet(const IFR &Extra = {}) {
  IFR F;
  F.Op(EFI_IFR_FORM_SET_OP,
       Cat({Guid(SET_GUID), U16(2), U16(3), U8(1), Guid(EFI_HII_PLATFORM_SETUP_FORMSET_GUID)}),
       true)
      .Op(EFI_IFR_GUID_OP, Cat({Guid(IFR_EXTENSION_GUID), U8(IFR_EXTENSION_OP_CLASS), U16(4)}))
      .Op(EFI_IFR_DEFAULTSTORE_OP, Cat({U16(23), U16(EFI_HII_DEFAULT_CLASS_STANDARD)}))
      .Op(EFI_IFR_VARSTORE_OP, Cat({Guid(STORE_GUID), U16(1), U16(STORE_SIZE),
                                    BYTES{'T', 'e', 's', 't', 'D', 'a', 't', 'a', 0}}))
      .Add(MainForm())
      .Add(AdvancedForm(Extra))
      .End();
  return F;
}

}  // namespace forms
