// The debug-port channel. Processor breakpoint 2 watches port 0x99CC as an I/O breakpoint;
// each transfer is a 32-bit OUT to it with the address and length of the bytes in EAX and EBX,
// which the agent behind the breakpoint picks up. The addresses are 32-bit: the text and the
// debug buffer lie below 4 GiB.
#include "DebugPortChannel.h"
#include "../Entry/Processor.h"
#include "../HeapBufferList/HeapBufferList.h"
#include "WidthAccess.h"

EXTERN_C_BEGIN

const DEBUG_OUTPUT_CHANNEL mDebugPortChannel = {DebugPortIsSupported, DebugPortInit,
                                                DebugChannelGetFilterOp(DebugPortGetFilter),
                                                DebugChannelPrintOp(DebugPortPrint)};

namespace {
VOID TransferToAgent(const VOID *Bytes, UINTN Length) {
  DebugPortTransfer(DEBUG_PORT_TRANSFER_TAG, (UINT32)(UINTN)Bytes, (UINT32)Length);
}
}  // namespace

BOOLEAN DebugPortIsSupported(VOID) {
  if (DebugPortChannelEnabled == 0) {
    return FALSE;
  }
  if (DebugPrintEnabled == 1) {
    return TRUE;
  }
  return ReadDr2() == DEBUG_PORT ? TRUE : FALSE;
}

BOOLEAN DebugPortIsArmed(VOID) {
  return (ReadMsr(DEBUG_PORT_ARMING_MSR) & 1) != 0 && (ReadDr7() & DEBUG_PORT_DR7_ARMED) == DEBUG_PORT_DR7_ARMED &&
                 (ReadCr4() & DEBUG_PORT_CR4_DE) != 0
             ? TRUE
             : FALSE;
}

VOID DebugPortInit(VOID) {
  if (!DebugPortIsSupported() || DebugPortIsArmed()) {
    return;
  }
  WriteMsr(DEBUG_PORT_ARMING_MSR, ReadMsr(DEBUG_PORT_ARMING_MSR) | 1);
  WriteDr2(DEBUG_PORT);
  WriteDr7(DEBUG_PORT_DR7_ARMED);
  WriteCr4(ReadCr4() | DEBUG_PORT_CR4_DE);
}

BOOLEAN DebugPortFindBuffer(DEBUG_PORT_BUFFER_HEADER **Header) {
  if (ReadDr3() == 0) {
    return FALSE;
  }
  HEAP_BUFFER_LOOKUP Lookup = {DEBUG_BUFFER_HANDLE, 0, NULL};
  if (LocateHeapBuffer(&Lookup) != HEAP_BUFFER_FOUND || Lookup.Data == NULL) {
    return FALSE;
  }
  // A buffer too small for its header, or for the Capacity bytes it announces, is not used:
  // collecting into it would write past its end.
  if (Lookup.Size < DEBUG_BUFFER_DATA_OFFSET) {
    return FALSE;
  }
  DEBUG_PORT_BUFFER_HEADER *Buffer = (DEBUG_PORT_BUFFER_HEADER *)Lookup.Data;
  if (Buffer->Signature != DEBUG_BUFFER_SIGNATURE) {
    return FALSE;
  }
  if (Lookup.Size - DEBUG_BUFFER_DATA_OFFSET < Buffer->Capacity) {
    return FALSE;
  }
  *Header = Buffer;
  return TRUE;
}

BOOLEAN DebugPortGetFilter(UINT64 *Filter) {
  DEBUG_PORT_BUFFER_HEADER *Header = NULL;
  if (DebugPortFindBuffer(&Header)) {
    *Filter = Header->Filter;
  }
  return TRUE;
}

VOID DebugPortPrint(const CHAR8 *Text, UINTN Length) {
  if (!DebugPortIsSupported()) {
    return;
  }
  DEBUG_PORT_BUFFER_HEADER *Header = NULL;
  if (!DebugPortFindBuffer(&Header)) {
    TransferToAgent(Text, Length);
    return;
  }
  if (Header->Enabled != 1) {
    return;
  }
  if (Header->Buffered == 1) {
    DebugPortBufferedWrite(Text, Length, Header);
  } else {
    TransferToAgent(Text, Length);
  }
}

VOID DebugPortBufferedWrite(const CHAR8 *Text, UINTN Length, DEBUG_PORT_BUFFER_HEADER *Header) {
  if (Header == NULL || Text == NULL) {
    return;
  }
  // The first two bytes of the text, little-endian; bytes past Length count as zero, so a
  // short text is not read beyond its end.
  UINT16 Lead = 0;
  if (Length >= 1) {
    Lead = (UINT8)Text[0];
  }
  if (Length >= 2) {
    Lead |= (UINT16)((UINT8)Text[1] << 8);
  }
  IoWriteWidth(WIDTH_CODE_16, DEBUG_PORT_MARKER_PORT, &Lead);
  // A buffer without room collects nothing (storing would write past it).
  if (Header->Capacity == 0) {
    return;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Header->Count >= Header->Capacity) {
      TransferToAgent(Header->Data, Header->Capacity);
      Header->Count = 0;
    }
    Header->Data[Header->Count] = (UINT8)Text[Index];
    Header->Count = (UINT16)(Header->Count + 1);
  }
}

EXTERN_C_END
