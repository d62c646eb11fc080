// The TFTP row of the loader table: addresses from the IPv4 node or from DHCP,
// the size asked for with "tsize", the download into pages that grow in 8 MiB
// steps up to 16 MiB, and the progress bar or counter on the console.
#include "drivers/tessaly/tftp_loader.h"

#include "drivers/tessaly/device_path_nodes.h"
#include "drivers/tessaly/file_loader.h"
#include "drivers/tessaly/shell_support.h"
#include "support/image_frame.h"
#include "support/network.h"
#include "support/primitives.h"
#include "support/print.h"
#include "uefi/protocol/dhcp4.h"

// ---------------------------------------------------------------------------
// The path
// ---------------------------------------------------------------------------

EFI_STATUS TftpPathNodesOf(const EFI_DEVICE_PATH_PROTOCOL *Remaining, TFTP_PATH_NODES *Nodes) {
  if (Remaining == nullptr || NodeIsEnd(Remaining) ||
      !NodeIs(Remaining, MESSAGING_DEVICE_PATH, MSG_IPv4_DP)) {
    return EFI_UNSUPPORTED;
  }
  const EFI_DEVICE_PATH_PROTOCOL *File = NodeNext(Remaining);
  if (NodeIsEnd(File) || !NodeIsFilePath(File)) {
    return EFI_UNSUPPORTED;
  }
  const IPv4_DEVICE_PATH *Ipv4 =
      NodeAs<IPv4_DEVICE_PATH>(Remaining, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  if (Ipv4 == nullptr) {
    return EFI_INVALID_PARAMETER;  // too short for the addresses it should hold
  }
  UINTN Units = (NodeLength(File) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(File) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN Length = 0; Length < Units; Length++) {
    UINT16 Character = LoadLe16(Text + Length * sizeof(CHAR16));
    if (Character == 0) {
      if (Length == 0) {
        return EFI_INVALID_PARAMETER;
      }
      Nodes->Ipv4 = Ipv4;
      Nodes->File = File;
      Nodes->NameLength = Length;
      return EFI_SUCCESS;
    }
    if (Character > 0x7F) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_INVALID_PARAMETER;  // not terminated inside its node
}

BOOLEAN TftpLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // A path of the right kinds whose nodes do not pass still goes to Load, which
  // answers it with EFI_INVALID_PARAMETER.
  TFTP_PATH_NODES Nodes;
  if (TftpPathNodesOf(RemainingDevicePath, &Nodes) == EFI_UNSUPPORTED) {
    return FALSE;
  }
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface)) &&
         !EFI_ERROR(
             gBS->HandleProtocol(Handle, &EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID, &Interface));
}

// ---------------------------------------------------------------------------
// The progress display
// ---------------------------------------------------------------------------

static constexpr UINTN BarCells = 40;
static constexpr UINTN BarLineCharacters = 53;  // the bar, a space and "%7d Kb"
static constexpr UINTN CounterCharacters = 10;  // "%7d Kb"
static constexpr UINT64 CounterStep = 51200;
static constexpr CHAR16 EmptyBar[] = u"[                                        ]";
static_assert(sizeof(EmptyBar) / sizeof(CHAR16) == BarCells + 3);

// A run of backspaces long enough for the bar line.
static constexpr struct BACKSPACES {
  CHAR16 Text[BarLineCharacters + 1];
  constexpr BACKSPACES() : Text() {
    for (UINTN Index = 0; Index < BarLineCharacters; Index++) {
      Text[Index] = u'\b';
    }
  }
} Backspaces;

static VOID PrintBackspaces(UINTN Count) {
  PrintToConsole(u"%s", &Backspaces.Text[BarLineCharacters - Count]);
}

static UINT64 FilledCells(UINT64 Bytes, UINT64 ExpectedSize) {
  return Bytes * BarCells / ExpectedSize;
}

