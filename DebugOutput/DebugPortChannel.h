// The debug-port channel: text for the external debug agent behind I/O port 0x99CC, handed
// over directly or collected in the debug buffer (heap buffer 0xA014).
#pragma once
#include "DebugChannel.h"
#include "DebugOutputInterface.h"

EXTERN_C_BEGIN

BOOLEAN DebugPortIsSupported(VOID);
BOOLEAN DebugPortIsArmed(VOID);
VOID DebugPortInit(VOID);
// The debug buffer, when DR3 says it may exist, heap buffer 0xA014 is on the list, carries the
// signature and is large enough for its header and Capacity bytes of data.
BOOLEAN DebugPortFindBuffer(DEBUG_PORT_BUFFER_HEADER **Header);
BOOLEAN DebugPortGetFilter(UINT64 *Filter);
VOID DebugPortPrint(const CHAR8 *Text, UINTN Length);
VOID DebugPortBufferedWrite(const CHAR8 *Text, UINTN Length, DEBUG_PORT_BUFFER_HEADER *Header);

EXTERN_C_END
