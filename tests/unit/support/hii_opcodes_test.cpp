// Opcode buffers and their growth, the run-time opcode builders against the
// declaration layer's bytes, and FormUpdate's splice into a registered form
// set: between two labels, after one, labels that are missing, lists that
// cannot be walked, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hii.h"
#include "support/hii_declare.h"
#include "support/primitives.h"
#include "tests/unit/support/fake_hii.h"
#include "tests/unit/support/platform_fixture.h"

const IMAGE_FRAME gImageFrame = {};

namespace {

constexpr EFI_GUID kFormSetGuid = {
    0x09D5B53F, 0xF4B0, 0x4F59, {0xA0, 0xB1, 0x7B, 0x57, 0xD3, 0x5C, 0x0E, 0x05}};
// Carried by none of the registered form sets, so an update that names it has to find nothing.
constexpr EFI_GUID kOtherGuid = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

template <class T>
Bytes Of(const T &Value) {
  return Bytes(Value.Bytes, Value.Bytes + sizeof(Value.Bytes));
}

// Takes the bytes up to Position, the part filled so far; the rest up to BufferSize is spare room
// with no defined content.
Bytes Contents(const OPCODE_BUFFER *Buffer) {
  return Bytes(Buffer->Buffer, Buffer->Buffer + Buffer->Position);
}

class HiiOpcodesTest : public PlatformFixture {
 protected:
  FakeHii Hii;
};

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------
TEST_F(HiiOpcodesTest, BufferGrowsBy512AndTheRequestWhenARequestDoesNotFit) {
  // A request that does not fit adds 512 plus its own size. Five opcodes of 100 bytes reach 500;
  // the sixth does not fit into 512, so the size becomes 512 + 512 + 100 = 1124. The twelfth would
  // end at 1200 and forces the second growth, to 1736. A request that ends exactly at 512 must not
  // grow the buffer.
  struct CASE {
    const char *Name;
    std::vector<UINTN> Appends;  // opcode sizes, in order
    UINTN Size;                  // the buffer size after them
    int Growths;
  } const Cases[] = {
      {"fits exactly", {127, 127, 127, 127, 4}, 512, 0},
      {"600 bytes grow once", {100, 100, 100, 100, 100, 100}, 512 + 512 + 100, 1},
      {"one byte over", {127, 127, 127, 127, 5}, 512 + 512 + 5, 1},
      {"grows again past the first growth", std::vector<UINTN>(12, 100),
       512 + 512 + 100 + 512 + 100, 2},
  };
  // 127 bytes is the longest opcode. Numbering the bytes makes a copy from the wrong offset
  // visible.
  UINT8 Template[127];
  for (UINTN Index = 0; Index < sizeof(Template); Index++) {
    Template[Index] = UINT8(Index);
  }
  for (const CASE &Case : Cases) {
    OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
    ASSERT_NE(Buffer, nullptr);
    EXPECT_EQ(Buffer->BufferSize, 512u);
    EXPECT_EQ(Buffer->Position, 0u);
    Bytes Expected;
    int Growths = 0;
    for (UINTN Size : Case.Appends) {
      UINTN Before = Buffer->BufferSize;
      UINT8 *Place = OpCodeAppend(Buffer, Template, EFI_IFR_TEXT_OP, Size, 0, 0);
      ASSERT_NE(Place, nullptr) << Case.Name;
      // Growing may move the bytes, so the returned place is compared with the buffer's current
      // address, read after the call. It also means that a place returned by an earlier append
      // must not be kept across a later one.
      EXPECT_EQ(Place, Buffer->Buffer + Expected.size()) << Case.Name;
      Growths += Buffer->BufferSize != Before;
      // The template's first two bytes do not count: the append replaces them with the opcode and
      // the length. What is copied starts at Template + 2.
      Expected.insert(Expected.end(), {EFI_IFR_TEXT_OP, UINT8(Size)});
      Expected.insert(Expected.end(), Template + 2, Template + Size);
    }
    EXPECT_EQ(Buffer->BufferSize, Case.Size) << Case.Name;
    EXPECT_EQ(Growths, Case.Growths) << Case.Name;
    EXPECT_EQ(Contents(Buffer), Expected) << Case.Name;
    OpCodeBufferFree(Buffer);
  }
}

TEST_F(HiiOpcodesTest, AppendSetsHeaderScopeAndZeroExtension) {
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Buffer, nullptr);
  // With 0xEE everywhere, zeros in the extension can only come from the append itself.
  memset(Buffer->Buffer, 0xEE, Buffer->BufferSize);  // as a reused buffer may hold
  const UINT8 Template[] = {0xFF, 0xFF, 0x11, 0x22};
  // Four template bytes and an extension of three make length 7; with the scope bit the header
  // byte becomes 0x87.
  UINT8 *Place = OpCodeAppend(Buffer, Template, EFI_IFR_FORM_OP, sizeof(Template), 3, 1);
  ASSERT_EQ(Place, Buffer->Buffer);
  EXPECT_EQ(Contents(Buffer), (Bytes{EFI_IFR_FORM_OP, 0x87, 0x11, 0x22, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Template[0], 0xFF) << "the template is the caller's";
  OpCodeBufferFree(Buffer);
}

TEST_F(HiiOpcodesTest, AppendRefusesWhatAnOpcodeHeaderCannotCarry) {
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Buffer, nullptr);
  UINT8 Template[128] = {};
  // The length field has seven bits, so template and extension together may take 127 bytes at
  // most, and no fewer than the two of the header. With the huge extension the sum wraps: 2 plus
  // the largest UINTN is 1, which a test of the sum against 127 alone would let through.
  struct CASE {
    const char *Name;
    UINTN OpCodeSize;
    UINTN ExtensionSize;
  } const Cases[] = {
      {"longer than 127", 100, 28},
      {"opcode alone longer than 127", 128, 0},
      {"shorter than a header", 1, 0},
      {"huge extension", 2, ~UINTN(0)},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(
        OpCodeAppend(Buffer, Template, EFI_IFR_TEXT_OP, Case.OpCodeSize, Case.ExtensionSize, 0),
        nullptr)
        << Case.Name;
    EXPECT_EQ(Buffer->Position, 0u) << Case.Name;
  }
  // 17 bytes cannot hold the 2-byte header and the 16-byte GUID, so this is refused whatever the
  // template.
  EXPECT_EQ(GuidOpCodeAppend(Buffer, &kFormSetGuid, nullptr, 17), nullptr);
  EXPECT_EQ(Buffer->Position, 0u);
  OpCodeBufferFree(Buffer);
}

TEST_F(HiiOpcodesTest, FailedGrowthKeepsTheBufferAsItWas) {
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Buffer, nullptr);
  UINT8 Template[100] = {};
  // Leaves Position at 500, so the next 100 bytes cannot fit and the append has to ask for memory.
  for (int Index = 0; Index < 5; Index++) {
    ASSERT_NE(OpCodeAppend(Buffer, Template, EFI_IFR_TEXT_OP, 100, 0, 0), nullptr);
  }
  Bytes Before = Contents(Buffer);
  UINT8 *Memory = Buffer->Buffer;
  Fw.Memory().FailAllocation(1);
  EXPECT_EQ(OpCodeAppend(Buffer, Template, EFI_IFR_TEXT_OP, 100, 0, 0), nullptr);
  EXPECT_TRUE(Fw.Memory().FailureInjected());
  // The old memory is still in place after the failure, so it may be given up only once the new
  // memory has been obtained. Callers can keep using, and must still free, the buffer.
  EXPECT_EQ(Buffer->Buffer, Memory);
  EXPECT_EQ(Buffer->BufferSize, 512u);
  EXPECT_EQ(Contents(Buffer), Before);
  OpCodeBufferFree(Buffer);
}

