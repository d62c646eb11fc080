// The initiator name service against the host platform's variables: what Set
// stores and refuses, and what Get hands back.
#include "drivers/brannock/initiator_name.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/brannock/config_data.h"
#include "platform/firmware.h"
#include "support/image_frame.h"

// The support library's image frame refers to the image's own; a test
// executable has none.
const IMAGE_FRAME gImageFrame = {};

namespace {

using namespace std::string_literals;

// The s suffix takes the literal's full length, so the explicit \0 counts as part of the string:
// 32 characters plus the NUL make the 33 bytes that are stored.
const std::string PreviousName = "iqn.1991-05.com.example:previous\0"s;

// Each test gets a new fixture and so its own firmware. Names go in either through the service or
// straight into the variable store, and are read back from the store, so Set and Get are checked
// independently of each other.
class InitiatorNameTest : public ::testing::Test {
 protected:
  // The globals are filled before the protocol is looked up, since the lookup itself goes through
  // gBS.
  InitiatorNameTest() {
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
    gST = Fw.SystemTable();
    // Reached as any consumer reaches it.
    EXPECT_EQ(Fw.InstallProtocol(&Handle, &gIscsiInitiatorName), EFI_SUCCESS);
    VOID *Interface = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, nullptr, &Interface),
              EFI_SUCCESS);
    Service = static_cast<EFI_ISCSI_INITIATOR_NAME_PROTOCOL *>(Interface);
  }
  // Members are destroyed after this body, so the globals are cleared while Fw still exists and
  // never point into a destroyed one.
  ~InitiatorNameTest() override {
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  // Bypasses Set, so nothing is checked or lower-cased: the bytes, terminator included, must
  // already be in stored form.
  void Store(const std::string &Bytes) {
    Fw.Variables().Set(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                       ISCSI_VARIABLE_ATTRIBUTES, Bytes.data(), Bytes.size());
  }

  // The stored bytes, or "<none>".
  std::string Stored() {
    auto Variable =
        Fw.Variables().Get(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
    if (!Variable) {
      return "<none>";
    }
    // Checked on every read, so a name written with other attributes fails even if its bytes
    // match.
    EXPECT_EQ(Variable->Attributes, ISCSI_VARIABLE_ATTRIBUTES);
    return std::string(Variable->Data.begin(), Variable->Data.end());
  }

  platform::Firmware Fw;
  EFI_HANDLE Handle = nullptr;
  EFI_ISCSI_INITIATOR_NAME_PROTOCOL *Service = nullptr;
};

struct SET_CASE {
  const char *Label;
  std::string Bytes;  // what the caller's buffer holds
  // May be less than Bytes holds, never more.
  UINTN Size;         // what the caller says it holds
  EFI_STATUS Status;
  std::string Stored;  // empty: the previous name stays
  // Set's size is in and out: it comes back unchanged except when over the limit, where 225
  // returns as 224.
  UINTN SizeAfter;
};

// 4 + 219 = 223 characters, 224 bytes with the NUL: the largest size accepted.
const std::string LongestName = "iqn." + std::string(219, 'a') + "\0"s;

// A size of 0, one over 224, or one whose last counted byte is not NUL gives
// EFI_INVALID_PARAMETER. Once the size passes, bad content gives EFI_PROTOCOL_ERROR:
// "iqn.2000-01.x" with three NULs ends in NUL at 16 bytes, but the name stops at 13.
const SET_CASE SetCases[] = {
    {"upper case is stored lower-cased", "IQN.1999-01.LAB:DISK1\0"s, 22, EFI_SUCCESS,
     "iqn.1999-01.lab:disk1\0"s, 22},
    {"every allowed character", "iqn.2004-10.com.Example:Disk-0.9\0"s, 33, EFI_SUCCESS,
     "iqn.2004-10.com.example:disk-0.9\0"s, 33},
    {"223 characters and the terminator", LongestName, 224, EFI_SUCCESS, LongestName, 224},
    {"\"iqn.\" alone", "iqn.\0"s, 5, EFI_SUCCESS, "iqn.\0"s, 5},
    {"225 bytes", "iqn." + std::string(220, 'a') + "\0"s, 225, EFI_INVALID_PARAMETER, "", 224},
    {"size 0", "iqn.2000-01.com.example\0"s, 0, EFI_INVALID_PARAMETER, "", 0},
    {"size without the terminator", "iqn.2000-01.com.example\0"s, 23, EFI_INVALID_PARAMETER, "",
     23},
    {"size cutting the name short", "iqn.2000-01.com.example\0"s, 10, EFI_INVALID_PARAMETER, "",
     10},
    {"terminator alone", "\0"s, 1, EFI_PROTOCOL_ERROR, "", 1},
    {"three characters", "iqn\0"s, 4, EFI_PROTOCOL_ERROR, "", 4},
    {"EUI-format name", "eui.0123456789ABCDEF\0"s, 21, EFI_PROTOCOL_ERROR, "", 21},
    {"underscore", "iqn.2000-01.com.example:a_b\0"s, 28, EFI_PROTOCOL_ERROR, "", 28},
    {"blank", "iqn.2000-01.com.example: b\0"s, 27, EFI_PROTOCOL_ERROR, "", 27},
    {"byte above 0x7F", "iqn.2000-01.com.\xC3\xA9xample\0"s, 25, EFI_PROTOCOL_ERROR, "", 25},
    {"not starting with iqn.", "iqnx2000-01.com.example\0"s, 24, EFI_PROTOCOL_ERROR, "", 24},
    {"terminator before the size ends", "iqn.2000-01.x\0\0\0"s, 16, EFI_PROTOCOL_ERROR, "", 16},
};

TEST_F(InitiatorNameTest, SetStoresOnlyValidNamesAndLosesNothingOtherwise) {
  for (const SET_CASE &Case : SetCases) {
    SCOPED_TRACE(Case.Label);
    // Restored for each case, so an earlier success cannot pass for the name that a refusal must
    // keep.
    Store(PreviousName);
    std::vector<char> Buffer(Case.Bytes.begin(), Case.Bytes.end());
    // Fatal, because a larger size would let Set read past the vector.
    ASSERT_LE(Case.Size, Buffer.size());
    UINTN Size = Case.Size;
    EXPECT_EQ(Service->Set(Service, &Size, Buffer.data()), Case.Status);
    EXPECT_EQ(Size, Case.SizeAfter);
    EXPECT_EQ(Stored(), Case.Stored.empty() ? PreviousName : Case.Stored);
    EXPECT_EQ(std::string(Buffer.begin(), Buffer.end()), Case.Bytes)
        << "the caller's buffer is input only";
  }
}

// Callers pass names from constant data: a write to the buffer would fault.
TEST_F(InitiatorNameTest, SetTakesANameFromReadOnlyMemory) {
  const size_t Page = sysconf(_SC_PAGESIZE);
  void *Memory = mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Memory, MAP_FAILED);
  const std::string Valid = "IQN.1999-01.LAB:DISK1\0"s;
  const std::string Invalid = "IQN.1999-01.LAB:DISK_1\0"s;
  std::memcpy(Memory, Valid.data(), Valid.size());
  // Offset 256 lies well clear of the first name's 22 bytes and in the same page, so one mprotect
  // covers both.
  std::memcpy(static_cast<char *>(Memory) + 256, Invalid.data(), Invalid.size());
  ASSERT_EQ(mprotect(Memory, Page, PROT_READ), 0);

  UINTN Size = Valid.size();
  EXPECT_EQ(Service->Set(Service, &Size, Memory), EFI_SUCCESS);
  EXPECT_EQ(Stored(), "iqn.1999-01.lab:disk1\0"s);
  Size = Invalid.size();
  // The underscore comes after the upper-case letters, so lower-casing in place would fault before
  // the bad character was reached.
  EXPECT_EQ(Service->Set(Service, &Size, static_cast<char *>(Memory) + 256), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Stored(), "iqn.1999-01.lab:disk1\0"s);
  munmap(Memory, Page);
}

