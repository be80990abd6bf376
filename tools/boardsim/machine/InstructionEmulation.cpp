// Instruction emulation: port I/O, CPUID, MSR access, the time-stamp counter, PAUSE and the
// moves to and from CR4 and the debug registers, all served by the platform's processor model;
// the other instructions with an effect on the processor end the run before they run.
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Arena.h"
#include "DebugAgent.h"
#include "Hex.h"
#include "MachineInternal.h"
#include "PeImage.h"
#include "Platform.h"

namespace boardsim {

using vp::Board;
using vp::Hex;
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

// Whether an instruction may carry a LOCK prefix: only these read, change and write a memory
// operand (ADD, OR, ADC, SBB, AND, SUB, XOR, XCHG, NOT, NEG, INC, DEC, BTS, BTR, BTC,
// CMPXCHG, XADD, CMPXCHG8B/16B); with a register operand, or on any other instruction, LOCK is
// an invalid opcode. Op is the opcode byte, of the 0F map when TwoByte; ModRm -1 when unknown.
bool Lockable(bool TwoByte, uint8_t Op, int ModRm) {
  if (ModRm < 0 || (ModRm >> 6) == 3) return false;
  unsigned Reg = ((unsigned)ModRm >> 3) & 7;
  if (!TwoByte) {
    if (Op < 0x40 && (Op & 7) < 2) return (Op & 0x38) != 0x38;  // the arithmetic rows but CMP, r/m as destination
    switch (Op) {
      case 0x80: case 0x81: case 0x83:
        return Reg != 7;  // not CMP
      case 0x86: case 0x87:
        return true;
      case 0xF6: case 0xF7:
        return Reg == 2 || Reg == 3;
      case 0xFE: case 0xFF:
        return Reg < 2;
    }
    return false;
  }
  switch (Op) {
    case 0xAB: case 0xB3: case 0xBB: case 0xB0: case 0xB1: case 0xC0: case 0xC1:
      return true;
    case 0xBA:
      return Reg >= 5;
    case 0xC7:
      return Reg == 1;
  }
  return false;
}

}  // namespace

bool machine::AccessesKeepRip(const uint8_t *P, size_t Avail) {
  if (Avail > 15) Avail = 15;
  size_t N = 0;
  for (; N < Avail && IsLegacyPrefix(P[N]); N++)
    if (P[N] == 0xF0) return false;  // a locked access
  if (N < Avail && (P[N] & 0xF0) == 0x40) N++;
  if (N >= Avail) return false;
  uint8_t Op = P[N++];
  bool HasModRm = N < Avail;
  bool Memory = HasModRm && (P[N] >> 6) != 3;
  unsigned Reg = HasModRm ? (P[N] >> 3) & 7 : 0;
  if (Op == 0x0F) {
    if (N >= Avail) return false;
    uint8_t Op2 = P[N++];
    if ((Op2 & 0xF0) == 0x80 || (Op2 >= 0xC8 && Op2 <= 0xCF)) return true;  // Jcc, BSWAP
    if (N >= Avail) return false;
    Memory = (P[N] >> 6) != 3;
    if (Op2 == 0x38 || Op2 == 0x3A) return false;  // three-byte opcodes
    bool General = (Op2 & 0xF0) == 0x40 || (Op2 & 0xF0) == 0x90;  // CMOVcc, SETcc
    switch (Op2) {
      case 0x18: case 0x1F:                          // prefetch hints, NOP r/m: no access
      case 0xA3: case 0xAB: case 0xB3: case 0xBB: case 0xBA:  // BT, BTS, BTR, BTC
      case 0xA4: case 0xA5: case 0xAC: case 0xAD:    // SHLD, SHRD
      case 0xAF: case 0xB0: case 0xB1:               // IMUL, CMPXCHG
      case 0xB6: case 0xB7: case 0xBE: case 0xBF:    // MOVZX, MOVSX
      case 0xBC: case 0xBD: case 0xC0: case 0xC1:    // BSF, BSR, XADD
        General = true;
    }
    return General || !Memory;
  }
  if (Op < 0x40) return (Op & 7) < 6;  // arithmetic on r/m or with an immediate
  switch (Op) {
    case 0x63: case 0x69: case 0x6B: case 0x80: case 0x81: case 0x83: case 0x84: case 0x85:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8D: case 0x8F: case 0xC0: case 0xC1:
    case 0xC6: case 0xC7: case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xF6: case 0xF7:
    case 0xFE:
      return true;
    case 0x86: case 0x87:  // XCHG with memory is an atomic access
      return !Memory;
    case 0xFF:  // all but the far call and jump
      return Reg != 3 && Reg != 5;
  }
  if (Op >= 0x50 && Op <= 0x5F) return true;  // PUSH, POP
  if (Op >= 0x70 && Op <= 0x7F) return true;  // Jcc
  if (Op >= 0x90 && Op <= 0x99) return true;  // XCHG with a register, CBW, CWD
  if (Op >= 0x9C && Op <= 0xAF) return true;  // PUSHF, POPF, SAHF, LAHF, moves to and from an offset, strings
  if (Op >= 0xB0 && Op <= 0xBF) return true;  // MOV of an immediate
  switch (Op) {
    case 0x68: case 0x6A: case 0xC2: case 0xC3: case 0xC8: case 0xC9: case 0xD7: case 0xE0: case 0xE1:
    case 0xE2: case 0xE3: case 0xE8: case 0xE9: case 0xEB: case 0xF5: case 0xF8: case 0xF9: case 0xFC:
    case 0xFD:
      return true;
  }
  return false;
}

