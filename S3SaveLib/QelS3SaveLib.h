// The S3 save-table library: shared private data, the ready-to-lock and ready-to-boot events.
#pragma once
#include "../Firmware/SystemTable.h"

EXTERN_C_BEGIN
EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID QelS3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EXTERN_C_END
