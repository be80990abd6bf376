// The driver's entry: builds the platform configuration record in ACPI NVS memory, fills it
// from Setup, mirrors Setup into PCDs, attaches the data table and publishes the record.
#include "PlatformConfig.h"

EXTERN_C_BEGIN

MODULE_GLOBAL EFI_SYSTEM_TABLE *mEntrySystemTable;
MODULE_GLOBAL EFI_BOOT_SERVICES *mEntryBootServices;
MODULE_GLOBAL EFI_RUNTIME_SERVICES *mEntryRuntimeServices;
MODULE_GLOBAL EFI_HANDLE mEntryImageHandle;
MODULE_GLOBAL PLATFORM_CONFIG_RECORD *mPlatformConfigRecord;

// Placeholder until the record is built.
EFI_STATUS PlatformConfigEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

EXTERN_C_END
