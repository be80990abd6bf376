// The driver entry's own copies of the service pointers, kept apart from the start-up step's
// (Entry/Entry.h): set by PlatformConfigEntry, used by the Setup reader and the record's entry points.
#pragma once
#include "../Firmware/SystemTable.h"

EXTERN_C_BEGIN

extern EFI_SYSTEM_TABLE *mEntrySystemTable;
extern EFI_BOOT_SERVICES *mEntryBootServices;
extern EFI_RUNTIME_SERVICES *mEntryRuntimeServices;
extern EFI_HANDLE mEntryImageHandle;

EXTERN_C_END
