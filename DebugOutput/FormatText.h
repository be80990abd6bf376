// The text formatter: printf-style formatting into a bounded 8-bit buffer, with status names
// (%r), GUIDs (%g), times (%t), 16-bit strings (%s, %S), thousands separators and line-feed
// translation.
#pragma once
#include "../Firmware/Uefi.h"
#include <stdarg.h>

// Buffers above this size and formats longer than this are refused.
#define FORMAT_TEXT_LIMIT 1000000u
// Entries of mStatusNameTable: codes 0 to 5 (success and warnings), then errors 1 to 33.
#define STATUS_NAME_COUNT 39u

EXTERN_C_BEGIN

extern const CHAR8 *const mStatusNameTable[STATUS_NAME_COUNT];

// Formats into Buffer (BufferSize slots, at most BufferSize - 1 characters and a NUL) and
// returns the number of characters written before the NUL. Returns 0 without touching the
// buffer when BufferSize is 0 or above the limit, Buffer or Format is NULL, or the format is
// longer than the limit.
UINTN FormatTextList(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Arguments);
UINTN FormatText(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);

EXTERN_C_END
