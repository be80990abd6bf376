// The boot-script recording primitives.
#include "BootScript.h"
#include "../Entry/Processor.h"
#include "../Firmware/Guids.h"
#include "../PlatformConfig/EntryServices.h"

// Register writes take effect at once through the ECAM window and are then handed to the S3
// save-state interface, so that resume repeats them. The interface pointers are shared globals
// filled on first use through boot services, so a locate helper has to run before code that relies
// on one. A failed lookup is not remembered, and the next call searches again.
EXTERN_C_BEGIN

MODULE_GLOBAL EFI_S3_SAVE_STATE_PROTOCOL *mS3SaveState;
MODULE_GLOBAL EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *mPciRootBridgeIo;
MODULE_GLOBAL EFI_STATUS_CODE_PROTOCOL *mStatusCodeProtocol;

// The masks keep an oversized device, function or register from carrying into the neighbouring
// field. Bus 0, device 0x11, function 0, register 0x2C gives 0xE0000000 + 0x88000 + 0x2C =
// 0xE008802C.
UINTN EcamAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return (UINTN)ECAM_BASE + ((UINTN)Bus << 20) + ((UINTN)(Device & 0x1F) << 15) + ((UINTN)(Function & 7) << 12) +
         (UINTN)(Register & 0xFFF);
}

EFI_STATUS EcamWrite8AndRecord(EFI_S3_SAVE_STATE_PROTOCOL *This, UINT8 Bus, UINT8 Device, UINT8 Function,
                               UINT16 Register, UINT8 Value) {
  UINTN Address = EcamAddress(Bus, Device, Function, Register);
  MmioWrite8(Address, Value);
  if (This == NULL) {
    return EFI_NOT_FOUND;
  }
  // Write is variadic, so the casts matter: the address must arrive as UINT64 and the count as
  // UINTN, since no prototype converts them.
  return This->Write(This, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint8, (UINT64)Address, (UINTN)1,
                     &Value);
}

EFI_STATUS EcamWrite32AndRecord(EFI_S3_SAVE_STATE_PROTOCOL *This, UINT8 Bus, UINT8 Device, UINT8 Function,
                                UINT16 Register, UINT32 Value) {
  UINTN Address = EcamAddress(Bus, Device, Function, Register);
  MmioWrite32(Address, Value);
  if (This == NULL) {
    return EFI_NOT_FOUND;
  }
  return This->Write(This, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, (UINT64)Address, (UINTN)1,
                     &Value);
}

VOID LocateS3SaveState(VOID) {
  if (mS3SaveState == NULL) {
    mEntryBootServices->LocateProtocol(&gEfiS3SaveStateProtocolGuid, NULL, (VOID **)&mS3SaveState);
  }
}

VOID LocatePciRootBridgeIo(VOID) {
  if (mPciRootBridgeIo == NULL) {
    mEntryBootServices->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, NULL, (VOID **)&mPciRootBridgeIo);
  }
}

EFI_STATUS LocateStatusCodeProtocol(VOID) {
  if (mStatusCodeProtocol != NULL) {
    return EFI_SUCCESS;
  }
  return mEntryBootServices->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, (VOID **)&mStatusCodeProtocol);
}

// Locates the protocol on demand, so callers need no setup; a lookup error is returned unchanged
// and nothing is reported.
EFI_STATUS ReportPlatformStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                    const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  EFI_STATUS Status = LocateStatusCodeProtocol();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A protocol may be installed with a NULL interface: found, yet nothing to report through.
  if (mStatusCodeProtocol == NULL) {
    return EFI_NOT_FOUND;
  }
  return mStatusCodeProtocol->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

EXTERN_C_END
