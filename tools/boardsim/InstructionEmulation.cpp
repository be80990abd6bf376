// Instruction emulation: port I/O, CPUID, MSR access, the time-stamp counter, PAUSE and the
// moves to and from CR4 and the debug registers, all served by the platform's processor model.
#include <unicorn/unicorn.h>

#include "DebugAgent.h"
#include "MachineInternal.h"
#include "PeImage.h"
#include "Platform.h"

namespace boardsim {

using vp::Board;
using namespace machine;

// The instructions the emulator cannot leave to Unicorn: MSR access, the time-stamp counter,
// moves to and from CR4 and the debug registers (the board's values, not Unicorn's), PAUSE.
bool Machine::EmulateSpecial(uint64_t Address) {
  // Guest memory sits at the same address in the host, so the code bytes are read directly. The
  // longest form decoded here takes four bytes.
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Address);
  unsigned Rex = 0, N = 0;
  if ((P[0] & 0xF0) == 0x40) {
    Rex = P[0];
    N = 1;
  }
  // PAUSE only informs the board: returning false with RIP unchanged lets Unicorn run it, and the
  // noted side effect keeps a PAUSE loop from counting as idle.
  if (!Rex && P[0] == 0xF3 && P[1] == 0x90) {
    Board().Cpu.Pause();
    SideEffect();
    return false;
  }
  if (P[N] != 0x0F) return false;
  uint8_t Op = P[N + 1];
  unsigned Length = N + 2;
  vp::ProcessorModel &Cpu = Board().Cpu;
  auto Low32 = [&](int Id) { return Reg(Id) & 0xFFFFFFFFull; };
  switch (Op) {
    case 0x30:
      Cpu.WriteMsr((uint32_t)Low32(UC_X86_REG_RCX), (Low32(UC_X86_REG_RDX) << 32) | Low32(UC_X86_REG_RAX));
      break;
    case 0x31:
    case 0x32: {
      uint64_t V = Op == 0x31 ? Cpu.ReadTimeStamp() : Cpu.ReadMsr((uint32_t)Low32(UC_X86_REG_RCX));
      // The full 64-bit writes clear the upper halves of RAX and RDX, as the instructions
      // themselves do.
      SetReg(UC_X86_REG_RAX, V & 0xFFFFFFFFull);
      SetReg(UC_X86_REG_RDX, V >> 32);
      break;
    }
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: {
      uint8_t ModRm = P[N + 2];
      if ((ModRm >> 6) != 3) return false;
      // REX.R extends the special register's number and REX.B the general one's. Bytes 0F 20 E0
      // have ModRM 11 100 000: CR4 is read into RAX, with a Length of 3.
      unsigned Special = ((ModRm >> 3) & 7) | ((Rex & 4) ? 8 : 0);
      int Gpr = kGpr[(ModRm & 7) | ((Rex & 1) ? 8 : 0)];
      uint64_t *Target = nullptr;
      bool Control = Op == 0x20 || Op == 0x22;
      if (Control && Special == 4) Target = &Cpu.Cr4;
      if (!Control && Special == 2) Target = &Cpu.Dr2;
      if (!Control && Special == 3) Target = &Cpu.Dr3;
      if (!Control && Special == 7) Target = &Cpu.Dr7;
      if (!Target) return false;
      if (Op == 0x20 || Op == 0x21)
        SetReg(Gpr, *Target);
      else
        *Target = Reg(Gpr);
      Length = N + 3;
      break;
    }
    default:
      return false;
  }
  SideEffect();
  // Moving RIP past the instruction keeps Unicorn from running it as well.
  SetReg(UC_X86_REG_RIP, Address + Length);
  return true;
}

uint32_t Machine::OnIn(uint32_t Port, int Size) {
  SideEffect();
  return Board().Cpu.IoRead((uint16_t)Port, Size);
}

void Machine::OnOut(uint32_t Port, int Size, uint32_t Value) {
  SideEffect();
  if (Port == vp::kDebugAgentPort) {
    // Stored before IoWrite, so that whatever serves the port finds the guest's registers of this
    // very access.
    vp::DebugPortRegisters &R = Board().Cpu.TransferRegisters;
    R.Eax = (uint32_t)Reg(UC_X86_REG_RAX);
    R.Ebx = (uint32_t)Reg(UC_X86_REG_RBX);
    R.Ecx = (uint32_t)Reg(UC_X86_REG_RCX);
    R.Edx = (uint32_t)Reg(UC_X86_REG_RDX);
  }
  Board().Cpu.IoWrite((uint16_t)Port, Size, Value);
  CheckFatalStopDisplay();
}

bool Machine::OnCpuid() {
  SideEffect();
  uint32_t A = (uint32_t)Reg(UC_X86_REG_RAX), B = (uint32_t)Reg(UC_X86_REG_RBX), C = (uint32_t)Reg(UC_X86_REG_RCX),
           D = (uint32_t)Reg(UC_X86_REG_RDX);
  uint64_t Rsi = Reg(UC_X86_REG_RSI);
  uint16_t Si = (uint16_t)Rsi;
  Board().Cpu.Cpuid(A, B, C, D, Si);
  SetReg(UC_X86_REG_RAX, A);
  SetReg(UC_X86_REG_RBX, B);
  SetReg(UC_X86_REG_RCX, C);
  SetReg(UC_X86_REG_RDX, D);
  // Only SI is exchanged with the model; the upper 48 bits of RSI survive. 0x12345678 with an Si
  // of 0 becomes 0x12340000.
  SetReg(UC_X86_REG_RSI, (Rsi & ~0xFFFFull) | Si);
  return true;
}

}  // namespace boardsim
