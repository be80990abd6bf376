// The channels that write straight to hardware: the post-code port, the serial port at the
// build-time base and the legacy COM1 UART.
#pragma once
#include "DebugChannel.h"
#include "DebugOutputInterface.h"

#define SERIAL_STATUS_READ_LIMIT 2000u
#define LEGACY_UART_BASE 0x3F8u
#define LEGACY_UART_STATUS_READ_LIMIT 65535u
#define LEGACY_UART_BURST 16u

// 16550 registers and line status bits.
#define UART_TRANSMIT_HOLDING 0u
#define UART_LINE_STATUS 5u
#define UART_LSR_THR_EMPTY 0x20u
#define UART_LSR_TRANSMITTER_EMPTY 0x40u

EXTERN_C_BEGIN

VOID PostCodePortPrint(const CHAR8 *Text, UINTN Length);

// The serial port channel. The channel uses DebugSerialBaseAddress; the routines taking a base
// decide per base: up to 0xFFFF an I/O port block (register n at base + n), above it a
// memory-mapped block with 4-byte spacing (register n at base + 4n); always 8-bit accesses.
VOID SerialPortPrint(const CHAR8 *Text, UINTN Length);
BOOLEAN SerialPortWriteByte(UINT8 Byte);
UINT8 SerialPortReadRegister(UINT64 Base, UINT32 Register);
VOID SerialPortWriteRegister(UINT64 Base, UINT32 Register, UINT8 Value);
BOOLEAN SerialPortWriteByteAt(UINT64 Base, UINT8 Byte);
// Each line feed goes out preceded by a carriage return; a byte the UART does not take is
// dropped and the next one is tried.
VOID SerialPortWriteTextAt(UINT64 Base, const CHAR8 *Text, UINTN Length);

// COM1 at I/O 0x3F8 in bursts of up to 16 bytes, one status wait per burst. Returns Length
// when all bytes went out, 0 otherwise (and for a NULL text or a Length of 0).
UINTN LegacyUartWrite(const UINT8 *Text, UINTN Length);
VOID LegacyUartPrint(const CHAR8 *Text, UINTN Length);

EXTERN_C_END