namespace machine {

// Instructions that are invalid opcodes and that the emulator must not be given, since some of
// them abort it while it translates them: far CALL and JMP (FF /3, FF /5) with a register
// operand, and LOCK on an instruction that cannot take it (MOV to or from CR0 with LOCK reaches
// CR8, and is served or refused as such).
bool InvalidOpcode(const uint8_t *P, size_t Avail, std::string *What) {
  size_t N = 0;
  bool Lock = false;
  Avail = Avail < 15 ? Avail : 15;
  for (; N < Avail && (IsLegacyPrefix(P[N]) || (P[N] & 0xF0) == 0x40); N++) Lock |= P[N] == 0xF0;
  if (N + 1 >= Avail) return false;
  uint8_t Op = P[N];
  int ModRm = P[N + 1];
  if (Op == 0xFF && (ModRm >> 6) == 3 && (((ModRm >> 3) & 7) == 3 || ((ModRm >> 3) & 7) == 5)) {
    if (What) *What = "FF /" + std::to_string((ModRm >> 3) & 7) + " with a register operand";
    return true;
  }
  if (!Lock || (Op == 0x0F && (ModRm == 0x20 || ModRm == 0x22))) return false;
  bool Two = Op == 0x0F;
  uint8_t Code = Two ? (uint8_t)ModRm : Op;
  int CodeModRm = Two ? (N + 2 < Avail ? P[N + 2] : -1) : ModRm;
  if (Two && CodeModRm < 0) return false;
  if (Lockable(Two, Code, CodeModRm)) return false;
  if (What)
    *What = "LOCK on " + std::string(Two ? "0F " : "") + HexByte(Code) +
            (CodeModRm >= 0 && (CodeModRm >> 6) == 3 ? " with a register operand" : "");
  return true;
}

}  // namespace machine

namespace {



}  // namespace

