// Pool, memory and PCD helpers shared by the driver's parts.
#pragma once
#include "../Firmware/Protocols.h"
#include "../Firmware/SystemTable.h"

EXTERN_C_BEGIN

extern PCD_PROTOCOL *mPcdProtocol;

VOID *AllocateBootPool(UINTN Size);
VOID *AllocateClearedPool(EFI_MEMORY_TYPE PoolType, UINTN Size);
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
VOID *ZeroBytes(VOID *Buffer, UINTN Length);
PCD_PROTOCOL *GetPcdProtocol(VOID);

EXTERN_C_END
