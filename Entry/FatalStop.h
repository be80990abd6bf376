// The fatal stop: a coded, scrolling post-code display, unless the escape probe answers.
#pragma once
#include "../Firmware/Base.h"

EXTERN_C_BEGIN
// Returns (FALSE) only when the escape probe's low 16 bits are non-zero.
BOOLEAN FatalStop(UINT32 Code);
// Time-stamp ticks of one display wait, from the current performance state.
UINT64 FatalStopWaitTicks(VOID);
EXTERN_C_END