EFI_STATUS EFIAPI TftpProgressCheck(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                    UINT16 PacketLen, EFI_MTFTP4_PACKET *Packet) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr ||
      PacketLen < sizeof(EFI_MTFTP4_ACK_HEADER) ||
      ((Bytes[0] << 8) | Bytes[1]) != EFI_MTFTP4_OPCODE_DATA) {
    return EFI_SUCCESS;
  }
  TFTP_PROGRESS_CONTEXT *Progress = static_cast<TFTP_PROGRESS_CONTEXT *>(Token->Context);
  if (Progress->ReceivedBytes == 0) {
    if (Progress->ExpectedSize != 0) {
      PrintToConsole(u"%s       0 Kb", EmptyBar);
    } else {
      PrintToConsole(u"    0 Kb");
    }
  }
  Progress->ReceivedBytes += PacketLen - sizeof(EFI_MTFTP4_ACK_HEADER);
  INT32 Kilobytes = static_cast<INT32>(Progress->ReceivedBytes / 1024);

  if (Progress->ExpectedSize != 0) {
    UINT64 Filled = FilledCells(Progress->ReceivedBytes, Progress->ExpectedSize);
    if (Filled <= FilledCells(Progress->ReportedBytes, Progress->ExpectedSize)) {
      return EFI_SUCCESS;
    }
    PrintBackspaces(BarLineCharacters);
    // A server that sends more than it announced fills the bar and no more.
    if (Filled > BarCells) {
      Filled = BarCells;
    }
    CHAR16 Line[BarLineCharacters + 1];
    MemMove(Line, EmptyBar, sizeof(EmptyBar));
    for (UINTN Cell = 1; Cell < Filled; Cell++) {
      Line[Cell] = u'=';
    }
    Line[Filled] = u'>';
    Ucs2Format(&Line[BarCells + 2], sizeof(Line) - (BarCells + 2) * sizeof(CHAR16), u" %7d Kb",
               Kilobytes);
    Progress->ReportedBytes = Progress->ReceivedBytes;
    PrintToConsole(u"%s", Line);
  } else if (Progress->ReceivedBytes / CounterStep > Progress->ReportedBytes / CounterStep) {
    PrintBackspaces(CounterCharacters);
    CHAR16 Counter[CounterCharacters + 1];
    Ucs2Format(Counter, sizeof(Counter), u"%7d Kb", Kilobytes);
    Progress->ReportedBytes = Progress->ReceivedBytes;
    PrintToConsole(u"%s", Counter);
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The download
// ---------------------------------------------------------------------------

// The size in a "tsize" value: leading blanks and zeros skipped, digits up to
// the first other character. A figure too long for any buffer reads as the
// largest size, so that it cannot wrap round to a small one.
static UINT64 AnnouncedSize(const CHAR8 *Value) {
  const CHAR8 *Digits = Value;
  while (*Digits == ' ' || *Digits == '\t' || *Digits == '0') {
    Digits++;
  }
  UINTN Count = 0;
  while (Digits[Count] >= '0' && Digits[Count] <= '9') {
    Count++;
  }
  return Count > 19 ? ~0ULL : AsciiParseDecimal(Value);
}

// The size the server announces for Name, or 0 when it announces none.
static UINT64 AskForSize(EFI_MTFTP4_PROTOCOL *Mtftp4, CHAR8 *Name, BOOLEAN *Announced) {
  *Announced = FALSE;
  UINT8 OptionName[] = "tsize";
  UINT8 OptionValue[] = "0";
  EFI_MTFTP4_OPTION Request = {OptionName, OptionValue};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  EFI_STATUS Status = Mtftp4->GetInfo(Mtftp4, nullptr, reinterpret_cast<UINT8 *>(Name), nullptr, 1,
                                      &Request, &PacketLength, &Packet);
  UINT64 Size = 0;
  if (!EFI_ERROR(Status)) {
    UINT32 Count = 0;
    EFI_MTFTP4_OPTION *Options = nullptr;
    Status = Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &Count, &Options);
    if (!EFI_ERROR(Status)) {
      for (UINT32 Index = 0; Index < Count; Index++) {
        if (AsciiCompareN(reinterpret_cast<const CHAR8 *>(Options[Index].OptionStr), "tsize", 5) ==
            0) {
          Size = AnnouncedSize(reinterpret_cast<const CHAR8 *>(Options[Index].ValueStr));
          *Announced = TRUE;
          break;
        }
      }
      PoolFree(Options);
    }
  }
  // The answer is ours to free, whatever it held.
  if (Packet != nullptr) {
    PoolFree(Packet);
  }
  return Size;
}

