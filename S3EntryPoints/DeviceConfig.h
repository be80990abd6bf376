// Slots 1, 4 and 5 of the record: the subsystem IDs of bus-0 devices and the indexed register
// bit of device 16. (Slots 2 and 6 hold EmptyEntryPoint, PlatformConfig/SetupConfig.h.)
#pragma once
#include "../Firmware/Protocols.h"
#include "S3EntryPointsInterface.h"

EXTERN_C_BEGIN

VOID ProgramSubsystemIds(VOID);
VOID SetIndexedRegisterBit(BOOLEAN Enable);

VOID EFIAPI ClearIndexedBitEntry(VOID);
VOID EFIAPI ProgramSubsystemIdsEntry(VOID);
VOID EFIAPI SetIndexedBitEntry(VOID);

EXTERN_C_END
