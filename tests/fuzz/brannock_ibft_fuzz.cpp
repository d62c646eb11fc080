// Fuzz target for the iSCSI Boot Firmware Table built from any stored configuration:
// up to 14 controllers whose session and CHAP records are any bytes (as a variable can
// hold them: texts unterminated, secrets filling their fields, CHAP types out of
// range), any addresses, MACs, VLANs
// and PCI locations, and an initiator name of any bytes and read size. The table is
// read back as an operating system reads it: checksum, the control structure's
// offsets, every structure inside the table and apart from the strings, every string
// terminated where its length says, no two overlapping; and no controller is left out
// that would have fitted.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "drivers/brannock/ibft.h"
#include "drivers/brannock/session.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

template <typename T>
void Fill(FuzzedDataProvider &Input, T &Record) {
  std::vector<UINT8> Bytes = Input.ConsumeBytes<UINT8>(sizeof(T));
  if (!Bytes.empty()) {
    std::memcpy(&Record, Bytes.data(), Bytes.size());
  }
}

// A text in a fixed field as the table must copy it: up to its NUL, never the
// field's last byte.
size_t FieldText(const CHAR8 *Field, size_t Size) {
  size_t Length = 0;
  while (Length + 1 < Size && Field[Length] != 0) {
    Length++;
  }
  return Length;
}

// A CHAP secret as the login takes it: up to its NUL or the whole field.
size_t SecretText(const CHAR8 *Field, size_t Size) {
  return strnlen(Field, Size);
}

// The strings the table must hold for a controller, in its heap, with their NULs.
size_t HeapBytes(const ISCSI_SESSION_CONTEXT &Session) {
  const ISCSI_CHAP_SETTINGS &Chap = Session.AuthData.Config;
  size_t Bytes = FieldText(Session.SessionSettings.TargetName, ISCSI_NAME_SIZE) + 1;
  if (Chap.ChapType == ISCSI_CHAP_UNI || Chap.ChapType == ISCSI_CHAP_MUTUAL) {
    Bytes += FieldText(Chap.ChapName, sizeof(Chap.ChapName)) + 1;
    Bytes += SecretText(Chap.ChapSecret, sizeof(Chap.ChapSecret)) + 1;
  }
  if (Chap.ChapType == ISCSI_CHAP_MUTUAL) {
    Bytes += FieldText(Chap.ReverseChapName, sizeof(Chap.ReverseChapName)) + 1;
    Bytes += SecretText(Chap.ReverseChapSecret, sizeof(Chap.ReverseChapSecret)) + 1;
  }
  return Bytes;
}

UINT16 Load16(const UINT8 *Table, size_t At) {
  CHECK(At + 2 <= IBFT_TABLE_LENGTH);
  return UINT16(Table[At] | Table[At + 1] << 8);
}

struct READER {
  const UINT8 *Table;
  size_t StringsFrom;  // where the structures end
  std::vector<std::pair<size_t, size_t>> Strings;

