// DebugOutput/ holds the debug output dispatcher, its channels and the text formatter.
//
// The debug output facility: the dispatcher, its channel list and the build-time values.
#pragma once
#include "../Firmware/Uefi.h"
#include <stdarg.h>

// Build-time values. Nothing writes them at run time; a build may set them by macro.
#ifndef DEBUG_PRINT_ENABLED
#define DEBUG_PRINT_ENABLED 0
#endif
#ifndef DEBUG_PORT_CHANNEL_ENABLED
#define DEBUG_PORT_CHANNEL_ENABLED 1
#endif
#ifndef DEBUG_POST_CODE_PORT
#define DEBUG_POST_CODE_PORT 0x0080
#endif
#ifndef DEBUG_DEFAULT_FILTER
#define DEBUG_DEFAULT_FILTER 0x100401008A300408ULL
#endif
#ifndef DEBUG_SERIAL_BASE_ADDRESS
#define DEBUG_SERIAL_BASE_ADDRESS 0x3F8ULL
#endif

// 0: print nothing. Non-zero: the post-code port and serial port channels are supported;
// exactly 1: the debug-port channel is supported without looking at DR2.
constexpr UINT8 DebugPrintEnabled = DEBUG_PRINT_ENABLED;
// 0: the debug-port channel is never supported.
constexpr UINT8 DebugPortChannelEnabled = DEBUG_PORT_CHANNEL_ENABLED;
constexpr UINT16 DebugPostCodePort = DEBUG_POST_CODE_PORT;
// Bits 3, 10, 20, 21, 25, 27, 31, 40, 50 and 60.
constexpr UINT64 DebugDefaultFilter = DEBUG_DEFAULT_FILTER;
// At most 0xFFFF: an I/O port base; above: a memory-mapped register block.
constexpr UINT64 DebugSerialBaseAddress = DEBUG_SERIAL_BASE_ADDRESS;

// Every message of the driver uses this level (bit 50).
#define DEBUG_LEVEL_DRIVER 0x0004000000000000ULL
// The text area of one message, NUL included.
#define DEBUG_TEXT_AREA_SIZE 512u

EXTERN_C_BEGIN
VOID DebugOutputPrint(UINT64 Level, const CHAR8 *Format, ...);
VOID DebugOutputPrintList(UINT64 Level, const CHAR8 *Format, va_list Arguments);
EFI_STATUS DebugOutputConstructor(VOID);
EXTERN_C_END
