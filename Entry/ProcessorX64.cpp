// The seam as the image has it: real x86-64 instructions.
#include "Processor.h"

// Carries out the processor and device operations of the seam with inline assembly and, for
// memory-mapped registers, volatile pointer accesses. The routines keep no state between calls.
// MSR, control register and debug register instructions fault outside ring 0, so callers must run
// privileged. Two routines are naked: their assembly is the whole body and has to save registers
// and return by itself.
EXTERN_C_BEGIN

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  // The Nd constraint lets a constant port up to 255 be encoded in the instruction and puts any
  // other port in DX.
  __asm__ volatile("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ volatile("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %w1, %k0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %k0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // High is widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and
  // Low 2 give 0x100000002.
  return ((UINT64)High << 32) | Low;
}
VOID WriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ volatile("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
}

UINTN ReadDr2(VOID) {
  UINTN Value;
  __asm__ volatile("mov %%dr2, %0" : "=r"(Value));
  return Value;
}
VOID WriteDr2(UINTN Value) { __asm__ volatile("mov %0, %%dr2" : : "r"(Value)); }
UINTN ReadDr3(VOID) {
  UINTN Value;
  __asm__ volatile("mov %%dr3, %0" : "=r"(Value));
  return Value;
}
UINTN ReadDr7(VOID) {
  UINTN Value;
  __asm__ volatile("mov %%dr7, %0" : "=r"(Value));
  return Value;
}
VOID WriteDr7(UINTN Value) { __asm__ volatile("mov %0, %%dr7" : : "r"(Value)); }
UINTN ReadCr4(VOID) {
  UINTN Value;
  __asm__ volatile("mov %%cr4, %0" : "=r"(Value));
  return Value;
}
VOID WriteCr4(UINTN Value) { __asm__ volatile("mov %0, %%cr4" : : "r"(Value)); }

VOID Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  // CPUID overwrites all four registers, so each one is listed as an output; SubLeaf matters for
  // leaves that take an index in ECX.
  __asm__ volatile("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(SubLeaf));
  *Eax = A;
  *Ebx = B;
  *Ecx = C;
  *Edx = D;
}

// Code arrives in ECX (Microsoft x64); the answer leaves in EAX.
__attribute__((naked)) UINT32 FatalStopEscapeProbe(UINT32 Code) {
  // Code is already in ECX when CPUID runs. CPUID itself leaves SI alone, so without an answering
  // environment the low 16 bits stay 0 and FatalStop goes on to its endless display. The pops must
  // mirror the pushes, or retq would take a saved register as its return address.
  __asm__ volatile(
      "pushfq\n\t"
      "pushq %rbx\n\t"
      "pushq %rcx\n\t"
      "pushq %rdx\n\t"
      "pushq %rsi\n\t"
      "xorw %si, %si\n\t"
      "movl $0xBACCD00B, %eax\n\t"
      "movl $2, %ebx\n\t"
      "cpuid\n\t"
      "movw %si, %ax\n\t"
      "popq %rsi\n\t"
      "popq %rdx\n\t"
      "popq %rcx\n\t"
      "popq %rbx\n\t"
      "popfq\n\t"
      "retq\n\t");
}

UINT64 ReadTimeStamp(VOID) {
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

VOID SpinPause(VOID) { __asm__ volatile("pause"); }

// Volatile makes each call a load of its own, so a loop polling a status register sees it change.
UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
VOID MmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
VOID MmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
VOID MmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }

// Tag in ECX, Address in EDX, Length in R8D (Microsoft x64). The tag's low 16 bits are the
// port number, so EDX = Tag makes DX = 0x99CC for the OUT.
__attribute__((naked)) VOID DebugPortTransfer(UINT32 Tag, UINT32 Address, UINT32 Length) {
  // Address has to leave EDX before Tag enters it. EDX stays changed on return, which the calling
  // convention allows.
  __asm__ volatile(
      "pushq %rax\n\t"
      "pushq %rbx\n\t"
      "movl %edx, %eax\n\t"
      "movl %r8d, %ebx\n\t"
      "movl %ecx, %edx\n\t"
      "outl %eax, %dx\n\t"
      "popq %rbx\n\t"
      "popq %rax\n\t"
      "retq\n\t");
}

[[noreturn]] VOID HaltForever(VOID) {
  volatile UINT8 Spin = 1;
  // Volatile forces a fresh read in each round, so the compiler cannot remove the loop.
  while (Spin != 0) {}
  __builtin_unreachable();
}

EXTERN_C_END
