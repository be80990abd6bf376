// Placeholder until the platform record lands.
#include "PlatformConfig.h"

EXTERN_C_BEGIN
EFI_STATUS PlatformConfigEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EXTERN_C_END
