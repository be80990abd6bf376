// Placeholder until the debug output lands.
#include "DebugOutput.h"

EXTERN_C_BEGIN
VOID DebugOutputPrint(UINT64, const CHAR8 *, ...) {}
VOID DebugOutputPrintList(UINT64, const CHAR8 *, va_list) {}
EFI_STATUS DebugOutputConstructor(VOID) { return EFI_SUCCESS; }
EXTERN_C_END
