// The fatal stop: shows a stop code on the post-code ports and scrolls it across the display
// for ever, unless the environment answers the CPUID escape probe.
#include "FatalStop.h"
#include "Processor.h"

EXTERN_C_BEGIN

namespace {
constexpr UINT16 kPostCodePort = 0x80;
constexpr UINT16 kStopMarkerPort = 0xE0;
constexpr UINT16 kStopMarker = 0xDEAD;
constexpr UINT32 kPStateStatusMsr = 0xC0010063;
constexpr UINT32 kPStateDefinitionMsr = 0xC0010064;

UINT64 RotateLeft64(UINT64 Value, unsigned Bits) { return (Value << Bits) | (Value >> (64 - Bits)); }

// The performance state is read afresh before every wait; the wait ends at the first counter
// reading past the deadline, with a PAUSE before each reading.
VOID WaitOneStep(VOID) {
  UINT64 Ticks = FatalStopWaitTicks();
  UINT64 Deadline = ReadTimeStamp() + Ticks;
  do {
    SpinPause();
  } while (ReadTimeStamp() <= Deadline);
}
}  // namespace

// About 2.5 seconds at the core clock M x 200 MHz / V of the current performance state.
UINT64 FatalStopWaitTicks(VOID) {
  UINT64 State = ReadMsr(kPStateStatusMsr) & 7;
  UINT64 Definition = ReadMsr(kPStateDefinitionMsr + (UINT32)State);
  UINT64 Multiplier = Definition & 0xFF;
  UINT64 Divisor = (Definition >> 8) & 0x3F;
  if (Divisor == 0) {
    Divisor = 1;
  }
  return ((Multiplier * 200000000ULL) / Divisor) * 2500000ULL / 1000000ULL;
}

BOOLEAN FatalStop(UINT32 Code) {
  IoWrite16(kStopMarkerPort, kStopMarker);
  IoWrite32(kPostCodePort, Code);
  if ((FatalStopEscapeProbe(Code) & 0xFFFF) != 0) {
    return FALSE;
  }
  UINT64 Pattern = ((UINT64)kStopMarker << 48) | ((UINT64)Code << 16);
  for (;;) {
    for (int Step = 0; Step < 6; Step++) {
      Pattern = RotateLeft64(Pattern, 8);
      IoWrite32(kPostCodePort, (UINT32)Pattern);
      WaitOneStep();
    }
    Pattern = RotateLeft64(Pattern, 16);
  }
}

EXTERN_C_END
