// The post-code port, serial port and legacy COM1 channels. None of them sets up its hardware:
// earlier firmware has done that.
#include "PortChannels.h"
#include "../Entry/Processor.h"
#include "WidthAccess.h"

// Sends finished text to three port-based outputs, polling the two UART ones but writing the
// post-code port without any status check. The serial path picks I/O or memory-mapped access from
// its base address, while the legacy path uses a fixed I/O base and sends in bursts. Waits are
// bounded by a count of status reads, so an absent or stuck device delays a print but cannot hang
// it.
EXTERN_C_BEGIN

const DEBUG_OUTPUT_CHANNEL mPostCodePortChannel = {DebugChannelPrintEnabled, DebugChannelInitNothing,
                                                   DebugChannelKeepFilter, DebugChannelPrintOp(PostCodePortPrint)};
const DEBUG_OUTPUT_CHANNEL mSerialPortChannel = {DebugChannelPrintEnabled, DebugChannelInitNothing,
                                                 DebugChannelKeepFilter, DebugChannelPrintOp(SerialPortPrint)};
// Being supported in every build, this entry makes AnyDebugChannelSupported return TRUE for the
// full channel list.
const DEBUG_OUTPUT_CHANNEL mLegacyUartChannel = {DebugChannelAlwaysSupported, DebugChannelInitNothing,
                                                 DebugChannelKeepFilter, DebugChannelPrintOp(LegacyUartPrint)};

// ---- post-code port ----------------------------------------------------------------------

VOID PostCodePortPrint(const CHAR8 *Text, UINTN Length) {
  const UINT32 Start = POST_CODE_START_MARKER;
  const UINT32 End = POST_CODE_END_MARKER;
  IoWriteWidth(WIDTH_CODE_32, DebugPostCodePort, &Start);
  for (UINTN Index = 0; Index < Length; Index++) {
    IoWriteWidth(WIDTH_CODE_8, DebugPostCodePort, &Text[Index]);
  }
  IoWriteWidth(WIDTH_CODE_32, DebugPostCodePort, &End);
}

// ---- serial port ---------------------------------------------------------------------------

UINT8 SerialPortReadRegister(UINT64 Base, UINT32 Register) {
  UINT8 Value = 0;
  if (Base <= 0xFFFF) {
    IoReadWidth(WIDTH_CODE_8, (UINT16)(Base + Register), &Value);
  } else {
    // Memory-mapped registers are spaced 4 bytes apart: register 5 is at Base + 20 here, but at
    // Base + 5 on I/O ports.
    MemReadWidth(WIDTH_CODE_8, Base + 4 * (UINT64)Register, &Value);
  }
  return Value;
}

VOID SerialPortWriteRegister(UINT64 Base, UINT32 Register, UINT8 Value) {
  if (Base <= 0xFFFF) {
    IoWriteWidth(WIDTH_CODE_8, (UINT16)(Base + Register), &Value);
  } else {
    MemWriteWidth(WIDTH_CODE_8, Base + 4 * (UINT64)Register, &Value);
  }
}

// Returns FALSE with the byte unsent if the holding register does not become empty within the read
// limit.
BOOLEAN SerialPortWriteByteAt(UINT64 Base, UINT8 Byte) {
  for (UINT32 Reads = 0; Reads < SERIAL_STATUS_READ_LIMIT; Reads++) {
    if (SerialPortReadRegister(Base, UART_LINE_STATUS) & UART_LSR_THR_EMPTY) {
      SerialPortWriteRegister(Base, UART_TRANSMIT_HOLDING, Byte);
      return TRUE;
    }
  }
  return FALSE;
}

VOID SerialPortWriteTextAt(UINT64 Base, const CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8 Byte = (UINT8)Text[Index];
    // A carriage return already in the text is sent too, so "\r\n" goes out as 0D 0D 0A. The
    // results are not checked: after a timeout the next byte gets a full wait of its own.
    if (Byte == '\n') {
      SerialPortWriteByteAt(Base, '\r');
    }
    SerialPortWriteByteAt(Base, Byte);
  }
}

BOOLEAN SerialPortWriteByte(UINT8 Byte) { return SerialPortWriteByteAt(DebugSerialBaseAddress, Byte); }

VOID SerialPortPrint(const CHAR8 *Text, UINTN Length) { SerialPortWriteTextAt(DebugSerialBaseAddress, Text, Length); }

// ---- legacy COM1 ---------------------------------------------------------------------------

namespace {
BOOLEAN WaitLegacyUart(UINT8 Mask) {
  for (UINT32 Reads = 0; Reads < LEGACY_UART_STATUS_READ_LIMIT; Reads++) {
    // Every bit of Mask must be set in the same read, which matters for the drain wait that passes
    // two bits.
    if ((IoRead8(LEGACY_UART_BASE + UART_LINE_STATUS) & Mask) == Mask) {
      return TRUE;
    }
  }
  return FALSE;
}
}  // namespace

UINTN LegacyUartWrite(const UINT8 *Text, UINTN Length) {
  if (Text == NULL) {
    return 0;
  }
  if (Length == 0) {
    // Waits for the transmitter to drain.
    WaitLegacyUart(UART_LSR_THR_EMPTY | UART_LSR_TRANSMITTER_EMPTY);
    return 0;
  }
  UINTN Sent = 0;
  while (Sent < Length) {
    // The burst below reads no status between bytes, so it starts only once the transmitter is
    // completely empty. A timeout returns 0 even if earlier bursts went out, so 0 does not mean
    // that nothing was sent.
    if (!WaitLegacyUart(UART_LSR_TRANSMITTER_EMPTY)) {
      return 0;
    }
    for (UINT32 Burst = 0; Burst < LEGACY_UART_BURST && Sent < Length; Burst++) {
      IoWrite8(LEGACY_UART_BASE + UART_TRANSMIT_HOLDING, Text[Sent++]);
    }
  }
  return Length;
}

VOID LegacyUartPrint(const CHAR8 *Text, UINTN Length) { LegacyUartWrite((const UINT8 *)Text, Length); }

EXTERN_C_END
