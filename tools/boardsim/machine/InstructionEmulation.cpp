// Instruction emulation: port I/O, CPUID, MSR access, the time-stamp counter, PAUSE and the
// moves to and from CR4 and the debug registers, all served by the platform's processor model;
// the other instructions with an effect on the processor end the run before they run.
#include <unicorn/unicorn.h>

#include <cstdio>
#include <string>

#include "DebugAgent.h"
#include "MachineInternal.h"
#include "PeImage.h"
#include "Platform.h"

namespace boardsim {

using vp::Board;
using namespace machine;

namespace {

bool IsLegacyPrefix(uint8_t B) {
  switch (B) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:  // segments
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      return true;
  }
  return false;
}

// Instructions that would change what the board does not model (descriptor tables, segments,
// privilege levels, caches, control registers other than CR4, performance counters), or that
// would reach Unicorn's own processor state in ways it does not survive: none of them runs.
const char *Refused0F(uint8_t Op) {
  switch (Op) {
    case 0x02: return "LAR";
    case 0x03: return "LSL";
    case 0x05: return "SYSCALL";
    case 0x06: return "CLTS";
    case 0x07: return "SYSRET";
    case 0x08: return "INVD";
    case 0x09: return "WBINVD";
    case 0x24: case 0x26: return "MOV to or from a test register";
    case 0x33: return "RDPMC";
    case 0x34: return "SYSENTER";
    case 0x35: return "SYSEXIT";
    case 0x37: return "GETSEC";
    case 0x78: return "VMREAD";
    case 0x79: return "VMWRITE";
    case 0xA1: return "POP FS";
    case 0xA9: return "POP GS";
    case 0xAA: return "RSM";
    case 0xB2: return "LSS";
    case 0xB4: return "LFS";
    case 0xB5: return "LGS";
  }
  return nullptr;
}

const char *const kGroup0F00[8] = {"SLDT", "STR", "LLDT", "LTR", "VERR", "VERW", "0F 00 /6", "0F 00 /7"};
const char *const kGroup0F01[8] = {"SGDT", "SIDT", "LGDT", "LIDT", "SMSW", "0F 01 /5", "LMSW", "INVLPG"};

const char *Group0F01Register(uint8_t ModRm) {
  switch (ModRm) {
    case 0xC1: return "VMCALL";
    case 0xC8: return "MONITOR";
    case 0xC9: return "MWAIT";
    case 0xCA: return "CLAC";
    case 0xCB: return "STAC";
    case 0xD0: return "XGETBV";
    case 0xD1: return "XSETBV";
    case 0xF8: return "SWAPGS";
    case 0xF9: return "RDTSCP";
  }
  return nullptr;
}

std::string HexByte(uint8_t B) {
  char T[8];
  std::snprintf(T, sizeof T, "%02X", B);
  return T;
}

}  // namespace

