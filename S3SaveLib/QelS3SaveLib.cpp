// Placeholder until the S3 save-table library lands.
#include "QelS3SaveLib.h"

EXTERN_C_BEGIN
EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
VOID QelS3SaveLibDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {}
EXTERN_C_END
