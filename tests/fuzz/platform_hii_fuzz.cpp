// Fuzz target for what the platform's HII reads from images: string packages, forms
// packages and configuration strings. The first byte picks the reader, the rest is its
// input. A string package that reads is written back and must read the same; a form set
// that reads must evaluate every condition and keep every question inside its varstore;
// a configuration string that parses must describe elements of the widths it claims.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hii/config_string.h"
#include "platform/hii/ifr.h"
#include "platform/hii/string_package.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace platform::hii;

void Strings(const std::vector<UINT8> &Bytes) {
  STRING_PACKAGE Package;
  std::string Why;
  if (!ParseStringPackage(Bytes.data(), Bytes.size(), Package, Why)) {
    CHECK(!Why.empty());
    return;
  }
  std::vector<UINT8> Again = SerializeStringPackage(Package);
  STRING_PACKAGE Reread;
  CHECK(ParseStringPackage(Again.data(), Again.size(), Reread, Why));
  CHECK(Reread.Languages == Package.Languages);
  CHECK(Reread.Strings.size() == Package.Strings.size());
  for (const auto &[Id, Entry] : Package.Strings) {
    CHECK(Reread.Strings.count(Id) == 1 && Reread.Strings[Id].Text == Entry.Text);
  }
}

void Forms(const std::vector<UINT8> &Body) {
  std::vector<UINT8> Package(4);
  Package.insert(Package.end(), Body.begin(), Body.end());
  std::vector<FORMSET> Sets;
  std::string Why;
  if (!ReadFormSets(Package, Sets, Why)) {
    CHECK(!Why.empty());
    return;
  }
  UINT64 Seed = Body.size();
  auto Value = [&](EFI_QUESTION_ID Id) -> std::optional<UINT64> {
    Seed = Seed * 6364136223846793005ULL + Id;
    return (Seed >> 60) == 0 ? std::nullopt : std::optional<UINT64>(Seed >> 62);
  };
  for (const FORMSET &Set : Sets) {
    for (const CONDITION &C : Set.Conditions) {
      (void)Evaluate(C.Expression, Value);
    }
    for (const FORM &F : Set.Forms) {
      for (const STATEMENT &S : F.Statements) {
        for (size_t Index : S.Conditions) {
          CHECK(Index < Set.Conditions.size());
        }
        if (S.IsQuestion && S.VarStoreId != 0) {
          const VARSTORE *Store = Set.Varstore(S.VarStoreId);
          CHECK(Store != nullptr);
          CHECK(Store->Kind == EFI_IFR_VARSTORE_NAME_VALUE_OP ||
                static_cast<UINT32>(S.VarOffset) + S.Width() <= Store->Size);
        }
        for (const QUESTION_CHECK &Q : S.Checks) {
          (void)Evaluate(Q.Expression, Value);
        }
      }
    }
  }
}

void Config(const std::vector<UINT8> &Bytes) {
  std::u16string Text;
  for (size_t I = 0; I + 1 < Bytes.size(); I += 2) {
    Text += static_cast<CHAR16>(Bytes[I] | Bytes[I + 1] << 8);
  }
  for (bool Values : {false, true}) {
    for (size_t Start : platform::ConfigStarts(Text)) {
      PARSED_CONFIG Parsed;
      SYNTAX_ERROR Error;
      if (!ParseConfig(Text, Start, Values, true, Parsed, Error)) {
        CHECK(Error.At <= Text.size());
        continue;
      }
      CHECK(Parsed.End <= Text.size());
      for (const BLOCK_ELEMENT &E : Parsed.Elements) {
        CHECK(E.Width != 0 && E.Offset + E.Width >= E.Offset);
        CHECK(!Values || (E.HasValue && E.Value.size() == E.Width));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  std::vector<UINT8> Rest(Data + 1, Data + Size);
  switch (Data[0] % 3) {
    case 0:
      Strings(Rest);
      break;
    case 1:
      Forms(Rest);
      break;
    default:
      Config(Rest);
      break;
  }
  return 0;
}