// Every instruction of the image is looked at before Unicorn runs it (its prefixes read as the
// processor reads them, at most the Available bytes that lie in the image). Served here: MSR
// access, the time-stamp counter, PAUSE, moves to and from CR4, DR2, DR3 and DR7 (and DR5, DR7's
// alias while CR4.DE is clear), with the board's values, not Unicorn's. Ports and CPUID reach the
// board through Unicorn's hooks. Any other instruction with an effect on the processor ends the
// run as a fault before it runs. Returns whether the run goes on.
bool Machine::EmulateSpecial(uint64_t Address, uint64_t Available) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Address);
  size_t Avail = Available < 15 ? (size_t)Available : 15, N = 0;
  unsigned Rex = 0;
  bool Lock = false, Rep = false, OperandSize = false;
  // A REX prefix counts only right before the opcode.
  for (; N < Avail; N++) {
    if (IsLegacyPrefix(P[N])) {
      Lock |= P[N] == 0xF0;
      Rep |= P[N] == 0xF3;
      OperandSize |= P[N] == 0x66;
      Rex = 0;
    } else if ((P[N] & 0xF0) == 0x40) {
      Rex = P[N];
    } else {
      break;
    }
  }
  // Past the image's end the fetch faults in the emulator.
  if (N >= Avail) return true;
  auto Refuse = [&](const std::string &What) {
    Abort(StopKind::Fault, "instruction not served by the board: " + What, Address);
    return false;
  };
  auto Byte = [&](size_t I) -> int { return N + I < Avail ? P[N + I] : -1; };
  vp::ProcessorModel &Cpu = Board().Cpu;
  uint8_t Op = P[N];
  switch (Op) {
    case 0x90:
      if (Rep && !(Rex & 1)) {
        Cpu.Pause();
        SideEffect();
        return true;
      }
      return true;
    case 0xF4:
      return Refuse("HLT");
    case 0xCC:
      return Refuse("INT3");
    case 0xCD:
      return Refuse(Byte(1) < 0 ? "INT" : "INT 0x" + HexByte((uint8_t)Byte(1)));
    case 0xF1:
      return Refuse("INT1");
    case 0xCF:
      return Refuse("IRET");
    case 0xCA:
    case 0xCB:
      return Refuse("far RET");
    case 0x8E:
      return Refuse("MOV to a segment register");
    case 0xFF: {
      int ModRm = Byte(1);
      if (ModRm >= 0 && (ModRm >> 6) != 3 && (((ModRm >> 3) & 7) == 3 || ((ModRm >> 3) & 7) == 5))
        return Refuse(((ModRm >> 3) & 7) == 3 ? "far CALL" : "far JMP");
      return true;
    }
    case 0x0F:
      break;
    default:
      return true;
  }
  int Op2 = Byte(1);
  if (Op2 < 0) return true;
  if (const char *Name = Refused0F((uint8_t)Op2)) return Refuse(Name);
  int ModRm = Byte(2);
  unsigned Length = (unsigned)N + 2;
  auto Low32 = [&](int Id) { return Reg(Id) & 0xFFFFFFFFull; };
  switch (Op2) {
    case 0x00:
      return Refuse(ModRm < 0 ? "0F 00" : kGroup0F00[(ModRm >> 3) & 7]);
    case 0x01:
      if (ModRm < 0) return Refuse("0F 01");
      if ((ModRm >> 6) == 3) {
        const char *Name = Group0F01Register((uint8_t)ModRm);
        return Refuse(Name ? Name : "0F 01 " + HexByte((uint8_t)ModRm));
      }
      return Refuse(kGroup0F01[(ModRm >> 3) & 7]);
    case 0xC7:
      // CMPXCHG8B/16B (/1) run; the others read random numbers or save and restore
      // supervisor or virtual-machine state.
      if (ModRm >= 0 && ((ModRm >> 3) & 7) >= 2) return Refuse("0F C7 /" + std::to_string((ModRm >> 3) & 7));
      return true;
    case 0xAE:
      if (Rep && ModRm >= 0 && (ModRm >> 6) == 3 && ((ModRm >> 3) & 7) < 4)
        return Refuse("a write or read of a segment base");
      return true;
    case 0x38:
      if (OperandSize && ModRm >= 0x80 && ModRm <= 0x82) return Refuse("INVEPT, INVVPID or INVPCID");
      return true;
    case 0x30:
      Cpu.WriteMsr((uint32_t)Low32(UC_X86_REG_RCX), (Low32(UC_X86_REG_RDX) << 32) | Low32(UC_X86_REG_RAX));
      break;
    case 0x31:
    case 0x32: {
      uint64_t V = Op2 == 0x31 ? Cpu.ReadTimeStamp() : Cpu.ReadMsr((uint32_t)Low32(UC_X86_REG_RCX));
      SetReg(UC_X86_REG_RAX, V & 0xFFFFFFFFull);
      SetReg(UC_X86_REG_RDX, V >> 32);
      break;
    }
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: {
      // The ModRM's mode is ignored: these always move between registers.
      if (ModRm < 0) return true;
      unsigned Special = ((ModRm >> 3) & 7) | ((Rex & 4) ? 8 : 0);
      int Gpr = kGpr[(ModRm & 7) | ((Rex & 1) ? 8 : 0)];
      bool Control = Op2 == 0x20 || Op2 == 0x22, Read = Op2 == 0x20 || Op2 == 0x21;
      std::string Name = Control ? "CR" + std::to_string(Lock ? 8 : Special) : "DR" + std::to_string(Special);
      uint64_t *Target = nullptr;
      if (Control && Special == 4 && !Lock) Target = &Cpu.Cr4;
      if (!Control && Special == 2) Target = &Cpu.Dr2;
      if (!Control && Special == 3) Target = &Cpu.Dr3;
      if (!Control && (Special == 4 || Special == 5) && (Cpu.Cr4 & 8))
        return Refuse("MOV " + std::string(Read ? "from " : "to ") + Name + " while CR4.DE is set (invalid opcode)");
      if (!Control && (Special == 7 || Special == 5)) Target = &Cpu.Dr7;
      if (!Target)
        return Refuse("MOV " + std::string(Read ? "from " : "to ") + Name +
                      " (the board has CR4, DR2, DR3 and DR7)");
      if (Read)
        SetReg(Gpr, *Target);
      else
        *Target = Reg(Gpr);
      Length = (unsigned)N + 3;
      break;
    }
    default:
      return true;
  }
  SideEffect();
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
    vp::DebugPortRegisters &R = Board().Cpu.TransferRegisters;
    R.Eax = (uint32_t)Reg(UC_X86_REG_RAX);
    R.Ebx = (uint32_t)Reg(UC_X86_REG_RBX);
    R.Ecx = (uint32_t)Reg(UC_X86_REG_RCX);
    R.Edx = (uint32_t)Reg(UC_X86_REG_RDX);
  }
  size_t Stops = FatalStops().size();
  Board().Cpu.IoWrite((uint16_t)Port, Size, Value);
  if (FatalStops().size() > Stops) {
    FatalStopCallers_.resize(FatalStops().size(), 0);
    FatalStopCallers_.back() = FatalStopCall_;
  }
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
  SetReg(UC_X86_REG_RSI, (Rsi & ~0xFFFFull) | Si);
  return true;
}

}  // namespace boardsim