// The address of the memory operand whose ModRM byte is P[At] (an instruction without an
// immediate: a RIP-relative operand counts from the end of its displacement); false when its
// bytes run past Avail. The segment base of an FS or GS override is added.
bool Machine::OperandAddress(const uint8_t *P, size_t At, size_t Avail, uint64_t Address, unsigned Rex,
                             bool AddressSize, uint8_t Segment, uint64_t &Out) {
  if (At >= Avail) return false;
  unsigned ModRm = P[At], Mod = ModRm >> 6, Rm = ModRm & 7;
  size_t I = At + 1;
  uint64_t Ea = 0;
  bool NoBase = false;
  if (Rm == 4) {
    if (I >= Avail) return false;
    unsigned Sib = P[I++], Index = ((Sib >> 3) & 7) | ((Rex & 2) << 2), Base = (Sib & 7) | ((Rex & 1) << 3);
    if (Index != 4) Ea += Reg(kGpr[Index]) << (Sib >> 6);
    NoBase = (Sib & 7) == 5 && Mod == 0;
    if (!NoBase) Ea += Reg(kGpr[Base]);
  } else if (Rm == 5 && Mod == 0) {
    NoBase = true;
  } else {
    Ea += Reg(kGpr[Rm | ((Rex & 1) << 3)]);
  }
  size_t DispBytes = Mod == 1 ? 1 : (Mod == 2 || NoBase) ? 4 : 0;
  if (I + DispBytes > Avail) return false;
  int64_t Disp = 0;
  if (DispBytes == 1) Disp = (int8_t)P[I];
  if (DispBytes == 4) {
    int32_t D;
    std::memcpy(&D, P + I, 4);
    Disp = D;
  }
  I += DispBytes;
  if (Rm == 5 && Mod == 0) Ea = Address + I;  // RIP-relative: from the instruction's end
  Ea += (uint64_t)Disp;
  if (AddressSize) Ea &= 0xFFFFFFFFull;
  if (Segment) Ea += Reg(Segment == 0x64 ? UC_X86_REG_FS_BASE : UC_X86_REG_GS_BASE);
  Out = Ea;
  return true;
}

// The execution breakpoints of DR2 and DR3 that DR7 arms (enabled, R/W 00): the instruction at
// such an address raises a debug exception before it runs.
void Machine::ArmBreakpoints() {
  const vp::ProcessorModel &Cpu = Board().Cpu;
  const uint64_t Addresses[2] = {Cpu.Dr2, Cpu.Dr3};
  for (unsigned i = 0; i < 2; i++) {
    unsigned N = i + 2;
    bool Enabled = (Cpu.Dr7 >> (2 * N)) & 3, Execution = ((Cpu.Dr7 >> (16 + 4 * N)) & 3) == 0;
    Breakpoints_[i] = Enabled && Execution ? Addresses[i] : ~0ull;
  }
  if (Breakpoints_[0] != ~0ull || Breakpoints_[1] != ~0ull) SparseOff_ = true;
}

