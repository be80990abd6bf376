// S3EntryPoints/ holds the boot-script recording primitives and the record's entry points.
//
// The boot-script recording primitives shared by the record's entry points: the located
// protocol interfaces, the ECAM address of a PCI configuration register, the live write plus
// its boot-script entry, and the status code reported before a halt.
#pragma once
#include "../Firmware/Protocols.h"
#include "S3EntryPointsInterface.h"

EXTERN_C_BEGIN

extern EFI_S3_SAVE_STATE_PROTOCOL *mS3SaveState;
extern EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *mPciRootBridgeIo;
extern EFI_STATUS_CODE_PROTOCOL *mStatusCodeProtocol;

// ECAM_BASE + (Bus << 20) + (Device << 15) + (Function << 12) + Register, with the device
// taken as 5 bits, the function as 3 bits and the register as 12 bits.
UINTN EcamAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);

// Stores Value into the register through the ECAM window, then records the same store as a
// MEM_WRITE entry at that address. Without an interface (This NULL) only the store is made
// and EFI_NOT_FOUND is returned; otherwise the status of the Write call.
EFI_STATUS EcamWrite8AndRecord(EFI_S3_SAVE_STATE_PROTOCOL *This, UINT8 Bus, UINT8 Device, UINT8 Function,
                               UINT16 Register, UINT8 Value);
EFI_STATUS EcamWrite32AndRecord(EFI_S3_SAVE_STATE_PROTOCOL *This, UINT8 Bus, UINT8 Device, UINT8 Function,
                                UINT16 Register, UINT32 Value);

// Locates the interface into its cache while the cache is NULL; the status is not examined
// (callers test the cache).
VOID LocateS3SaveState(VOID);
VOID LocatePciRootBridgeIo(VOID);

EFI_STATUS LocateStatusCodeProtocol(VOID);
EFI_STATUS ReportPlatformStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                    const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);

EXTERN_C_END
