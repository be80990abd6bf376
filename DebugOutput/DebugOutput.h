// The debug output facility: the dispatcher, its channel list and the build-time values.
#pragma once
#include "../Firmware/Uefi.h"
#include <stdarg.h>

#ifndef DEBUG_PRINT_ENABLED
#define DEBUG_PRINT_ENABLED 0
#endif

// Every message of the driver uses this level (bit 50).
#define DEBUG_LEVEL_DRIVER 0x0004000000000000ULL

EXTERN_C_BEGIN
VOID DebugOutputPrint(UINT64 Level, const CHAR8 *Format, ...);
VOID DebugOutputPrintList(UINT64 Level, const CHAR8 *Format, va_list Arguments);
EFI_STATUS DebugOutputConstructor(VOID);
EXTERN_C_END