TEST_F(HiiOpcodesTest, CreateFailsCleanlyOnEitherAllocation) {
  // Creating a buffer takes two allocations. When the second fails the first has to be released
  // again, which the leak check tests.
  for (UINT64 N = 1; N <= 2; N++) {
    Fw.Memory().FailAllocation(N);
    EXPECT_EQ(OpCodeBufferCreate(), nullptr) << "failing allocation " << N;
    EXPECT_TRUE(Fw.Memory().FailureInjected());
    EXPECT_EQ(NewAllocations(), "") << "failing allocation " << N;
  }
  // Freeing null is allowed; the fixture's TearDown further down relies on it when a buffer could
  // not be created.
  OpCodeBufferFree(nullptr);
}

// The run-time builders give the bytes the declaration layer gives at compile time.
TEST_F(HiiOpcodesTest, GuidAndGotoOpcodesMatchTheDeclaredOnes) {
  OPCODE_BUFFER *Buffer = OpCodeBufferCreate();
  ASSERT_NE(Buffer, nullptr);
  // Header and GUID stay zero here. The result still has to equal the declared label, so both are
  // filled in from the call's arguments and not from the template.
  IFR_EXTENSION_LABEL Label = {};
  Label.ExtendOpCode = IFR_EXTENSION_OP_LABEL;
  Label.Number = 0x1234;
  struct CASE {
    const char *Name;
    // The two layers order their arguments differently: the run-time goto takes prompt, help and
    // flags before the question number, the declared one takes the question right after the form.
    std::function<UINT8 *()> Append;
    Bytes Expected;
  } const Cases[] = {
      {"label from a template",
       [&] { return GuidOpCodeAppend(Buffer, &IFR_EXTENSION_GUID, &Label, sizeof(Label)); },
       Of(Hii::Label(0x1234))},
      {"extension left zero without template",
       [&] { return GuidOpCodeAppend(Buffer, &IFR_EXTENSION_GUID, nullptr, sizeof(Label)); },
       Of(Hii::Label(0))},
      {"goto",
       [&] { return GotoOpCodeAppend(Buffer, 2, 0x0010, 0x0011, EFI_IFR_FLAG_CALLBACK, 0x1001); },
       Of(Hii::Goto(2, 0x1001, 0x0010, 0x0011, EFI_IFR_FLAG_CALLBACK))},
  };
  for (const CASE &Case : Cases) {
    // Rewinding keeps the old bytes in memory. The case without a template therefore runs over the
    // label number 0x1234 left by the first case and has to clear it.
    Buffer->Position = 0;
    UINT8 *Place = Case.Append();
    ASSERT_EQ(Place, Buffer->Buffer) << Case.Name;
    EXPECT_EQ(Contents(Buffer), Case.Expected) << Case.Name;
  }
  OpCodeBufferFree(Buffer);
}

