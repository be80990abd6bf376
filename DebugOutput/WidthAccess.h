// Port and memory register access selected by a width code, for the debug output channels.
#pragma once
#include "../Firmware/Base.h"

typedef UINT32 WIDTH_CODE;

#define WIDTH_CODE_8 1u
#define WIDTH_CODE_16 2u
#define WIDTH_CODE_32 3u

// Stop codes for a width code that names no access.
// a port read by width code with a code that names no width (a debug channel built with a bad width)
#define STOP_IO_READ_WIDTH 0x10133u
// a port write by width code with a code that names no width
#define STOP_IO_WRITE_WIDTH 0x10170u
// a memory read by width code with a code that names no width
#define STOP_MEM_READ_WIDTH 0x10314u
// a memory write by width code with a code that names no width
#define STOP_MEM_WRITE_WIDTH 0x10355u

EXTERN_C_BEGIN
// Each performs exactly one access of the width the code names (1 or 0x81: 8 bits, 2 or 0x82:
// 16 bits, 3 or 0x83: 32 bits). Any other code stops the machine; should the stop return, no
// access is made and a read leaves *Value unchanged.
VOID IoReadWidth(WIDTH_CODE Width, UINT16 Port, VOID *Value);
VOID IoWriteWidth(WIDTH_CODE Width, UINT16 Port, const VOID *Value);
VOID MemReadWidth(WIDTH_CODE Width, UINT64 Address, VOID *Value);
VOID MemWriteWidth(WIDTH_CODE Width, UINT64 Address, const VOID *Value);
EXTERN_C_END
