// What the HII tests share: the services on a fresh firmware, and readers that call the
// protocols as an image would.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/hii.h"
#include "tests/unit/platform/platform_test.h"
#include "uefi/device_path.h"

inline constexpr EFI_GUID TEST_LIST_GUID = {
    0x5A1E9C3B, 0x77D0, 0x4E21, {0x8B, 0x44, 0x10, 0x2F, 0x61, 0x0C, 0xAA, 0x01}};
inline constexpr EFI_GUID TEST_OTHER_GUID = {
    0x5A1E9C3B, 0x77D0, 0x4E21, {0x8B, 0x44, 0x10, 0x2F, 0x61, 0x0C, 0xAA, 0x02}};

// A vendor hardware node naming Guid, and the end node.
inline std::vector<UINT8> VendorPath(const EFI_GUID &Guid) {
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&Guid);
  Path.insert(Path.end(), G, G + 16);
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// A driver's configuration access protocol on a handle of its own (with a vendor device
// path), over one buffer varstore: ExtractConfig answers its header with the block
// (through the routing protocol, as the drivers do), RouteConfig stores what comes, and
// Callback runs the test's function. Every call is logged.
struct FakeDriver {
  FakeDriver(platform::Firmware &Fw, platform::Hii &Hii, const EFI_GUID &PathGuid,
             const EFI_GUID &StoreGuid, std::u16string StoreName, size_t Size)
      : Fw(Fw), Hii(Hii), Path(VendorPath(PathGuid)), Block(Size, 0) {
    Protocol.Protocol = {ExtractThunk, RouteThunk, CallbackThunk};
    Protocol.Self = this;
    Header = HeaderOf(StoreGuid, StoreName);
    EXPECT_EQ(Fw.InstallProtocol(&Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Path.data()), EFI_SUCCESS);
    EXPECT_EQ(Fw.InstallProtocol(&Handle, &Protocol.Protocol), EFI_SUCCESS);
  }
  ~FakeDriver() {
    (void)Fw.UninstallProtocol(Handle, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Protocol.Protocol);
    (void)Fw.UninstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Path.data());
  }
  // The header the drivers build: lower-case digits, the handle's path.
  std::u16string HeaderOf(const EFI_GUID &Guid, std::u16string_view Name) const {
    static constexpr char16_t DIGITS[] = u"0123456789abcdef";
    std::u16string Text = u"GUID=";
    const UINT8 *G = reinterpret_cast<const UINT8 *>(&Guid);
    for (int I = 0; I < 16; ++I) {
      Text += DIGITS[G[I] >> 4];
      Text += DIGITS[G[I] & 15];
    }
    Text += u"&NAME=";
    for (CHAR16 C : Name) {
      for (int Shift = 12; Shift >= 0; Shift -= 4) {
        Text += DIGITS[(C >> Shift) & 15];
      }
    }
    Text += u"&PATH=";
    for (UINT8 B : Path) {
      Text += DIGITS[B >> 4];
      Text += DIGITS[B & 15];
    }
    return Text;
  }

  using CALLBACK = std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                            EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *)>;

  platform::Firmware &Fw;
  platform::Hii &Hii;
  std::vector<UINT8> Path;
  std::vector<UINT8> Block;
  std::u16string Header;
  EFI_HANDLE Handle = nullptr;
  std::vector<std::string> Log;
  // What RouteConfig was last given.
  std::u16string Routed;
  // What RouteConfig answers a configuration for its varstore with, when not a success.
  EFI_STATUS RouteRefusal = EFI_SUCCESS;
  // Fail the next ExtractConfig with this status, Progress that many units in.
  EFI_STATUS ExtractFailure = EFI_SUCCESS;
  size_t FailureAt = 0;
  CALLBACK Callback = [](EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                         EFI_BROWSER_ACTION_REQUEST *) { return EFI_UNSUPPORTED; };

  struct BOUND {
    EFI_HII_CONFIG_ACCESS_PROTOCOL Protocol;
    FakeDriver *Self;
  } Protocol{};

 private:
  static FakeDriver *From(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
    return reinterpret_cast<const BOUND *>(This)->Self;
  }
  static bool Names(const CHAR16 *Text, const std::u16string &Header) {
    std::u16string_view T(Text);
    return T.substr(0, Header.size()) == Header;
  }
  static EFI_STATUS EFIAPI ExtractThunk(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                        const CHAR16 *Request, const CHAR16 **Progress,
                                        CHAR16 **Results) {
    FakeDriver *D = From(This);
    D->Log.push_back("Extract " + (Request ? platform::Utf8(Request) : std::string("(null)")));
    *Progress = Request;
    if (D->ExtractFailure != EFI_SUCCESS) {
      *Progress = Request + D->FailureAt;
      return D->ExtractFailure;
    }
    if (Request != nullptr && !Names(Request, D->Header)) {
      return EFI_NOT_FOUND;
    }
    // No request: the whole block, as drivers answer an export.
    std::u16string Whole = Request == nullptr ? D->Header : std::u16string(Request);
    if (Whole.find(u"OFFSET") == std::u16string::npos) {
      char Width[24];
      std::snprintf(Width, sizeof(Width), "&OFFSET=0&WIDTH=%zx", D->Block.size());
      Whole = D->Header + platform::Utf16(Width);
    }
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = D->Hii.Routing();
    const CHAR16 *Stop = nullptr;
    EFI_STATUS Status =
        R->BlockToConfig(R, Whole.c_str(), D->Block.data(), D->Block.size(), Results, &Stop);
    *Progress = Request == nullptr ? nullptr : Request + std::u16string_view(Request).size();
    return Status;
  }
  static EFI_STATUS EFIAPI RouteThunk(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                      const CHAR16 *Configuration, const CHAR16 **Progress) {
    FakeDriver *D = From(This);
    D->Log.push_back("Route " + platform::Utf8(Configuration));
    *Progress = Configuration;
    if (!Names(Configuration, D->Header)) {
      return EFI_NOT_FOUND;
    }
    D->Routed = Configuration;
    if (EFI_ERROR(D->RouteRefusal)) {
      return D->RouteRefusal;
    }
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = D->Hii.Routing();
    UINTN Size = D->Block.size();
    return R->ConfigToBlock(R, Configuration, D->Block.data(), &Size, Progress);
  }
  static EFI_STATUS EFIAPI CallbackThunk(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                         UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
    FakeDriver *D = From(This);
    static const char *const NAMES[] = {"CHANGING",  "CHANGED",    "RETRIEVE",
                                        "FORM_OPEN", "FORM_CLOSE", "SUBMITTED"};
    char Id[16];
    std::snprintf(Id, sizeof(Id), "0x%04X", QuestionId);
    D->Log.push_back(std::string(Action < 6 ? NAMES[Action] : "DEFAULT") + " " + Id);
    return D->Callback(Action, QuestionId, Type, Value, ActionRequest);
  }
};