// Every instruction of the image is looked at before Unicorn runs it (its prefixes read as the
// processor reads them, at most the Available bytes that lie in the image). Served here: MSR
// access, the time-stamp counter, PAUSE, moves to and from CR4, DR2, DR3 and DR7 (and DR5, DR7's
// alias while CR4.DE is clear), with the board's values, not Unicorn's. Ports and CPUID reach the
// board through Unicorn's hooks. Any other instruction with an effect on the processor ends the
// run as a fault before it runs. Returns whether the run goes on.
bool Machine::EmulateSpecial(uint64_t Address, uint64_t Available, bool &Plain) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Address);
  size_t Avail = Available < 15 ? (size_t)Available : 15, N = 0;
  unsigned Rex = 0;
  bool Lock = false, Rep = false, OperandSize = false, AddressSize = false;
  uint8_t Segment = 0;
  // A REX prefix counts only right before the opcode.
  for (; N < Avail; N++) {
    if (IsLegacyPrefix(P[N])) {
      Lock |= P[N] == 0xF0;
      Rep |= P[N] == 0xF3;
      OperandSize |= P[N] == 0x66;
      AddressSize |= P[N] == 0x67;
      if (P[N] == 0x64 || P[N] == 0x65) Segment = P[N];
      Rex = 0;
    } else if ((P[N] & 0xF0) == 0x40) {
      Rex = P[N];
    } else {
      break;
    }
  }
  // Past the image's end the fetch faults in the emulator.
  if (N >= Avail) return Plain = true;
  auto Refuse = [&](const std::string &What) {
    Abort(StopKind::Fault, "instruction not served by the board: " + What, Address);
    return false;
  };
  auto Byte = [&](size_t I) -> int { return N + I < Avail ? P[N + I] : -1; };
  // A general-protection fault, as the processor would raise it.
  auto Protection = [&](const std::string &What) {
    Abort(StopKind::Fault, "general protection fault: " + What, Address);
    return false;
  };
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
      // Far CALL and JMP take their target from memory; in register form they are invalid.
      int ModRm = Byte(1);
      unsigned Reg = ModRm < 0 ? 0 : ((unsigned)ModRm >> 3) & 7;
      if (ModRm < 0 || (Reg != 3 && Reg != 5)) return Plain = true;
      if ((ModRm >> 6) == 3) return Plain = true;  // invalid: the emulator never meets it (InvalidOpcode)
      return Refuse(Reg == 3 ? "far CALL" : "far JMP");
    }
    case 0x0F:
      break;
    default:
      return Plain = true;
  }
  int Op2 = Byte(1);
  if (Op2 < 0) return Plain = true;
  if (const char *Name = Refused0F((uint8_t)Op2)) return Refuse(Name);
  int ModRm = Byte(2);
  unsigned Length = (unsigned)N + 2;
  auto Low32 = [&](int Id) { return Reg(Id) & 0xFFFFFFFFull; };
  bool Memory = ModRm >= 0 && (ModRm >> 6) != 3;
  unsigned Reg3 = ModRm < 0 ? 0 : ((unsigned)ModRm >> 3) & 7;
  // The memory operand's address, worked out only for the instructions that check it.
  uint64_t Operand = 0;
  auto HasOperand = [&] {
    return Memory && OperandAddress(P, N + 2, Avail, Address, Rex, AddressSize, Segment, Operand);
  };
  // Operands that must lie on a 16-byte boundary: the aligned vector moves, FXSAVE and FXRSTOR.
  auto Aligned = [&](const char *Name) {
    if (HasOperand() && (Operand & 15))
      return Protection(std::string(Name) + " of a misaligned operand at " + Hex(Operand));
    return true;
  };
  // MXCSR's bits 16 to 31 are reserved; a load that sets one faults.
  auto CheckMxcsr = [&](uint64_t At, const char *Name) {
    uint32_t Value = 0;
    if (!vp::Arena::Get().Contains(At, 4) && !(Image_->Contains(At) && Image_->Contains(At + 3))) return true;
    std::memcpy(&Value, reinterpret_cast<const void *>(At), 4);
    if (Value >> 16) return Protection(std::string(Name) + " of MXCSR " + Hex(Value) + " with reserved bits set");
    return true;
  };
  switch (Op2) {
    case 0x28:
    case 0x29:
      return Aligned(OperandSize ? "MOVAPD" : "MOVAPS");
    case 0x2B:
      return Aligned(OperandSize ? "MOVNTPD" : "MOVNTPS");
    case 0x6F:
    case 0x7F:
      return OperandSize ? Aligned("MOVDQA") : true;
    case 0xE7:
      return OperandSize ? Aligned("MOVNTDQ") : true;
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
      if (!Memory || Rep) return true;
      // Cache-line flushes and write-backs are cache instructions the board does not serve.
      if (Reg3 == 7) return Refuse(OperandSize ? "CLFLUSHOPT" : "CLFLUSH");
      if (Reg3 == 6 && OperandSize) return Refuse("CLWB");
      if (Reg3 == 0) return Aligned("FXSAVE");
      if (Reg3 == 1) return Aligned("FXRSTOR") && (!HasOperand() || CheckMxcsr(Operand + 24, "FXRSTOR"));
      if (Reg3 == 2 && HasOperand()) return CheckMxcsr(Operand, "LDMXCSR");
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
      uint64_t Value = Read ? 0 : Reg(Gpr);
      if (!Read && Target == &Cpu.Cr4 && (Value & ~vp::ProcessorModel::kCr4Defined))
        return Protection("MOV to CR4 of " + Hex(Value) + " with reserved bits set");
      if (!Read && Target == &Cpu.Dr7 && (Value >> 32))
        return Protection("MOV to " + Name + " of " + Hex(Value) + " with bits 63:32 set");
      if (Read)
        SetReg(Gpr, *Target);
      else
        *Target = Value;
      Length = (unsigned)N + 3;
      ArmBreakpoints();
      break;
    }
    default:
      return Plain = true;
  }
  SideEffect();
  CutBlock(Address);  // the emulator goes on at the next instruction, in a block of its own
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
