// "iSCSIDeviceList": the ports the initiator knows, kept in step with the
// ports present, so that the settings of a port that is gone do not linger.
#include "drivers/brannock/config_data.h"
#include "support/driver_model.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"

namespace {

struct PORT_IDENTITY {
  EFI_MAC_ADDRESS Mac;
  UINTN MacLength;
  UINT16 VlanId;
};

BOOLEAN PortIdentityOf(EFI_HANDLE Handle, PORT_IDENTITY *Port) {
  if (EFI_ERROR(NetMacAddressOf(Handle, &Port->Mac, &Port->MacLength))) {
    return FALSE;
  }
  Port->VlanId = NetVlanIdOf(Handle);
  return TRUE;
}

BOOLEAN RecordIsPort(const ISCSI_DEVICE_LIST_ENTRY *Record, const PORT_IDENTITY *Port) {
  return (Record->MacLength == Port->MacLength && LoadLe16(&Record->VlanId) == Port->VlanId &&
          MemCompare(Record->MacAddress, Port->Mac.Addr, Port->MacLength) == 0)
             ? TRUE
             : FALSE;
}

// Both variables of a port that is gone.
VOID PortVariablesDelete(const ISCSI_DEVICE_LIST_ENTRY *Record) {
  UINTN Length = Record->MacLength;
  if (Length > sizeof(Record->MacAddress)) {
    Length = sizeof(Record->MacAddress);
  }
  CHAR16 Name[MacTextLength(sizeof(Record->MacAddress))];
  MacToText(Record->MacAddress, Length, LoadLe16(&Record->VlanId), Name);
  gRT->SetVariable(Name, &ISCSI_SESSION_SETTINGS_GUID, ISCSI_VARIABLE_ATTRIBUTES, 0, nullptr);
  gRT->SetVariable(Name, &ISCSI_CHAP_STORE_GUID, ISCSI_VARIABLE_ATTRIBUTES, 0, nullptr);
}

// Moves the records of present ports to the front, in port order, and deletes
// the variables of the records left behind them.
VOID StaleRecordsForget(ISCSI_DEVICE_LIST *List, UINTN Count, const EFI_HANDLE *Handles,
                        UINTN HandleCount) {
  UINTN Front = 0;
  for (UINTN Index = 0; Index < HandleCount && Front < Count; Index++) {
    PORT_IDENTITY Port;
    if (!PortIdentityOf(Handles[Index], &Port)) {
      continue;
    }
    for (UINTN Scan = Front; Scan < Count; Scan++) {
      if (RecordIsPort(&List->Devices[Scan], &Port)) {
        if (Scan != Front) {
          ISCSI_DEVICE_LIST_ENTRY Swap = List->Devices[Front];
          List->Devices[Front] = List->Devices[Scan];
          List->Devices[Scan] = Swap;
        }
        Front++;
      }
    }
  }
  for (UINTN Index = Front; Index < Count; Index++) {
    PortVariablesDelete(&List->Devices[Index]);
  }
}

// The ports present now, in handle order.
VOID PortListWrite(const EFI_HANDLE *Handles, UINTN HandleCount) {
  // DeviceCount is one byte.
  UINTN Room = HandleCount > 255 ? 255 : HandleCount;
  UINTN Size = sizeof(ISCSI_DEVICE_LIST) + Room * sizeof(ISCSI_DEVICE_LIST_ENTRY);
  ISCSI_DEVICE_LIST *List = (ISCSI_DEVICE_LIST *)PoolAllocateZero(Size);
  if (List == nullptr) {
    return;
  }
  UINTN Count = 0;
  for (UINTN Index = 0; Index < HandleCount && Count < Room; Index++) {
    PORT_IDENTITY Port;
    // A port whose address cannot be read cannot be named either.
    if (!PortIdentityOf(Handles[Index], &Port)) {
      continue;
    }
    ISCSI_DEVICE_LIST_ENTRY *Record = &List->Devices[Count++];
    MemMove(Record->MacAddress, Port.Mac.Addr, Port.MacLength);
    Record->MacLength = (UINT8)Port.MacLength;
    StoreLe16(&Record->VlanId, Port.VlanId);
  }
  List->DeviceCount = (UINT8)Count;
  gRT->SetVariable(ISCSI_DEVICE_LIST_NAME, &ISCSI_SETUP_GUID, ISCSI_VARIABLE_ATTRIBUTES,
                   sizeof(ISCSI_DEVICE_LIST) + Count * sizeof(ISCSI_DEVICE_LIST_ENTRY), List);
  PoolFree(List);
}

}  // namespace

VOID PortListRefresh() {
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol,
                                        &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr,
                                        &HandleCount, &Handles))) {
    return;
  }
  VOID *Stored = nullptr;
  UINTN StoredSize = 0;
  EFI_STATUS Status =
      VariableReadAlloc(ISCSI_DEVICE_LIST_NAME, &ISCSI_SETUP_GUID, &Stored, &StoredSize);
  if (!EFI_ERROR(Status)) {
    ISCSI_DEVICE_LIST *List = (ISCSI_DEVICE_LIST *)Stored;
    // A list whose count claims more records than it holds is read as far as
    // it goes.
    UINTN Count = 0;
    if (StoredSize >= sizeof(ISCSI_DEVICE_LIST)) {
      Count = (StoredSize - sizeof(ISCSI_DEVICE_LIST)) / sizeof(ISCSI_DEVICE_LIST_ENTRY);
      if (Count > List->DeviceCount) {
        Count = List->DeviceCount;
      }
    }
    StaleRecordsForget(List, Count, Handles, HandleCount);
    PoolFree(Stored);
  } else if (Status != EFI_NOT_FOUND) {
    PoolFree(Handles);
    return;
  }
  PortListWrite(Handles, HandleCount);
  PoolFree(Handles);
}
