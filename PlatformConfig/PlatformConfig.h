// The platform configuration record and its publication.
#pragma once
#include "../Firmware/SystemTable.h"

EXTERN_C_BEGIN
EFI_STATUS PlatformConfigEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EXTERN_C_END
