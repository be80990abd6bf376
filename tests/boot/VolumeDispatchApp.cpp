// A UEFI application, started as the removable-media boot file, that hands the firmware volume
// \DRIVER.FV of its own drive to the firmware's DXE services: ProcessFirmwareVolume, then Dispatch.
// The firmware's own dispatcher then evaluates the driver's dependency expression, loads the image,
// applies its relocations and calls its entry. A driver that stops the machine never returns here;
// when control does come back (or a step before fails) the application ends the machine itself
// through the exit device on port 0x80 with one of its own codes, so that the boot test learns at
// once how the run ended.
//
// Before dispatching, the application puts the stand-in for the driver's PCD tokens (PcdStandIn.h)
// in place of the firmware's PCD protocol.
//
// Each image that the dispatcher loads is printed with its base and size ("image loaded at"), as
// soon as the firmware installs its loaded-image protocol, before its entry runs: that base is
// where a debugger puts the image's symbol file.
#include "../../Entry/Processor.h"
#include "../../Firmware/Guids.h"
#include "../../Firmware/Protocols.h"
#include "ApplicationProtocols.h"
#include "DxeServices.h"
#include "PcdStandIn.h"

EXTERN_C_BEGIN

namespace {
constexpr UINT16 kExitPort = 0x80;
// The application's own endings; the exit device turns a value V into the exit status (V << 1) | 1.
constexpr UINT32 kEndNoDxeServices = 0x21;
constexpr UINT32 kEndNoVolumeFile = 0x22;
constexpr UINT32 kEndVolumeRejected = 0x23;
constexpr UINT32 kEndDriverReturned = 0x24;
constexpr UINT32 kEndNothingDispatched = 0x25;
constexpr UINT32 kEndNoPcdProtocol = 0x26;

constexpr UINTN kPageSize = 4096;
}  // namespace

MODULE_GLOBAL EFI_SYSTEM_TABLE *mAppSystemTable;
MODULE_GLOBAL EFI_BOOT_SERVICES *mAppBootServices;
MODULE_GLOBAL VOID *mLoadedImageRegistration;

VOID Print(const CHAR16 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)mAppSystemTable->ConOut;
  if (ConOut != NULL) {
    ConOut->OutputString(ConOut, Text);
  }
}

// Prints "<Text><Value in hexadecimal>\r\n".
VOID PrintHex(const CHAR16 *Text, UINT64 Value) {
  CHAR16 Digits[21];
  UINTN At = 20;
  Digits[At] = 0;
  Digits[--At] = u'\n';
  Digits[--At] = u'\r';
  do {
    UINT64 Nibble = Value & 0xF;
    Digits[--At] = (CHAR16)(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10);
    Value >>= 4;
  } while (Value != 0);
  Digits[--At] = u'x';
  Digits[--At] = u'0';
  Print(Text);
  Print(&Digits[At]);
}

[[noreturn]] VOID EndMachine(UINT32 Code, const CHAR16 *Reason) {
  Print(u"PlatformConfigDxe boot test: ");
  Print(Reason);
  Print(u"\r\n");
  IoWrite32(kExitPort, Code);
  HaltForever();
}

// The loaded images that the registration has not handed out yet, one by one (NULL: none left).
EFI_LOADED_IMAGE_PROTOCOL *NextLoadedImage() {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(mAppBootServices->LocateProtocol(&gEfiLoadedImageProtocolGuid, mLoadedImageRegistration,
                                                 (VOID **)&Loaded))) {
    return NULL;
  }
  return Loaded;
}

// Runs when an image's loaded-image protocol is installed: prints each new image's base and size.
VOID EFIAPI PrintLoadedImages(EFI_EVENT Event, VOID *Context) {
  while (EFI_LOADED_IMAGE_PROTOCOL *Loaded = NextLoadedImage()) {
    PrintHex(u"PlatformConfigDxe boot test: image loaded at ", (UINT64)(UINTN)Loaded->ImageBase);
    PrintHex(u"PlatformConfigDxe boot test: image size ", Loaded->ImageSize);
  }
}

// From here on, each image loaded is printed. The registration may hand out the images loaded
// before it first: those are passed over.
VOID WatchImageLoads() {
  EFI_EVENT Event = NULL;
  if (EFI_ERROR(mAppBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PrintLoadedImages, NULL, &Event)) ||
      EFI_ERROR(mAppBootServices->RegisterProtocolNotify(&gEfiLoadedImageProtocolGuid, Event,
                                                         &mLoadedImageRegistration))) {
    Print(u"PlatformConfigDxe boot test: cannot watch image loads\r\n");
    return;
  }
  while (NextLoadedImage() != NULL) {
  }
}