TEST_F(InitiatorNameTest, SetReportsTheVariableServicesRefusal) {
  Store(PreviousName);
  Fw.Variables().SetReadOnly(ISCSI_INITIATOR_NAME_VARIABLE, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  // A valid name, so the refusal can come only from the write.
  char Name[] = "iqn.2000-01.com.example";
  UINTN Size = sizeof(Name);
  EXPECT_EQ(Service->Set(Service, &Size, Name), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Stored(), PreviousName);
}

TEST_F(InitiatorNameTest, GetReturnsWhatSetStored) {
  char Name[] = "IQN.1999-01.LAB:DISK1";
  UINTN Size = sizeof(Name);
  ASSERT_EQ(Service->Set(Service, &Size, Name), EFI_SUCCESS);

  char Buffer[ISCSI_NAME_SIZE];
  // The filler makes any byte written beyond the returned size visible.
  std::memset(Buffer, 'x', sizeof(Buffer));
  Size = sizeof(Buffer);
  EXPECT_EQ(Service->Get(Service, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 22u);
  EXPECT_EQ(std::string(Buffer, Size), "iqn.1999-01.lab:disk1\0"s);
  EXPECT_EQ(Buffer[Size], 'x') << "nothing written past the name";
}

TEST_F(InitiatorNameTest, GetWithTooSmallABufferGivesTheSizeNeeded) {
  Store("iqn.1999-01.lab:disk1\0"s);
  // 21 is the boundary, one byte short of the 22 needed.
  for (UINTN Given : {UINTN{0}, UINTN{5}, UINTN{21}}) {
    SCOPED_TRACE(Given);
    char Buffer[ISCSI_NAME_SIZE];
    std::memset(Buffer, 'x', sizeof(Buffer));
    // Set afresh each round: Get raises it to 22, which would be enough for the next call.
    UINTN Size = Given;
    EXPECT_EQ(Service->Get(Service, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, 22u);
    EXPECT_EQ(std::string(Buffer, sizeof(Buffer)), std::string(sizeof(Buffer), 'x'));
  }
}

TEST_F(InitiatorNameTest, GetWithoutANameIsNotFound) {
  char Buffer[ISCSI_NAME_SIZE];
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(Service->Get(Service, &Size, Buffer), EFI_NOT_FOUND);
}

TEST_F(InitiatorNameTest, NullArgumentsAreRefused) {
  Store(PreviousName);
  char Buffer[ISCSI_NAME_SIZE] = "iqn.2000-01.com.example";
  // Right for Set (23 characters and the NUL) but too small for Get, as the stored name takes 33.
  // A size check made before the null check would therefore show up as another status or a changed
  // Size.
  UINTN Size = 24;
  EXPECT_EQ(Service->Get(Service, nullptr, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->Get(Service, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->Set(Service, nullptr, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->Set(Service, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 24u);
  EXPECT_EQ(Stored(), PreviousName);
}

}  // namespace
