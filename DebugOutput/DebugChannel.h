// The debug output channel interface, the channel list and the operations channels share.
#pragma once
#include "DebugOutput.h"

typedef BOOLEAN (*DEBUG_CHANNEL_IS_SUPPORTED)(VOID);
typedef VOID (*DEBUG_CHANNEL_INIT)(VOID);
// Filter holds the default filter on entry; the channel may replace it.
typedef BOOLEAN (*DEBUG_CHANNEL_GET_FILTER)(UINT64 *Filter);
// Length bytes of text, which is also NUL-terminated.
typedef VOID (*DEBUG_CHANNEL_PRINT)(const CHAR8 *Text, UINTN Length);

struct DEBUG_OUTPUT_CHANNEL {
  DEBUG_CHANNEL_IS_SUPPORTED IsSupported;
  DEBUG_CHANNEL_INIT Init;
  DEBUG_CHANNEL_GET_FILTER GetFilter;
  DEBUG_CHANNEL_PRINT Print;
};
static_assert(sizeof(DEBUG_OUTPUT_CHANNEL) == 32);
static_assert(OFFSET_OF(DEBUG_OUTPUT_CHANNEL, Init) == 8);
static_assert(OFFSET_OF(DEBUG_OUTPUT_CHANNEL, GetFilter) == 16);
static_assert(OFFSET_OF(DEBUG_OUTPUT_CHANNEL, Print) == 24);

#define DEBUG_CHANNEL_COUNT 4u

EXTERN_C_BEGIN

// In order of initialisation and printing, ended by NULL.
extern const DEBUG_OUTPUT_CHANNEL *const mDebugChannelList[DEBUG_CHANNEL_COUNT + 1];
extern const DEBUG_OUTPUT_CHANNEL mPostCodePortChannel;
extern const DEBUG_OUTPUT_CHANNEL mDebugPortChannel;
extern const DEBUG_OUTPUT_CHANNEL mSerialPortChannel;
extern const DEBUG_OUTPUT_CHANNEL mLegacyUartChannel;

// Asks every channel of the list (none is skipped once one answers TRUE).
BOOLEAN AnyDebugChannelSupported(const DEBUG_OUTPUT_CHANNEL *const *List);
// The constructor's and the print path's work on a given list.
VOID InitDebugChannels(const DEBUG_OUTPUT_CHANNEL *const *List);
VOID PrintToDebugChannels(const DEBUG_OUTPUT_CHANNEL *const *List, UINT64 Level, const CHAR8 *Format,
                          va_list Arguments);

// Operations shared by several channels.
BOOLEAN DebugChannelPrintEnabled(VOID);  // DebugPrintEnabled != 0
BOOLEAN DebugChannelAlwaysSupported(VOID);
VOID DebugChannelInitNothing(VOID);
BOOLEAN DebugChannelKeepFilter(UINT64 *Filter);  // leaves the filter, returns FALSE
VOID DebugChannelPrintNothing(const CHAR8 *Text, UINTN Length);

EXTERN_C_END

// Only the print path calls a channel's GetFilter and Print, and it returns at once in a build
// that does not print. Such a build's channel tables name the shared operations that do
// nothing instead, so that its image does not carry the print routines (host tests still call
// them directly).
constexpr DEBUG_CHANNEL_GET_FILTER DebugChannelGetFilterOp(DEBUG_CHANNEL_GET_FILTER Routine) {
  return DebugPrintEnabled != 0 ? Routine : DebugChannelKeepFilter;
}
constexpr DEBUG_CHANNEL_PRINT DebugChannelPrintOp(DEBUG_CHANNEL_PRINT Routine) {
  return DebugPrintEnabled != 0 ? Routine : DebugChannelPrintNothing;
}