// Replaces the firmware's PCD protocol by the stand-in (PcdStandIn.h); the machine ends if it cannot.
VOID StandInForDriverTokens(VOID) {
  EFI_STATUS Status = EFI_SUCCESS;
  switch (PcdStandInInstall(mAppBootServices, NULL, &Status)) {
    case PcdStandInInstalled:
      break;
    case PcdStandInNoProtocol:
      EndMachine(kEndNoPcdProtocol, u"the firmware has no PCD protocol");
    case PcdStandInManyProtocols:
      EndMachine(kEndNoPcdProtocol, u"the firmware has more than one PCD protocol");
    case PcdStandInCannotOpen:
      EndMachine(kEndNoPcdProtocol, u"the firmware's PCD protocol cannot be opened");
    case PcdStandInReinstallFailed:
      PrintHex(u"PlatformConfigDxe boot test: ReinstallProtocolInterface: ", Status);
      EndMachine(kEndNoPcdProtocol, u"the PCD stand-in could not be installed");
  }
  Print(u"PlatformConfigDxe boot test: the driver's PCD tokens are answered by the stand-in\r\n");
}

EFI_DXE_SERVICES *FindDxeServices(VOID) {
  for (UINTN i = 0; i < mAppSystemTable->NumberOfTableEntries; i++) {
    EFI_CONFIGURATION_TABLE *Entry = &mAppSystemTable->ConfigurationTable[i];
    if (GuidEquals(Entry->VendorGuid, gEfiDxeServicesTableGuid)) {
      EFI_DXE_SERVICES *Dxe = (EFI_DXE_SERVICES *)Entry->VendorTable;
      if (Dxe != NULL && Dxe->Hdr.Signature == EFI_DXE_SERVICES_SIGNATURE) {
        return Dxe;
      }
    }
  }
  return NULL;
}

// Reads \DRIVER.FV of the drive the application was loaded from into page memory, which keeps
// the volume aligned to 4 KiB as its header requires.
VOID *ReadVolumeFile(EFI_HANDLE ImageHandle, UINTN *VolumeSize) {
  EFI_FILE_PROTOCOL *Root = NULL;
  EFI_FILE_PROTOCOL *File = OpenBootDriveFile(mAppBootServices, ImageHandle, u"\\DRIVER.FV", &Root);
  if (File == NULL) {
    return NULL;
  }
  UINT64 Size = 0;
  if (EFI_ERROR(File->SetPosition(File, EFI_FILE_POSITION_END)) || EFI_ERROR(File->GetPosition(File, &Size)) ||
      EFI_ERROR(File->SetPosition(File, 0)) || Size == 0) {
    return NULL;
  }
  EFI_ALLOCATE_PAGES AllocatePages = (EFI_ALLOCATE_PAGES)mAppBootServices->AllocatePages;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, (Size + kPageSize - 1) / kPageSize, &Address))) {
    return NULL;
  }
  UINTN Done = 0;
  while (Done < Size) {
    UINTN Chunk = Size - Done;
    if (EFI_ERROR(File->Read(File, &Chunk, (UINT8 *)Address + Done)) || Chunk == 0) {
      return NULL;
    }
    Done += Chunk;
  }
  File->Close(File);
  Root->Close(Root);
  *VolumeSize = Size;
  return (VOID *)Address;
}

EFI_STATUS EFIAPI ApplicationEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mAppSystemTable = SystemTable;
  mAppBootServices = SystemTable->BootServices;
  Print(u"\r\nPlatformConfigDxe boot test: started\r\n");

  EFI_DXE_SERVICES *Dxe = FindDxeServices();
  if (Dxe == NULL) {
    EndMachine(kEndNoDxeServices, u"no DXE services table");
  }
  UINTN Size = 0;
  VOID *Volume = ReadVolumeFile(ImageHandle, &Size);
  if (Volume == NULL) {
    EndMachine(kEndNoVolumeFile, u"cannot read \\DRIVER.FV from the boot drive");
  }
  PrintHex(u"PlatformConfigDxe boot test: volume bytes ", Size);
  StandInForDriverTokens();

  EFI_HANDLE VolumeHandle = NULL;
  EFI_STATUS Status = Dxe->ProcessFirmwareVolume(Volume, Size, &VolumeHandle);
  PrintHex(u"PlatformConfigDxe boot test: ProcessFirmwareVolume ", Status);
  if (EFI_ERROR(Status)) {
    EndMachine(kEndVolumeRejected, u"the firmware rejected the volume");
  }
  WatchImageLoads();
  Print(u"PlatformConfigDxe boot test: dispatching\r\n");
  Status = Dxe->Dispatch();
  PrintHex(u"PlatformConfigDxe boot test: Dispatch ", Status);
  if (Status == EFI_SUCCESS) {
    EndMachine(kEndDriverReturned, u"the driver returned to the dispatcher");
  }
  EndMachine(kEndNothingDispatched, u"the dispatcher started no driver");
}

EXTERN_C_END