  // A string the table points at: inside the heap, its bytes as the field holds
  // them, terminated.
  void String(size_t At, const CHAR8 *Field, size_t Expected) {
    size_t Length = Load16(Table, At);
    size_t Offset = Load16(Table, At + 2);
    CHECK(Offset >= StringsFrom && Offset + Length + 1 <= IBFT_TABLE_LENGTH);
    CHECK(Length == Expected);
    CHECK(std::memcmp(Table + Offset, Field, Length) == 0 && Table[Offset + Length] == 0);
    Strings.emplace_back(Offset, Offset + Length + 1);
  }
  // A string the table must not point at.
  void Absent(size_t At) { CHECK(Load16(Table, At) == 0 && Load16(Table, At + 2) == 0); }
  void Structure(size_t At, UINT8 Id, size_t Length, size_t Index) {
    CHECK(At % 8 == 0 && At + Length <= StringsFrom);
    CHECK(Table[At] == Id && Table[At + 1] == IBFT_STRUCTURE_VERSION);
    CHECK(Load16(Table, At + 2) == Length && Table[At + 4] == Index);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  EFI_ACPI_DESCRIPTION_HEADER Root{};
  Fill(Input, Root);
  // The name as the initiator-name variable was read into its field.
  CHAR8 Name[ISCSI_NAME_SIZE] = {};
  UINTN NameSize = Input.ConsumeIntegralInRange<UINTN>(0, ISCSI_NAME_SIZE);
  std::vector<UINT8> NameBytes = Input.ConsumeBytes<UINT8>(NameSize);
  if (!NameBytes.empty()) {
    std::memcpy(Name, NameBytes.data(), NameBytes.size());
  }
  size_t Count = Input.ConsumeIntegralInRange<size_t>(0, 14);
  std::vector<std::unique_ptr<ISCSI_SESSION_CONTEXT>> Sessions;
  std::vector<IBFT_CONTROLLER> Controllers(Count);
  for (IBFT_CONTROLLER &Controller : Controllers) {
    Sessions.push_back(std::make_unique<ISCSI_SESSION_CONTEXT>());
    ISCSI_SESSION_CONTEXT &Session = *Sessions.back();
    Fill(Input, Session.SessionSettings);
    Fill(Input, Session.AuthData.Config);
    Fill(Input, Session.PrimaryDnsServer);
    Fill(Input, Session.SecondaryDnsServer);
    Fill(Input, Session.DhcpServerAddress);
    Fill(Input, Controller.Mac);
    Controller.VlanId = Input.ConsumeIntegral<UINT16>();
    Controller.PciLocation = Input.ConsumeIntegral<UINT16>();
    Controller.Session = &Session;
  }

  // Exactly the table's size, zero-filled as the caller leaves it.
  auto *Table = static_cast<UINT8 *>(std::calloc(1, IBFT_TABLE_LENGTH));
  UINTN Described = BootFirmwareTableBuild(Table, &Root, NameSize ? Name : nullptr, NameSize,
                                           Controllers.data(), Count);
  CHECK(Described <= Count && Described <= IBFT_MAX_CONTROLLERS);

  UINT8 Sum = 0;
  for (size_t At = 0; At < IBFT_TABLE_LENGTH; At++) {
    Sum = UINT8(Sum + Table[At]);
  }
  CHECK(Sum == 0);
  const auto *Header = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(Table);
  CHECK(Header->Signature == IBFT_SIGNATURE && Header->Length == IBFT_TABLE_LENGTH);
  CHECK(std::memcmp(Header->OemId, Root.OemId, sizeof(Root.OemId)) == 0);

  READER Reader{Table, IbftStructuresEnd(Described), {}};
  const size_t Control = sizeof(IBFT_TABLE_HEADER);
  Reader.Structure(Control, IBFT_STRUCTURE_CONTROL, IbftControlLength(Described), 0);
  size_t Initiator = Load16(Table, Control + offsetof(IBFT_CONTROL, InitiatorOffset));
  Reader.Structure(Initiator, IBFT_STRUCTURE_INITIATOR, sizeof(IBFT_INITIATOR), 0);
  // A name never read (size 0 or 1) is empty; a read one is cut to what was read.
  size_t NameLength = NameSize > 1 ? std::min(FieldText(Name, ISCSI_NAME_SIZE), NameSize - 1) : 0;
  CHAR8 Expected[ISCSI_NAME_SIZE] = {};
  std::memcpy(Expected, Name, NameLength);
  Reader.String(Initiator + offsetof(IBFT_INITIATOR, NameLength), Expected, NameLength);

  for (size_t Index = 0; Index < Described; Index++) {
    const ISCSI_SESSION_CONTEXT &Session = *Controllers[Index].Session;
    const ISCSI_CHAP_SETTINGS &Chap = Session.AuthData.Config;
    size_t Pair = Control + sizeof(IBFT_CONTROL) + Index * sizeof(IBFT_CONTROL_PAIR);
    size_t Nic = Load16(Table, Pair);
    size_t Target = Load16(Table, Pair + 2);
    Reader.Structure(Nic, IBFT_STRUCTURE_NIC, sizeof(IBFT_NIC), Index);
    Reader.Structure(Target, IBFT_STRUCTURE_TARGET, sizeof(IBFT_TARGET), Index);
    CHECK(std::memcmp(Table + Nic + offsetof(IBFT_NIC, Mac), Controllers[Index].Mac, 6) == 0);
    UINT8 Type = Table[Target + offsetof(IBFT_TARGET, ChapType)];
    CHECK(Type == (Chap.ChapType <= ISCSI_CHAP_MUTUAL ? Chap.ChapType : ISCSI_CHAP_NONE));
    Reader.String(Target + offsetof(IBFT_TARGET, Name), Session.SessionSettings.TargetName,
                  FieldText(Session.SessionSettings.TargetName, ISCSI_NAME_SIZE));
    const struct {
      size_t At;
      const CHAR8 *Field;
      size_t Length;
      bool Present;
    } Fields[] = {
        {offsetof(IBFT_TARGET, ChapName), Chap.ChapName,
         FieldText(Chap.ChapName, sizeof(Chap.ChapName)), Type != 0},
        {offsetof(IBFT_TARGET, ChapSecret), Chap.ChapSecret,
         SecretText(Chap.ChapSecret, sizeof(Chap.ChapSecret)), Type != 0},
        {offsetof(IBFT_TARGET, ReverseChapName), Chap.ReverseChapName,
         FieldText(Chap.ReverseChapName, sizeof(Chap.ReverseChapName)), Type == ISCSI_CHAP_MUTUAL},
        {offsetof(IBFT_TARGET, ReverseChapSecret), Chap.ReverseChapSecret,
         SecretText(Chap.ReverseChapSecret, sizeof(Chap.ReverseChapSecret)),
         Type == ISCSI_CHAP_MUTUAL},
    };
    for (const auto &Field : Fields) {
      if (Field.Present) {
        Reader.String(Target + Field.At, Field.Field, Field.Length);
      } else {
        Reader.Absent(Target + Field.At);
      }
    }
  }
  std::sort(Reader.Strings.begin(), Reader.Strings.end());
  for (size_t Index = 1; Index < Reader.Strings.size(); Index++) {
    CHECK(Reader.Strings[Index - 1].second <= Reader.Strings[Index].first);
  }

  // The next controller would not have fitted beside the others.
  if (Described < Count && Described < IBFT_MAX_CONTROLLERS) {
    size_t Heap = NameLength + 1;
    for (size_t Index = 0; Index <= Described; Index++) {
      Heap += HeapBytes(*Controllers[Index].Session);
    }
    CHECK(IbftStructuresEnd(Described + 1) + Heap > IBFT_TABLE_LENGTH);
  }
  std::free(Table);
  return 0;
}
