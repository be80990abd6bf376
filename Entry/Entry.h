// Entry/ holds the image entry and start-up order, the shared helpers, the fatal stop and the processor seam.
//
// The image entry, the start-up order and the service-table globals.
#pragma once
#include "../Firmware/SystemTable.h"

EXTERN_C_BEGIN

extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunStartupSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunTeardownSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EXTERN_C_END
