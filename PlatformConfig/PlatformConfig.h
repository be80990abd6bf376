// PlatformConfig/ holds the platform configuration record, the Setup reader and the PCD mirroring.
//
// The platform configuration record, its data table and its publication.
#pragma once
#include "../Firmware/SystemTable.h"
#include "EntryServices.h"
#include "PlatformConfigInterface.h"

EXTERN_C_BEGIN

extern PLATFORM_CONFIG_RECORD *mPlatformConfigRecord;

// 28 entries of 4 bytes, copied unchanged into the table the record points to.
extern const UINT8 mPlatformDataTableTemplate[PLATFORM_DATA_TABLE_SIZE];

EFI_STATUS PlatformConfigEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Slot 7: copies the ten published configuration fields of Record into Destination, unless
// the record was built without Setup data.
VOID EFIAPI GetPlatformConfig(const PLATFORM_CONFIG_RECORD *Record, PLATFORM_CONFIG_DATA *Destination);

EXTERN_C_END