// ---------------------------------------------------------------------------
// FormUpdate
// ---------------------------------------------------------------------------
using namespace Hii;

// Forms package array → the forms package alone (without the array's length).
template <class T>
Bytes Package(const T &Array) {
  // Four bytes are skipped, the array's own length, so that what is left starts with the package
  // header as it does inside a package list.
  return Bytes(Array.Bytes + 4, Array.Bytes + sizeof(Array.Bytes));
}

// A package list: header, the packages, the end package.
Bytes List(std::initializer_list<Bytes> Packages) {
  // The list header is 20 bytes: the GUID in the first 16 and the total length in the last 4.
  Bytes All(20, 0);
  memcpy(All.data(), &kFormSetGuid, sizeof(EFI_GUID));
  for (const Bytes &Package : Packages) {
    All.insert(All.end(), Package.begin(), Package.end());
  }
  All.insert(All.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  // Written last because the length covers the header, all the packages and the end package, and
  // is known only now.
  StoreLe32(All.data() + 16, UINT32(All.size()));
  return All;
}

// Stands next to the forms packages in the lists, to show that an update carries other packages
// over byte for byte.
const Bytes kStrings = Package(StringPackage("en-US", u"English", u"A", u"B"));

// clang-format off
// The registered form set with Between in form 1 between its labels; form 2
// has a label of the same number.
template <class... BETWEEN>
Bytes FormSetWith(const BETWEEN &...Between) {
  // Form 2 comes first and holds the same label number, so a search that ignored the form number
  // would splice in the wrong place. The action behind the end label shows whether anything past
  // the splice was disturbed.
  return Package(FormSetPackage(
      FormSet(kFormSetGuid, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
        VarStore(kFormSetGuid, 1, 4, "NV"),
        Form(2, 4),
          Label(0x1234), Text(9, 9),
        End(),
        Form(1, 4),
          Subtitle(6),
          Label(0x1234),
            Between...,
          Label(0xFFFF),
          Action(0x2000, 5, 5, EFI_IFR_FLAG_CALLBACK),
        End(),
      End()));
}

// The declared counterparts of the entries the tests append to Start at run time; numbers, prompts
// and help must stay the same in both places.
constexpr auto kPort0 = Goto(2, 0x1000, 10, 11, EFI_IFR_FLAG_CALLBACK);
constexpr auto kPort1 = Goto(2, 0x1001, 12, 13, EFI_IFR_FLAG_CALLBACK);
const Bytes kRegistered = FormSetWith(Text(7, 7), Text(8, 8));
// Both texts gone and both gotos in their place: 16 bytes out and 30 in, so the package grows by
// 14. A wrong length in the package or list header would show up in the comparison.
const Bytes kReplaced = FormSetWith(kPort0, kPort1);
const Bytes kEmptied = FormSetWith();
// The result without an end label: the entries go in right after the start label, and nothing is
// removed.
const Bytes kInserted = FormSetWith(kPort0, kPort1, Text(7, 7), Text(8, 8));

// Form 2 updated instead: its label has no end label after it in the package
// other than form 1's, so everything up to that one goes.
const Bytes kForm2Spliced = Package(FormSetPackage(
    FormSet(kFormSetGuid, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
      VarStore(kFormSetGuid, 1, 4, "NV"),
      Form(2, 4),
        Label(0x1234),
          kPort0, kPort1,
        Label(0xFFFF),
        Action(0x2000, 5, 5, EFI_IFR_FLAG_CALLBACK),
      End(),
    End()));
// clang-format on

class FormUpdateTest : public HiiOpcodesTest {
 protected:
  void SetUp() override {
    HiiOpcodesTest::SetUp();
    Start = OpCodeBufferCreate();
    EndLabel = OpCodeBufferCreate();
    ASSERT_NE(Start, nullptr);
    ASSERT_NE(EndLabel, nullptr);
  }
  // Runs even when SetUp stopped half-way, in which case one of the pointers may still be null.
  // The buffers are freed before the base class is torn down, the reverse of the order in SetUp.
  void TearDown() override {
    OpCodeBufferFree(Start);
    OpCodeBufferFree(EndLabel);
    HiiOpcodesTest::TearDown();
  }
  void AppendLabel(OPCODE_BUFFER *Buffer, UINT16 Number) {
    IFR_EXTENSION_LABEL Label = {};
    Label.ExtendOpCode = IFR_EXTENSION_OP_LABEL;
    Label.Number = Number;
    ASSERT_NE(GuidOpCodeAppend(Buffer, &IFR_EXTENSION_GUID, &Label, sizeof(Label)), nullptr);
  }
  // The start buffer of a port list of two entries, and the end label.
  void PortList() {
    // The first opcode in Start is the label to look for; everything after it is what gets spliced
    // in. EndLabel holds just the label where the replaced part stops.
    AppendLabel(Start, 0x1234);
    ASSERT_NE(GotoOpCodeAppend(Start, 2, 10, 11, EFI_IFR_FLAG_CALLBACK, 0x1000), nullptr);
    ASSERT_NE(GotoOpCodeAppend(Start, 2, 12, 13, EFI_IFR_FLAG_CALLBACK, 0x1001), nullptr);
    AppendLabel(EndLabel, 0xFFFF);
  }

  OPCODE_BUFFER *Start = nullptr;
  OPCODE_BUFFER *EndLabel = nullptr;
};

TEST_F(FormUpdateTest, SplicesBetweenTheLabelsOfTheNamedForm) {
  // A null FormSet accepts any form set. Form 3 does not occur in the registered package, so no
  // label can be found for it. For the failing cases Forms is the registered package unchanged,
  // and no update may reach the database.
  struct CASE {
    const char *Name;
    const EFI_GUID *FormSet;
    EFI_FORM_ID Form;
    bool WithEnd;
    bool WithEntries;
    EFI_STATUS Status;
    Bytes Forms;  // the forms package registered afterwards
  } const Cases[] = {
      {"between the labels", &kFormSetGuid, 1, true, true, EFI_SUCCESS, kReplaced},
      {"any form set", nullptr, 1, true, true, EFI_SUCCESS, kReplaced},
      {"emptied", &kFormSetGuid, 1, true, false, EFI_SUCCESS, kEmptied},
      {"after the start label", &kFormSetGuid, 1, false, true, EFI_SUCCESS, kInserted},
      {"first end label after the start", &kFormSetGuid, 2, true, true, EFI_SUCCESS, kForm2Spliced},
      {"other form set", &kOtherGuid, 1, true, true, EFI_NOT_FOUND, kRegistered},
      {"form without the label", &kFormSetGuid, 3, true, true, EFI_NOT_FOUND, kRegistered},
  };
  for (const CASE &Case : Cases) {
    // Both buffers are rewound and refilled for each case, because WithEntries decides whether
    // anything follows the start label.
    Start->Position = 0;
    EndLabel->Position = 0;
    AppendLabel(Start, 0x1234);
    if (Case.WithEntries) {
      ASSERT_NE(GotoOpCodeAppend(Start, 2, 10, 11, EFI_IFR_FLAG_CALLBACK, 0x1000), nullptr);
      ASSERT_NE(GotoOpCodeAppend(Start, 2, 12, 13, EFI_IFR_FLAG_CALLBACK, 0x1001), nullptr);
    }
    AppendLabel(EndLabel, 0xFFFF);
    EFI_HII_HANDLE Handle = Hii.Register(List({kRegistered, kStrings}));
    Hii.Updates = 0;
    EXPECT_STATUS(Case.Status, FormUpdate(Handle, Case.FormSet, Case.Form, Start,
                                          Case.WithEnd ? EndLabel : nullptr))
        << Case.Name;
    // Compares the whole list, so the total length in its header and the strings package behind
    // the forms are covered as well.
    EXPECT_EQ(Hii.Lists[Handle].Data, List({Case.Forms, kStrings})) << Case.Name;
    EXPECT_EQ(Hii.Updates, Case.Status == EFI_SUCCESS ? 1 : 0) << Case.Name;
    Hii.Lists.erase(Handle);
  }
}

TEST_F(FormUpdateTest, MissingEndLabelLeavesTheRegisteredFormUnchanged) {
  PortList();
  EndLabel->Position = 0;
  // The start label is present but 0x7777 is not. Without an end the extent to remove is unknown,
  // so the call has to fail before it changes anything; it must not fall back to inserting.
  AppendLabel(EndLabel, 0x7777);
  EFI_HII_HANDLE Handle = Hii.Register(List({kRegistered, kStrings}));
  EXPECT_STATUS(EFI_NOT_FOUND, FormUpdate(Handle, &kFormSetGuid, 1, Start, EndLabel));
  EXPECT_EQ(Hii.Lists[Handle].Data, List({kRegistered, kStrings}));
  EXPECT_EQ(Hii.Updates, 0);
}

// Two forms packages that both hold the form: each is spliced, and the list
// grows by the start buffer twice.
TEST_F(FormUpdateTest, EveryMatchingFormsPackageIsSpliced) {
  PortList();
  EFI_HII_HANDLE Handle = Hii.Register(List({kRegistered, kStrings, kRegistered}));
  EXPECT_STATUS(EFI_SUCCESS, FormUpdate(Handle, nullptr, 1, Start, EndLabel));
  // Each forms package grows by 14 bytes, so the list grows by 28, and the strings package between
  // them moves without changing.
  EXPECT_EQ(Hii.Lists[Handle].Data, List({kReplaced, kStrings, kReplaced}));
}

TEST_F(FormUpdateTest, RefusesBuffersAndListsItCannotWalk) {
  PortList();
  Bytes ZeroLength = kRegistered;
  // Offset 44: the package header takes 4 bytes and the form set 39, and the length is the second
  // byte of the next opcode. A walk that added this zero to its position would stay in place
  // forever.
  ZeroLength[4 + 39 + 1] = 0x00;  // the varstore after the form set: length 0
  Bytes PastPackage = kRegistered;
  PastPackage[4 + 39 + 1] = 0x7F;  // runs past the package
  Bytes BadPackage = List({kRegistered, kStrings});
  // Offset 20 is the first byte after the list header, the low byte of the package length. The
  // real length is 195, so its higher bytes are already zero and the result is 2, less than the 4
  // bytes of a package header.
  BadPackage[20] = 0x02;  // the forms package is 2 bytes long
  Bytes ListTooLong = List({kRegistered});
  // Claims one byte more than the list holds, so a walk that trusted the header would read past
  // the exported data.
  StoreLe32(ListTooLong.data() + 16, UINT32(ListTooLong.size() + 1));
  struct CASE {
    const char *Name;
    Bytes Registered;
    EFI_STATUS Status;
  } const Cases[] = {
      {"opcode of length 0", List({ZeroLength}), EFI_VOLUME_CORRUPTED},
      {"opcode past its package", List({PastPackage}), EFI_VOLUME_CORRUPTED},
      {"package shorter than its header", BadPackage, EFI_VOLUME_CORRUPTED},
      {"list longer than exported", ListTooLong, EFI_VOLUME_CORRUPTED},
  };
  for (const CASE &Case : Cases) {
    EFI_HII_HANDLE Handle = Hii.Register(Case.Registered);
    EXPECT_STATUS(Case.Status, FormUpdate(Handle, &kFormSetGuid, 1, Start, EndLabel)) << Case.Name;
    EXPECT_EQ(Hii.Lists[Handle].Data, Case.Registered) << Case.Name;
    Hii.Lists.erase(Handle);
  }
  EXPECT_EQ(Hii.Updates, 0);

  EFI_HII_HANDLE Handle = Hii.Register(List({kRegistered}));
  // Empty and Cut borrow Start's memory and differ in Position alone. They must not be freed;
  // TearDown releases that memory through Start.
  OPCODE_BUFFER Empty = {Start->Buffer, Start->BufferSize, 0};
  OPCODE_BUFFER Cut = {Start->Buffer, Start->BufferSize, 20};  // the label is 21 bytes
  EXPECT_STATUS(EFI_INVALID_PARAMETER, FormUpdate(Handle, nullptr, 1, nullptr, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, FormUpdate(Handle, nullptr, 1, &Empty, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, FormUpdate(Handle, nullptr, 1, &Cut, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, FormUpdate(Handle, nullptr, 1, Start, &Empty));
  // No list is registered under this handle value, so the export has nothing to return.
  EXPECT_STATUS(EFI_NOT_FOUND,
                FormUpdate(reinterpret_cast<EFI_HII_HANDLE>(0x99), nullptr, 1, Start, EndLabel));
  // The splice succeeds but the database turns down the new list. That status has to reach the
  // caller, and the registered list stays as it was.
  Hii.UpdateStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, FormUpdate(Handle, nullptr, 1, Start, EndLabel));
  EXPECT_EQ(Hii.Lists[Handle].Data, List({kRegistered}));
}

TEST_F(FormUpdateTest, AllocationFailuresLeaveTheFormAndLoseNothing) {
  PortList();
  EFI_HII_HANDLE Handle = Hii.Register(List({kRegistered, kStrings}));
  // Serves as the baseline: a leak is a difference from this text, not from an empty one as in the
  // tests without fixture buffers.
  const std::string Buffers = NewAllocations();  // the fixture's two opcode buffers
  // One handle serves all rounds, since a failed round must leave its list as registered. The
  // first round in which no failure fires is the one that changes the list, so it also ends the
  // loop.
  for (UINT64 N = 1;; N++) {
    Fw.Memory().FailAllocation(N);
    EFI_STATUS Status = FormUpdate(Handle, &kFormSetGuid, 1, Start, EndLabel);
    bool Injected = Fw.Memory().FailureInjected();
    Fw.Memory().CancelFailure();
    EXPECT_EQ(NewAllocations(), Buffers) << "failing allocation " << N;
    if (!Injected) {
      EXPECT_STATUS(EFI_SUCCESS, Status);
      EXPECT_EQ(Hii.Lists[Handle].Data, List({kReplaced, kStrings}));
      break;
    }
    EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Status) << "failing allocation " << N;
    EXPECT_EQ(Hii.Lists[Handle].Data, List({kRegistered, kStrings})) << "failing allocation " << N;
  }
}

}  // namespace
