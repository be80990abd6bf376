// How a run stops short of returning: an abort with its reason and the instruction's bytes, a
// loop without any effect, a fatal stop whose display has been shown, a memory fault or a
// processor exception.
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>

#include "Arena.h"
#include "Coverage.h"
#include "MachineInternal.h"
#include "Names.h"
#include "PeImage.h"
#include "Platform.h"

namespace boardsim {

using vp::Board;

void Machine::Abort(StopKind Kind, const std::string &Reason, uint64_t Address) {
  if (Pending_ == Pending::Abort) return;
  CutBlock(Address);
  AbortOutcome_ = {};
  AbortOutcome_.Kind = Kind;
  AbortOutcome_.Reason = Reason;
  AbortOutcome_.Address = Address;
  AbortOutcome_.Instruction = BytesAt(Address);
  Pending_ = Pending::Abort;
  StopEmulation();
}

namespace {

// What a pass of a loop may change of the processor: the general, flag, vector and x87
// registers, MXCSR and the segment bases (the instruction pointer is the block's address).
const int kLoopRegisters[] = {
    UC_X86_REG_RAX,   UC_X86_REG_RCX,   UC_X86_REG_RDX,   UC_X86_REG_RBX,   UC_X86_REG_RSP,   UC_X86_REG_RBP,
    UC_X86_REG_RSI,   UC_X86_REG_RDI,   UC_X86_REG_R8,    UC_X86_REG_R9,    UC_X86_REG_R10,   UC_X86_REG_R11,
    UC_X86_REG_R12,   UC_X86_REG_R13,   UC_X86_REG_R14,   UC_X86_REG_R15,   UC_X86_REG_EFLAGS, UC_X86_REG_XMM0,
    UC_X86_REG_XMM1,  UC_X86_REG_XMM2,  UC_X86_REG_XMM3,  UC_X86_REG_XMM4,  UC_X86_REG_XMM5,  UC_X86_REG_XMM6,
    UC_X86_REG_XMM7,  UC_X86_REG_XMM8,  UC_X86_REG_XMM9,  UC_X86_REG_XMM10, UC_X86_REG_XMM11, UC_X86_REG_XMM12,
    UC_X86_REG_XMM13, UC_X86_REG_XMM14, UC_X86_REG_XMM15, UC_X86_REG_ST0,   UC_X86_REG_ST1,   UC_X86_REG_ST2,
    UC_X86_REG_ST3,   UC_X86_REG_ST4,   UC_X86_REG_ST5,   UC_X86_REG_ST6,   UC_X86_REG_ST7,   UC_X86_REG_FPSW,
    UC_X86_REG_MXCSR, UC_X86_REG_FS_BASE, UC_X86_REG_GS_BASE};
constexpr size_t kLoopRegisterCount = sizeof kLoopRegisters / sizeof kLoopRegisters[0];
constexpr size_t kRegisterSlot = 16;  // the widest of them

std::vector<uint8_t> LoopState(uc_engine *Uc) {
  std::vector<uint8_t> State(kLoopRegisterCount * kRegisterSlot, 0);
  void *Values[kLoopRegisterCount];
  int Ids[kLoopRegisterCount];
  for (size_t i = 0; i < kLoopRegisterCount; i++) {
    Values[i] = State.data() + i * kRegisterSlot;
    Ids[i] = kLoopRegisters[i];
  }
  uc_reg_read_batch(Uc, Ids, Values, (int)kLoopRegisterCount);
  return State;
}

void LoopWriteHook(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t Value, void *User) {
  static_cast<Machine *>(User)->OnLoopWrite(Address, Size, Value);
}

}  // namespace

// A block that runs again at once with no effect since (no platform call, device access or
// served instruction) is a loop. Past kSpinLimit repeats, one of its passes is watched: when it
// leaves every register and every byte of memory as it found them, the next pass starts where
// this one did, and so on for ever: the run ends as halted. Any other loop runs on (to its end,
// or to the budget); it is watched again at twice as many repeats, so that a long loop pays for
// a few register reads, not one on each pass.
void Machine::OnBlock(uint64_t Address, uint32_t Size) {
  if (Learning_) LearnBlock();
  uint64_t At = Address - MappedBase_;
  bool InImage = At < BlockAt_.size();
  uint32_t Known = InImage ? BlockAt_[At] : 0;
  BlockShape Shape = Known ? Shapes_[Known - 1] : BlockShape{};
  if (Shape.Size != Size) Known = 0;
  if (Sparse_) {
    CurrentBlock_ = 0;
    if (Piece_.Seen) FlushPiece();
    if (InImage && (!Known || SparseOff_ || Debugger_ || Instructions_ + Shape.Count > Budget_ ||
                    (Check_ && Check_->ImageUnloaded()))) {
      // Nothing of the block has run: it runs again with the hook on every instruction.
      ResumeAt_ = Address;
      Pending_ = Pending::EveryInstruction;
      StopEmulation();
      return;
    }
  } else if (InImage && !Known && SparseAllowed_ && !WritableCode_ && Blocks_.size() < kBlockLimit) {
    Learning_ = true;
    Learned_.Start = Address;
    Learned_.Size = Size;
    Learned_.Starts.clear();
  }
  // Under sparse hooks the block's instructions count as it begins (unless the loop watch ends
  // the run before it does).
  auto Count = [&] {
    if (!Sparse_ || !Known || Pending_ == Pending::Abort) return;
    Instructions_ += Shape.Count;
    CurrentBlock_ = Known;
  };
  if (Coverage_ && Image_->Contains(Address)) Coverage_->Block((uint32_t)(Address - Image_->LoadedBase), Size);
  if (Address == LastBlock_ && SideEffects_ == LastBlockEffects_) {
    if (++BlockRepeats_ >= NextLoopWatch_) WatchLoop(Address, Size);
    Count();
    return;
  }
  if (Watching_ || NextLoopWatch_ != kSpinLimit) EndLoopWatch();
  LastBlock_ = Address;
  LastBlockEffects_ = SideEffects_;
  BlockRepeats_ = 0;
  Count();
}

void Machine::WatchLoop(uint64_t Address, uint32_t Size) {
  if (!Watching_) {
    LoopSnapshot_ = LoopState(Uc_);
    LoopWroteMemory_ = false;
    Watching_ = true;
    NextLoopWatch_ = BlockRepeats_ + 1;
    if (!Check_) {
      // Without the checker's hook the pass's stores are not seen: a hook of its own for them,
      // and the block translated again so that its stores call it.
      uc_hook H;
      uc_hook_add(Uc_, &H, UC_HOOK_MEM_WRITE, (void *)LoopWriteHook, this, 1, 0);
      LoopWriteHook_ = H;
      LoopBlock_ = Address;
      LoopBlockSize_ = Size ? Size : 1;
      uc_ctl_remove_cache(Uc_, Address, Address + LoopBlockSize_);
    }
    return;
  }
  bool Unchanged = !LoopWroteMemory_ && LoopState(Uc_) == LoopSnapshot_;
  uint64_t Repeats = BlockRepeats_;
  EndLoopWatch();
  if (Unchanged) {
    Abort(StopKind::Halted, "endless loop without any effect", Address);
    return;
  }
  NextLoopWatch_ = Repeats * 2;
}

void Machine::EndLoopWatch() {
  Watching_ = false;
  NextLoopWatch_ = kSpinLimit;
  if (LoopWriteHook_) {
    uc_hook_del(Uc_, LoopWriteHook_);
    LoopWriteHook_ = 0;
    uc_ctl_remove_cache(Uc_, LoopBlock_, LoopBlock_ + LoopBlockSize_);
  }
}

// A store of the watched pass: it changes memory unless the bytes there already hold its value.
// Only the arena and the image are the host's at the same addresses; a store elsewhere counts as
// a change, as does one wider than the value Unicorn gives with it.
void Machine::OnLoopWrite(uint64_t Address, int Size, int64_t Value) {
  if (LoopWroteMemory_) return;
  uint64_t Width = (uint64_t)Size;
  bool Host = vp::Arena::Get().Contains(Address, Width) || (Image_ && Address >= Image_->LoadedBase &&
                                                            Address + Width <= Image_->LoadedBase + MappedSize_);
  LoopWroteMemory_ = !Host || Width > 8 || std::memcmp(reinterpret_cast<const void *>(Address), &Value, Width) != 0;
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
