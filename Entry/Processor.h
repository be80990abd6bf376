// The one seam between the driver and the processor and platform. The image implements these
// routines with the real instructions; host builds link the virtual platform's implementation.
#pragma once
#include "../Firmware/Base.h"

EXTERN_C_BEGIN

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

UINT64 ReadMsr(UINT32 Index);
VOID WriteMsr(UINT32 Index, UINT64 Value);

UINTN ReadDr2(VOID);
VOID WriteDr2(UINTN Value);
UINTN ReadDr3(VOID);
UINTN ReadDr7(VOID);
VOID WriteDr7(UINTN Value);
UINTN ReadCr4(VOID);
VOID WriteCr4(UINTN Value);

// Executes CPUID with the given EAX and ECX; returns the four result registers.
VOID Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// The CPUID escape probe: EAX = 0xBACCD00B, RBX = 2, ECX = Code, SI cleared; the answer is the
// new EAX with its low 16 bits replaced by SI. Flags, RBX, RCX, RDX and RSI are preserved.
UINT32 FatalStopEscapeProbe(UINT32 Code);

// RDTSC, EDX:EAX joined.
UINT64 ReadTimeStamp(VOID);
// One PAUSE instruction.
VOID SpinPause(VOID);

// Single loads and stores of exactly the given width (device registers: never split or merged).
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// A 32-bit OUT to the debug port 0x99CC with EAX = Address, EBX = Length and ECX = EDX = Tag;
// EAX and EBX are restored afterwards.
VOID DebugPortTransfer(UINT32 Tag, UINT32 Address, UINT32 Length);

// Spins for ever on a volatile flag that holds 1.
[[noreturn]] VOID HaltForever(VOID);

EXTERN_C_END
