// The device path of a logged-in port's pass-thru child, made from its
// connection's.
#include "drivers/brannock/connection.h"
#include "drivers/brannock/driver.h"
#include "support/pool_device_path.h"
#include "support/primitives.h"
#include "uefi/device_path.h"

// Returns a copy that the caller owns, or null with the reason in Status: EFI_OUT_OF_RESOURCES if
// the copy fails, EFI_DEVICE_ERROR for the other failures.
EFI_DEVICE_PATH_PROTOCOL *SessionDevicePathBuild(ISCSI_CONTROLLER_CONTEXT *Context,
                                                 EFI_STATUS *Status) {
  *Status = EFI_DEVICE_ERROR;
  ISCSI_SESSION_CONTEXT *Session = &Context->Session;
  if (Session->State != ISCSI_SESSION_LOGGED_IN) {
    return nullptr;
  }
  ISCSI_CONNECTION_CONTEXT *Connection =
      LIST_VIEW<&ISCSI_CONNECTION_CONTEXT::Link>(&Session->Connections).First();
  if (Connection == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Connection->TcpChannel.ChildHandle);
  // Checked before copying, because the copy and the walk below both rely on the node lengths and
  // the end node.
  if (Path == nullptr || !DevicePathIsValid(Path, 0)) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathDuplicate(Path);
  if (Copy == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  const ISCSI_SESSION_SETTINGS *Settings = &Session->SessionSettings;
  // Only the first IPv4 node is adjusted. A path without one is returned as an unchanged copy,
  // still with EFI_SUCCESS.
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Copy; !NodeIsEnd(Node); Node = NodeNext(Node)) {
    if (NodeType(Node) != MESSAGING_DEVICE_PATH || NodeSubType(Node) != MSG_IPv4_DP) {
      continue;
    }
    auto *Ip = reinterpret_cast<IPv4_DEVICE_PATH *>(Node);
    UINT16 Length = NodeLength(Node);
    // The older form of the node (19 bytes) ends before the gateway and the
    // mask; nothing is written past the node.
    if (Length >= offsetof(IPv4_DEVICE_PATH, LocalPort) + sizeof(Ip->LocalPort)) {
      // The channel is configured with station port 0, so the real port can differ at each login;
      // 0 keeps it out of the path.
      Ip->LocalPort = 0;
    }
    // Each field is written only if the node reaches its end: a 19-byte node gets the port and
    // this flag, while the gateway and mask need all 27 bytes.
    if (Length >= offsetof(IPv4_DEVICE_PATH, StaticIpAddress) + sizeof(Ip->StaticIpAddress)) {
      Ip->StaticIpAddress = Settings->DhcpEnabled == 0 ? 1 : 0;
    }
    if (Length >= sizeof(IPv4_DEVICE_PATH)) {
      MemMove(&Ip->GatewayIpAddress, &Settings->InitiatorGateway, sizeof(EFI_IPv4_ADDRESS));
      MemMove(&Ip->SubnetMask, &Settings->InitiatorSubnetMask, sizeof(EFI_IPv4_ADDRESS));
    }
    break;
  }
  *Status = EFI_SUCCESS;
  return Copy;
}