class HiiTest : public PlatformTest {
 protected:
  // NewPackageList of the bytes; the status, and the handle in Out.
  EFI_STATUS Register(const std::vector<UINT8> &List, EFI_HANDLE Driver, EFI_HII_HANDLE *Out) {
    return Db->NewPackageList(
        Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Driver, Out);
  }
  // GetString in two calls, as the drivers' helper does; the status of the second, or
  // of the first when it does not report the size.
  EFI_STATUS Read(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language,
                  std::u16string &Text) {
    CHAR16 One[1] = {0};
    UINTN Size = 0;
    EFI_STATUS Status = Str->GetString(Str, Language, Handle, Id, One, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    std::u16string Buffer(Size / 2, u'\0');
    Status = Str->GetString(Str, Language, Handle, Id, Buffer.data(), &Size, nullptr);
    Text = Buffer.c_str();
    return Status;
  }
  std::string Languages(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    if (Str->GetLanguages(Str, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) {
      return "<no size>";
    }
    std::string List(Size, '\0');
    EXPECT_STATUS(EFI_SUCCESS, Str->GetLanguages(Str, Handle, List.data(), &Size));
    return List.c_str();
  }

  platform::Hii Hii{Fw};
  EFI_HII_DATABASE_PROTOCOL *Db = Hii.Database();
  EFI_HII_STRING_PROTOCOL *Str = Hii.Strings();
};