// A child of a service binding on the controller, opened by driver.
static EFI_STATUS OpenServiceChild(EFI_HANDLE Controller, const EFI_GUID *BindingGuid,
                                   const EFI_GUID *ProtocolGuid, EFI_HANDLE *Child,
                                   VOID **Interface) {
  EFI_STATUS Status = NetServiceChildCreate(Controller, gImageHandle, BindingGuid, Child);
  if (EFI_ERROR(Status)) {
    *Child = nullptr;
    return Status;
  }
  return gBS->OpenProtocol(*Child, ProtocolGuid, Interface, gImageHandle, Controller,
                           EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// What one download holds, released by the cleanup in the order it is taken.
struct TFTP_DOWNLOAD {
  EFI_HANDLE Controller;
  EFI_HANDLE Dhcp4Child;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  BOOLEAN Dhcp4Started;
  EFI_HANDLE Mtftp4Child;
  EFI_MTFTP4_PROTOCOL *Mtftp4;
  CHAR8 *Name;
  TFTP_PROGRESS_CONTEXT *Progress;
};

static EFI_STATUS FinishDownload(TFTP_DOWNLOAD *Download, EFI_STATUS Status) {
  if (Download->Dhcp4Child != nullptr) {
    if (Download->Dhcp4 != nullptr) {
      // A lease someone else set up is theirs to give up.
      if (Download->Dhcp4Started) {
        (VOID) Download->Dhcp4->Stop(Download->Dhcp4);
      }
      (VOID) gBS->CloseProtocol(Download->Dhcp4Child, &EFI_DHCP4_PROTOCOL_GUID, gImageHandle,
                                Download->Controller);
    }
    NetServiceChildDestroy(Download->Controller, gImageHandle,
                           &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, Download->Dhcp4Child);
  }
  if (Download->Mtftp4Child != nullptr) {
    if (Download->Mtftp4 != nullptr) {
      (VOID) gBS->CloseProtocol(Download->Mtftp4Child, &EFI_MTFTP4_PROTOCOL_GUID, gImageHandle,
                                Download->Controller);
    }
    NetServiceChildDestroy(Download->Controller, gImageHandle,
                           &EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID, Download->Mtftp4Child);
  }
  // Freed whether or not the interface was opened: they are the load's own.
  if (Download->Name != nullptr) {
    PoolFree(Download->Name);
  }
  if (Download->Progress != nullptr) {
    PoolFree(Download->Progress);
  }
  if (EFI_ERROR(Status)) {
    PrintToConsole(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}

// Addresses by DHCP into the MTFTP4 configuration.
static EFI_STATUS ConfigureByDhcp(TFTP_DOWNLOAD *Download, EFI_MTFTP4_CONFIG_DATA *Config) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = Download->Dhcp4;
  UINT8 RequestList[] = {55, 2, 1, 3};  // parameter request list: subnet mask, router
  EFI_DHCP4_PACKET_OPTION *Options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestList)};
  EFI_DHCP4_CONFIG_DATA DhcpConfig;
  MemZero(&DhcpConfig, sizeof(DhcpConfig));
  DhcpConfig.OptionCount = 1;
  DhcpConfig.OptionList = Options;
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &DhcpConfig);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    PrintToConsole(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, nullptr);
  if (!EFI_ERROR(Status)) {
    Download->Dhcp4Started = TRUE;
  } else if (Status != EFI_ALREADY_STARTED) {
    PrintToConsole(u"DHCP configuration failed\n");
    return Status;
  }
  EFI_DHCP4_MODE_DATA Mode;
  MemZero(&Mode, sizeof(Mode));
  Status = Dhcp4->GetModeData(Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode.State != Dhcp4Bound) {
    PrintToConsole(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  Config->StationIp = Mode.ClientAddress;
  Config->SubnetMask = Mode.SubnetMask;
  Config->GatewayIp = Mode.RouterAddress;
  return EFI_SUCCESS;
}

// The transfer loop: pages of the buffer size, read into, given back and grown
// when the file does not fit.
static EFI_STATUS Transfer(TFTP_DOWNLOAD *Download, UINT64 BufferSize,
                           EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                           UINTN *ImageSize) {
  EFI_PHYSICAL_ADDRESS Asked = *Image;
  for (;;) {
    if (BufferSize > TftpMaxBufferSize) {
      return EFI_BUFFER_TOO_SMALL;
    }
    UINTN Size = static_cast<UINTN>(BufferSize);
    EFI_STATUS Status = AllocateFilePages(AllocationType, Size, FALSE, Image);
    if (EFI_ERROR(Status)) {
      PrintToConsole(u"Failed to allocate space for image\n");
      return Status;
    }
    Download->Progress->ReceivedBytes = 0;
    Download->Progress->ReportedBytes = 0;
    EFI_MTFTP4_TOKEN Token;
    MemZero(&Token, sizeof(Token));
    Token.Filename = reinterpret_cast<UINT8 *>(Download->Name);
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(*Image));
    Token.Context = Download->Progress;
    Token.CheckPacket = TftpProgressCheck;

    PrintToConsole(u"Downloading the file <%a> from the TFTP server\n", Download->Name);
    Status = Download->Mtftp4->ReadFile(Download->Mtftp4, &Token);
    PrintToConsole(u"\r\n");
    Status = FinishLoad(Status, AllocationType, Image, Asked, Size,
                        static_cast<UINTN>(Token.BufferSize), ImageSize);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    BufferSize = (BufferSize + TftpBufferStep) & ~(TftpBufferStep - 1);
    PrintToConsole(u"Downloading failed, file larger than expected.\n");
  }
}

EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                          EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Image,
                          UINTN *ImageSize) {
  TFTP_DOWNLOAD Download;
  MemZero(&Download, sizeof(Download));
  Download.Controller = Handle;
  TFTP_PATH_NODES Nodes;
  EFI_STATUS Status = TftpPathNodesOf(RemainingDevicePath, &Nodes);
  if (EFI_ERROR(Status)) {
    return FinishDownload(&Download, Status);
  }
  const IPv4_DEVICE_PATH *Ipv4 = Nodes.Ipv4;
  BOOLEAN UseDhcp = Ipv4->StaticIpAddress == 0;

  if (UseDhcp) {
    Status =
        OpenServiceChild(Handle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &EFI_DHCP4_PROTOCOL_GUID,
                         &Download.Dhcp4Child, reinterpret_cast<VOID **>(&Download.Dhcp4));
    if (EFI_ERROR(Status)) {
      Download.Dhcp4 = nullptr;
      PrintToConsole(u"Unable to open DHCP4 protocol\n");
      return FinishDownload(&Download, Status);
    }
  }
  Status =
      OpenServiceChild(Handle, &EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID, &EFI_MTFTP4_PROTOCOL_GUID,
                       &Download.Mtftp4Child, reinterpret_cast<VOID **>(&Download.Mtftp4));
  if (EFI_ERROR(Status)) {
    Download.Mtftp4 = nullptr;
    PrintToConsole(u"Unable to open MTFTP4 protocol\n");
    return FinishDownload(&Download, Status);
  }

  EFI_MTFTP4_CONFIG_DATA Config;
  MemZero(&Config, sizeof(Config));
  Config.UseDefaultSetting = FALSE;
  if (UseDhcp) {
    Status = ConfigureByDhcp(&Download, &Config);
    if (EFI_ERROR(Status)) {
      return FinishDownload(&Download, Status);
    }
  } else {
    Config.StationIp = Ipv4->LocalIpAddress;
    Config.SubnetMask = Ipv4->SubnetMask;
    Config.GatewayIp = Ipv4->GatewayIpAddress;
  }
  Config.LocalPort = 0;
  Config.ServerIp = Ipv4->RemoteIpAddress;
  Config.InitialServerPort = 0;
  Config.TryCount = 6;
  Config.TimeoutValue = 4;
  Status = Download.Mtftp4->Configure(Download.Mtftp4, &Config);
  if (EFI_ERROR(Status)) {
    PrintToConsole(u"Error while configuring the MTFTP4 protocol\n");
    return FinishDownload(&Download, Status);
  }

  // The node's name was checked to be ASCII, so its low bytes are the name.
  Download.Name = static_cast<CHAR8 *>(PoolAllocate(Nodes.NameLength + 1));
  if (Download.Name == nullptr) {
    return FinishDownload(&Download, EFI_OUT_OF_RESOURCES);
  }
  const UINT8 *Text =
      reinterpret_cast<const UINT8 *>(Nodes.File) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN Index = 0; Index < Nodes.NameLength; Index++) {
    Download.Name[Index] = static_cast<CHAR8>(LoadLe16(Text + Index * sizeof(CHAR16)));
  }
  Download.Name[Nodes.NameLength] = 0;

  BOOLEAN Announced = FALSE;
  UINT64 ExpectedSize = AskForSize(Download.Mtftp4, Download.Name, &Announced);
  Download.Progress = PoolNew<TFTP_PROGRESS_CONTEXT>();
  if (Download.Progress == nullptr) {
    return FinishDownload(&Download, EFI_OUT_OF_RESOURCES);
  }
  Download.Progress->ExpectedSize = ExpectedSize;
  // A size of 0 sizes no buffer (the file is empty, or the server does not
  // know): the download finds out.
  Status = Transfer(&Download, Announced && ExpectedSize != 0 ? ExpectedSize : TftpBufferStep,
                    AllocationType, Image, ImageSize);
  return FinishDownload(&Download, Status);
}
