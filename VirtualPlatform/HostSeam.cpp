// The processor seam as host builds have it: every access goes to the board's processor model.
#include "Entry/Processor.h"
#include "Platform.h"
#include "Run.h"

using vp::Board;

EXTERN_C_BEGIN

UINT8 IoRead8(UINT16 Port) { return (UINT8)Board().Cpu.IoRead(Port, 1); }
// The second argument is the access width in bytes, and the cast narrows the model's result to the
// register size.
UINT16 IoRead16(UINT16 Port) { return (UINT16)Board().Cpu.IoRead(Port, 2); }
UINT32 IoRead32(UINT16 Port) { return Board().Cpu.IoRead(Port, 4); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Board().Cpu.IoWrite(Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { Board().Cpu.IoWrite(Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { Board().Cpu.IoWrite(Port, 4, Value); }

UINT64 ReadMsr(UINT32 Index) { return Board().Cpu.ReadMsr(Index); }
VOID WriteMsr(UINT32 Index, UINT64 Value) { Board().Cpu.WriteMsr(Index, Value); }

// Debug and control registers are plain fields of the model, so reading or writing them here makes
// no model call, unlike ports, MSRs and MMIO.
UINTN ReadDr2(VOID) { return Board().Cpu.Dr2; }
VOID WriteDr2(UINTN Value) { Board().Cpu.Dr2 = Value; }
UINTN ReadDr3(VOID) { return Board().Cpu.Dr3; }
UINTN ReadDr7(VOID) { return Board().Cpu.Dr7; }
VOID WriteDr7(UINTN Value) { Board().Cpu.Dr7 = Value; }
UINTN ReadCr4(VOID) { return Board().Cpu.Cr4; }
VOID WriteCr4(UINTN Value) { Board().Cpu.Cr4 = Value; }

VOID Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // A and C go in as leaf and subleaf and come back as results, since the model updates its
  // arguments in place. Si is required by the call but dropped here; FatalStopEscapeProbe is the
  // one that uses it.
  uint32_t A = Leaf, B = 0, C = SubLeaf, D = 0;
  uint16_t Si = 0;
  Board().Cpu.Cpuid(A, B, C, D, Si);
  *Eax = A;
  *Ebx = B;
  *Ecx = C;
  *Edx = D;
}

UINT32 FatalStopEscapeProbe(UINT32 Code) {
  uint32_t A = vp::kEscapeProbeLeaf, B = 2, C = Code, D = 0;
  // Starting from zero makes a probe that nobody answers read as silent, which is how
  // FatalStopObserver judges Si too.
  uint16_t Si = 0;
  Board().Cpu.Cpuid(A, B, C, D, Si);
  // The low half of the result is Si and the high half comes from EAX: EAX 0x12345678 with Si 1
  // gives 0x12340001.
  return (A & 0xFFFF0000u) | Si;
}

UINT64 ReadTimeStamp(VOID) { return Board().Cpu.ReadTimeStamp(); }
VOID SpinPause(VOID) { Board().Cpu.Pause(); }

UINT8 MmioRead8(UINTN Address) { return (UINT8)Board().Cpu.MmioRead(Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)Board().Cpu.MmioRead(Address, 2); }
UINT32 MmioRead32(UINTN Address) { return (UINT32)Board().Cpu.MmioRead(Address, 4); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { Board().Cpu.MmioWrite(Address, 1, Value); }
VOID MmioWrite16(UINTN Address, UINT16 Value) { Board().Cpu.MmioWrite(Address, 2, Value); }
VOID MmioWrite32(UINTN Address, UINT32 Value) { Board().Cpu.MmioWrite(Address, 4, Value); }

// The OUT of a debug-port transfer: port 0x99CC sees EAX = Address; the agent model that a
// test attaches to the port reads EBX and ECX from the transfer registers below.
VOID DebugPortTransfer(UINT32 Tag, UINT32 Address, UINT32 Length) {
  vp::DebugPortRegisters &Regs = Board().Cpu.TransferRegisters;
  // The registers must be filled before the port write, because the agent model reads them while
  // that write is being handled. The port itself is the low half of Tag.
  Regs = {Address, Length, Tag, Tag};
  Board().Cpu.IoWrite((UINT16)(Tag & 0xFFFF), 4, Address);
}

[[noreturn]] VOID HaltForever(VOID) {
  // Set before AbortRun, which does not come back, so that the halt is visible once the run has
  // ended.
  Board().Cpu.Halted = true;
  vp::AbortRun("halted");
}

EXTERN_C_END
