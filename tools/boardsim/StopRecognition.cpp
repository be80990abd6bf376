// How a run stops short of returning: an abort with its reason and the instruction's bytes, a
// loop without any effect, a fatal stop whose display has been shown, a memory fault or a
// processor exception.
#include <unicorn/unicorn.h>

#include <cstdio>

#include "Coverage.h"
#include "MachineInternal.h"
#include "Names.h"
#include "PeImage.h"
#include "Platform.h"

namespace boardsim {

using vp::Board;

void Machine::Abort(StopKind Kind, const std::string &Reason, uint64_t Address) {
  if (Pending_ == Pending::Abort) return;
  AbortOutcome_ = {};
  AbortOutcome_.Kind = Kind;
  AbortOutcome_.Reason = Reason;
  AbortOutcome_.Address = Address;
  AbortOutcome_.Instruction = BytesAt(Address);
  Pending_ = Pending::Abort;
  uc_emu_stop(Uc_);
}

void Machine::OnBlock(uint64_t Address, uint32_t Size) {
  if (Coverage_ && Image_->Contains(Address)) Coverage_->Block((uint32_t)(Address - Image_->LoadedBase), Size);
  if (Address == LastBlock_ && SideEffects_ == LastBlockEffects_) {
    if (++BlockRepeats_ > kSpinLimit) {
      Abort(StopKind::Halted, "endless loop without any effect", Address);
    }
    return;
  }
  LastBlock_ = Address;
  LastBlockEffects_ = SideEffects_;
  BlockRepeats_ = 0;
}

const std::vector<vp::FatalStopRecord> &Machine::FatalStops() const { return Board().Cpu.FatalStops.Stops(); }

// A silent fatal stop scrolls its display for ever: once the observer has seen its values, the
// run ends with the stop.
void Machine::CheckFatalStopDisplay() {
  vp::FatalStopObserver &Observer = Board().Cpu.FatalStops;
  if (!Observer.TakeDisplayShown()) return;
  char T[96];
  std::snprintf(T, sizeof T, "fatal stop 0x%X with a silent probe: the display scrolls for ever",
                Observer.Stops().back().Code);
  Abort(StopKind::FatalStop, T, Reg(UC_X86_REG_RIP));
}

bool Machine::OnInvalidMemory(int Type, uint64_t Address, int Size) {
  const char *What = "memory access outside the board's memory";
  switch (Type) {
    case UC_MEM_READ_UNMAPPED:
      What = "read of unmapped memory";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      What = "write to unmapped memory";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      What = "instruction fetch from unmapped memory";
      break;
    case UC_MEM_WRITE_PROT:
      What = "write to read-only memory";
      break;
    case UC_MEM_READ_PROT:
      What = "read of unreadable memory";
      break;
    case UC_MEM_FETCH_PROT:
      What = "instruction fetch from non-executable memory";
      break;
  }
  uint64_t Rip = Type == UC_MEM_FETCH_UNMAPPED || Type == UC_MEM_FETCH_PROT ? Address : Reg(UC_X86_REG_RIP);
  Abort(StopKind::Fault, std::string(What) + " at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)", Rip);
  AbortOutcome_.DataAddress = Address;
  AbortOutcome_.HasDataAddress = true;
  return false;
}

void Machine::OnInterrupt(uint32_t Number) {
  Abort(StopKind::Fault, "processor exception " + std::to_string(Number), Reg(UC_X86_REG_RIP));
}

}  // namespace boardsim
