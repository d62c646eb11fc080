// The form's answers and the record: parsing and showing addresses, turning
// the answers into a record (and a record back into answers), and records
// written through the record's varstore.
#include "drivers/harrowen/form.h"
#include "support/hii.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "support/print.h"
#include "uefi/protocol/simple_text.h"

// ---------------------------------------------------------------------------
// Addresses as text
// ---------------------------------------------------------------------------

EFI_STATUS ParseDottedQuad(const CHAR16 *Text, UINTN Length, EFI_IPv4_ADDRESS *Address) {
  UINTN At = 0;
  UINTN Index = 0;
  // Past the field this yields 1, which is neither digit, dot nor terminator, so a number running
  // to the field's end is refused.
  auto Current = [&]() -> CHAR16 { return At < Length ? Text[At] : 1; };
  for (;;) {
    if (At >= Length) {
      return EFI_INVALID_PARAMETER;  // no terminator within the field
    }
    if (Text[At] == 0) {
      return Index == 4 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    // A fifth number is refused here, before it could be written past the four bytes of Addr.
    if (Index == 4) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Value = 0;
    while (Current() >= u'0' && Current() <= u'9') {
      Value = Value * 10 + (Current() - u'0');
      // Testing after each digit keeps Value from overflowing on long digit runs: "256" goes 2,
      // 25, 256 and stops at the third digit.
      if (Value > 255) {
        return EFI_INVALID_PARAMETER;
      }
      At++;
    }
    Address->Addr[Index] = (UINT8)Value;
    if (Current() == u'.') {
      At++;
    } else if (Current() != 0) {
      return EFI_INVALID_PARAMETER;
    }
    Index++;
  }
}

VOID FormatDottedQuad(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text) {
  Ucs2Format(Text, IP4_ADDRESS_TEXT_LENGTH * sizeof(CHAR16), u"%d.%d.%d.%d",
             (INT32)Address->Addr[0], (INT32)Address->Addr[1], (INT32)Address->Addr[2],
             (INT32)Address->Addr[3]);
}

UINTN MaskPrefixLength(EFI_IPv4_ADDRESS Mask) {
  UINT32 Value = Ip4ToHost(Mask);
  if ((~Value & (0u - Value)) != 0) {
    return 0;
  }
  UINT32 Hosts = ~Value;
  UINTN Bits = 0;
  while (Hosts != 0) {
    Bits++;
    Hosts >>= 1;
  }
  return 32 - Bits;
}

// ---------------------------------------------------------------------------
// Answers to record
// ---------------------------------------------------------------------------

VOID FormMessage(const CHAR16 *Text) {
  EFI_INPUT_KEY Key;
  PopUpMessage(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Text, nullptr);
}

EFI_STATUS ApplyFormData(const IP4_FORM_DATA *Form, IP4_CONFIG_PORT *Instance,
                         const CHAR16 **Rejection) {
  *Rejection = nullptr;
  IP4_FORM_CACHE &Cache = Instance->FormCache;
  MemZero(&Cache, sizeof(Cache));
  Cache.Enabled = Form->Enabled;
  Cache.UseDhcp = Form->UseDhcp;
  // A text that does not parse leaves what it gave and zeros; the checks
  // below judge the addresses themselves.
  (VOID) ParseDottedQuad(Form->AddressText, IP4_ADDRESS_TEXT_LENGTH, &Cache.Address);
  (VOID) ParseDottedQuad(Form->MaskText, IP4_ADDRESS_TEXT_LENGTH, &Cache.Mask);
  (VOID) ParseDottedQuad(Form->GatewayText, IP4_ADDRESS_TEXT_LENGTH, &Cache.Gateway);

  if (Form->Enabled == 0) {
    MemZero(&Cache, sizeof(Cache));
    EFI_STATUS Status = StoreRecord(Instance, nullptr, TRUE);
    return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  }

  UINT64 Room[RecordSizeFor(2) / sizeof(UINT64)] = {};
  auto *Record = reinterpret_cast<NIC_IP4_RECORD *>(Room);
  if (Form->UseDhcp != 0) {
    Record->Origin = RECORD_ORIGIN_DHCP;
    MemZero(&Cache.Address, sizeof(Cache.Address) * 3);
  } else {
    UINT32 Address = Ip4ToHost(Cache.Address);
    UINT32 Mask = Ip4ToHost(Cache.Mask);
    UINT32 Gateway = Ip4ToHost(Cache.Gateway);
    if (!NetIsUnicastAddress(Address, 0)) {
      *Rejection = u"Invalid IP address!";
      return EFI_INVALID_PARAMETER;
    }
    if (Mask == 0) {
      *Rejection = u"Invalid Subnet Mask!";
      return EFI_INVALID_PARAMETER;
    }
    if (Gateway != 0 && ((Gateway ^ Address) & Mask) != 0) {
      *Rejection = u"Local IP and Gateway are not in the same subnet.";
      return EFI_INVALID_PARAMETER;
    }
    Record->Origin = RECORD_ORIGIN_STATIC;
    Record->IpConfig.StationAddress = Cache.Address;
    Record->IpConfig.SubnetMask = Cache.Mask;
    Record->IpConfig.RouteTableSize = 2;
    EFI_IP4_ROUTE_TABLE *Routes = RecordRoutes(Record);
    Routes[0].SubnetAddress = Ip4FromHost(Address & Mask);
    Routes[0].SubnetMask = Cache.Mask;
    Routes[1].GatewayAddress = Cache.Gateway;
    Record->IpConfig.RouteTable = Routes;
  }
  Record->Keep = TRUE;
  Record->Identity = Instance->Identity;
  return StoreRecord(Instance, Record, TRUE);
}

VOID FillFormData(IP4_CONFIG_PORT *Instance, IP4_FORM_DATA *Form) {
  IP4_FORM_CACHE &Cache = Instance->FormCache;
  NIC_IP4_RECORD *Record = LoadRecord(Instance);
  if (Record == nullptr) {
    // Only Enabled is written in this case; the other fields of Form and the cache keep what they
    // held.
    Form->Enabled = 0;
    Cache.Enabled = 0;
    return;
  }
  Form->Enabled = 1;
  Cache.Enabled = 1;
  if (Record->Origin == RECORD_ORIGIN_DHCP) {
    Form->UseDhcp = 1;
    Cache.UseDhcp = 1;
  } else {
    Form->UseDhcp = 0;
    Cache.UseDhcp = 0;
    // The gateway is that of the second route, where the form puts it; a
    // record written otherwise with fewer routes shows none.
    EFI_IPv4_ADDRESS Gateway = {};
    if (Record->IpConfig.RouteTableSize >= 2) {
      Gateway = RecordRoutes(Record)[1].GatewayAddress;
    }
    FormatDottedQuad(&Record->IpConfig.StationAddress, Form->AddressText);
    FormatDottedQuad(&Record->IpConfig.SubnetMask, Form->MaskText);
    FormatDottedQuad(&Gateway, Form->GatewayText);
    Cache.Address = Record->IpConfig.StationAddress;
    Cache.Mask = Record->IpConfig.SubnetMask;
    Cache.Gateway = Gateway;
  }
  PoolFree(Record);
}

// ---------------------------------------------------------------------------
// Blocks of the record's varstore
// ---------------------------------------------------------------------------

EFI_STATUS ApplyRecordBlock(const UINT8 *Block, IP4_CONFIG_PORT *Instance) {
  NIC_IP4_RECORD Head;
  // Copied out first because Block is a plain byte pointer that promises no alignment for the
  // record's fields.
  MemMove(&Head, Block, sizeof(Head));
  // The block is outside input: what it claims is checked before any of it is
  // copied, so that nothing is read past its end.
  if (Head.IpConfig.RouteTableSize > RECORD_MAX_ROUTES ||
      Head.Identity.AddressSize > sizeof(Head.Identity.Address)) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN AddressGiven = FALSE;
  for (UINTN Index = 0; Index < Head.Identity.AddressSize; Index++) {
    AddressGiven = AddressGiven || Head.Identity.Address[Index] != 0;
  }
  // An AddressSize of 0 also ends up here, as the loop then finds no byte set.
  if (!AddressGiven) {
    MemZero(&Instance->FormCache, sizeof(Instance->FormCache));
    return StoreRecord(Instance, nullptr, TRUE);
  }
  // The size follows from the route count, which the check above has already bounded.
  UINTN Size = RecordSize(&Head);
  auto *Record = static_cast<NIC_IP4_RECORD *>(PoolAllocateCopy(Size, Block));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The pointer that came with the block means nothing here, so it is replaced by one into the new
  // copy.
  Record->IpConfig.RouteTable =
      Record->IpConfig.RouteTableSize == 0 ? nullptr : RecordRoutes(Record);
  EFI_STATUS Status = StoreRecord(Instance, Record, TRUE);
  // The copy still belongs to this function after StoreRecord, whether or not storing succeeded.
  PoolFree(Record);
  return Status;
}
