// The debug output dispatcher: formats a message once and hands it to every channel that is
// supported now and whose filter admits the message's level.
#include "DebugChannel.h"
#include "DebugPortChannel.h"
#include "FormatText.h"
#include "PortChannels.h"

// Owns the fixed channel list and runs the two passes over it: the constructor initialises
// channels, and the print entry points format a message and offer it to the channels. Both passes
// take the list as a parameter and stop at its NULL entry. No support result is remembered between
// them, so a channel can begin or cease to receive messages after initialisation.
EXTERN_C_BEGIN

const DEBUG_OUTPUT_CHANNEL *const mDebugChannelList[DEBUG_CHANNEL_COUNT + 1] = {
    &mPostCodePortChannel, &mDebugPortChannel, &mSerialPortChannel, &mLegacyUartChannel, NULL,
};

BOOLEAN DebugChannelPrintEnabled(VOID) { return DebugPrintEnabled != 0 ? TRUE : FALSE; }
BOOLEAN DebugChannelAlwaysSupported(VOID) { return TRUE; }
VOID DebugChannelInitNothing(VOID) {}
BOOLEAN DebugChannelKeepFilter(UINT64 *Filter) { return FALSE; }
VOID DebugChannelPrintNothing(const CHAR8 *Text, UINTN Length) {}

BOOLEAN AnyDebugChannelSupported(const DEBUG_OUTPUT_CHANNEL *const *List) {
  BOOLEAN Any = FALSE;
  for (UINT8 Index = 0; List[Index] != NULL; Index++) {
    if (List[Index]->IsSupported()) {
      Any = TRUE;
    }
  }
  return Any;
}

VOID InitDebugChannels(const DEBUG_OUTPUT_CHANNEL *const *List) {
  // The query pass finishes before the first Init runs, and the loop below then asks again, so
  // IsSupported must tolerate repeated calls.
  if (!AnyDebugChannelSupported(List)) {
    return;
  }
  for (UINT8 Index = 0; List[Index] != NULL; Index++) {
    if (List[Index]->IsSupported()) {
      List[Index]->Init();
    }
  }
}

VOID PrintToDebugChannels(const DEBUG_OUTPUT_CHANNEL *const *List, UINT64 Level, const CHAR8 *Format,
                          va_list Arguments) {
  if (DebugPrintEnabled == 0) {
    return;
  }
  // A longer message is cut to 511 characters plus the NUL.
  CHAR8 Text[DEBUG_TEXT_AREA_SIZE];
  // A refused format leaves the area untouched; the channels still get a terminated text.
  Text[0] = 0;
  UINTN Length = FormatTextList(Text, sizeof Text, Format, Arguments);
  if (!AnyDebugChannelSupported(List)) {
    return;
  }
  for (UINT8 Index = 0; List[Index] != NULL; Index++) {
    const DEBUG_OUTPUT_CHANNEL *Channel = List[Index];
    if (!Channel->IsSupported()) {
      continue;
    }
    // Reset for each channel, so a filter replaced by one channel does not carry over to the next.
    UINT64 Filter = DebugDefaultFilter;
    Channel->GetFilter(&Filter);
    // One common bit is enough; a Level of 0 matches no filter and prints nowhere.
    if ((Level & Filter) != 0) {
      Channel->Print(Text, Length);
    }
  }
}

VOID DebugOutputPrintList(UINT64 Level, const CHAR8 *Format, va_list Arguments) {
  PrintToDebugChannels(mDebugChannelList, Level, Format, Arguments);
}

VOID DebugOutputPrint(UINT64 Level, const CHAR8 *Format, ...) {
  if (DebugPrintEnabled == 0) {
    return;
  }
  va_list Arguments;
  va_start(Arguments, Format);
  DebugOutputPrintList(Level, Format, Arguments);
  va_end(Arguments);
}

EFI_STATUS DebugOutputConstructor(VOID) {
  InitDebugChannels(mDebugChannelList);
  return EFI_SUCCESS;
}

EXTERN_C_END
