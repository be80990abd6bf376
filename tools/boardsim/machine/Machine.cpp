// The emulator's set-up and its run loop: the processor created for a loaded image, memory and
// hooks mapped, guest routines entered and run until they return or the run stops.
#include "Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "Arena.h"
#include "Coverage.h"
#include "MachineInternal.h"
#include "MemoryCheck.h"
#include "Names.h"
#include "PeImage.h"
#include "Platform.h"

namespace boardsim {

using vp::Board;
using namespace machine;

const char *StopKindName(StopKind Kind) {
  switch (Kind) {
    case StopKind::Returned:
      return "returned";
    case StopKind::FatalStop:
      return "fatal-stop";
    case StopKind::Halted:
      return "halted";
    case StopKind::Budget:
      return "budget";
    case StopKind::Fault:
      return "fault";
  }
  return "?";
}
namespace machine {

const int kGpr[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
                      UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                      UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

}  // namespace machine

namespace {

Machine *M(void *User) { return static_cast<Machine *>(User); }
void CodeHook(uc_engine *, uint64_t Address, uint32_t, void *User) { M(User)->OnCode(Address); }
void BlockHook(uc_engine *, uint64_t Address, uint32_t Size, void *User) { M(User)->OnBlock(Address, Size); }
uint32_t InHook(uc_engine *, uint32_t Port, int Size, void *User) { return M(User)->OnIn(Port, Size); }
void OutHook(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *User) { M(User)->OnOut(Port, Size, Value); }
int CpuidHook(uc_engine *, void *User) { return M(User)->OnCpuid() ? 1 : 0; }
bool InvalidHook(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User) {
  return M(User)->OnInvalidMemory(Type, Address, Size);
}
void InterruptHook(uc_engine *, uint32_t Number, void *User) { M(User)->OnInterrupt(Number); }
void CodeWriteHook(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t Value, void *User) {
  M(User)->OnCodeWrite(Address, Size, Value);
}
void MemoryHook(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void *User) {
  M(User)->OnMemory(Type == UC_MEM_WRITE, Address, Size, Value);
}

uint64_t MmioReadHook(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
  uint64_t Address = *static_cast<const uint64_t *>(User) + Offset;
  if (!Board().Cpu.FindMmioDevice(Address)) return ~0ull;
  return Board().Cpu.MmioRead(Address, (int)Size);
}
void MmioWriteHook(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
  uint64_t Address = *static_cast<const uint64_t *>(User) + Offset;
  if (Board().Cpu.FindMmioDevice(Address)) Board().Cpu.MmioWrite(Address, (int)Size, Value);
}

}  // namespace

Machine::Machine() = default;

void Machine::AbortOnHostFault(bool Abort) { machine::gAbortOnHostFault = Abort; }

Machine::~Machine() {
  if (Fresh_) uc_context_free(Fresh_);
  if (Uc_) uc_close(Uc_);
}

void *Machine::Export(void *HostRoutine, const char *Name, vp::Service Id) {
  // The platform exports every routine again at each reset: the same trap each time.
  if (auto It = TrapOf_.find(HostRoutine); It != TrapOf_.end())
    return reinterpret_cast<void *>(kTrapBase + (kFirstExport + It->second) * kTrapStride);
  if (kFirstExport + Traps_.size() >= kTrapCount) {
    std::fprintf(stderr, "boardsim: too many platform routines\n");
    std::abort();
  }
  TrapOf_.emplace(HostRoutine, Traps_.size());
  Traps_.push_back({HostRoutine, Name ? Name : "?", Id});
  return reinterpret_cast<void *>(kTrapBase + (kFirstExport + Traps_.size() - 1) * kTrapStride);
}

std::string Machine::TrapName(uint64_t Address) const {
  if (Address < kTrapBase || Address >= kTrapBase + kTrapSize) return "";
  uint64_t Index = (Address - kTrapBase) / kTrapStride;
  if (Index == 0) return "(return to the board)";
  if (Index == 1) return "(return to a platform routine)";
  if (Index - kFirstExport < Traps_.size()) return Traps_[Index - kFirstExport].Name;
  return "";
}

uint64_t Machine::Reg(int Id) {
  uint64_t V = 0;
  uc_reg_read(Uc_, Id, &V);
  return V;
}
void Machine::SetReg(int Id, uint64_t Value) { uc_reg_write(Uc_, Id, &Value); }

void Machine::Start(const PeImage &Image, uint64_t GuestStackTop, uint64_t InstructionBudget) {
  StackTop_ = GuestStackTop;
  CatchHostFaults();
  Budget_ = InstructionBudget;
  DroppedCodeBytes_ = 0;
  uint64_t ImageSize = (Image.SizeOfImage + 4095) & ~4095ull;
  if (Uc_ && (Image.LoadedBase != MappedBase_ || ImageSize != MappedSize_)) {
    uc_context_free(Fresh_);
    uc_close(Uc_);
    Fresh_ = nullptr;
    Uc_ = nullptr;
    Windows_.clear();
    MmioWindows_.clear();
    MemoryHook_ = 0;
  }
  Image_ = &Image;
  WritableCode_ = false;
  for (const ImageSection &S : Image.Sections) WritableCode_ |= S.Write && S.Execute;
  bool Opened = !Uc_;
  if (Opened) {
    Open(Image);
  } else {
    uc_context_restore(Uc_, Fresh_);
    // The image's bytes are back as the loader wrote them: code translated from what a run wrote
    // into them goes, that of the bytes platform routines wrote, or all of it when the guest may
    // write and run a section.
    if (WritableCode_) {
      WrittenFrom_ = MappedBase_;
      WrittenTo_ = MappedBase_ + MappedSize_;
    }
    if (WrittenFrom_ < WrittenTo_) {
      DropTranslations(WrittenFrom_, WrittenTo_);
      ScanCode(WrittenFrom_ - std::min<uint64_t>(WrittenFrom_ - MappedBase_, 14), WrittenTo_);
    }
    if (Sparse_ && SparseOff_) LeaveSparse();
    QuietRuns_ = NewBlocks_ ? 0 : QuietRuns_ + 1;
    ForgetRun();
  }
  MapDevices();
  ArmBreakpoints();
  if (!Opened && SparseAllowed_ && !Sparse_ && QuietRuns_ >= SparseWait_) EnterSparse();
  // The memory hook costs every load and store a call, so it is there only with a checker;
  // code translated without it is dropped when it comes or goes. A processor just opened has
  // translated nothing, and is not flushed: a flush touches the whole translation buffer (about
  // 1 GiB of host memory) in this version of Unicorn.
  if ((Check_ != nullptr) != (MemoryHook_ != 0)) {
    if (Check_) {
      uc_hook H;
      uc_hook_add(Uc_, &H, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)MemoryHook, this, 1, 0);
      MemoryHook_ = H;
    } else {
      uc_hook_del(Uc_, MemoryHook_);
      MemoryHook_ = 0;
    }
    if (!Opened) uc_ctl_flush_tlb(Uc_);  // in this version of Unicorn, this drops the translated blocks
  }
}

// Unicorn reports an access that crosses a page boundary as the aligned pieces on either side
// (a load of 8 bytes at 0x...FFD arrives as 8 bytes at 0x...FF8, then 8 at the next page), so of
// such a piece only the byte next to the boundary is surely the guest's. An aligned access that
// ends at a page boundary is such a first piece only if the second follows from the same
// instruction; until then it waits (when it does not lie in one region: one that does is checked
// at once). A first and second piece are narrowed to their bytes at the boundary unless a piece
// lies in one region; any other access, a page-aligned one among them, is checked whole, at its
// own address and width.
bool Machine::InOneRegion(uint64_t Address, uint64_t Width) const {
  const std::vector<MemoryCheck::Region> &R = Check_->Regions();
  auto It = std::upper_bound(R.begin(), R.end(), Address,
                             [](uint64_t A, const MemoryCheck::Region &E) { return A < E.Start; });
  return It != R.begin() && Address >= std::prev(It)->Start && Address + Width <= std::prev(It)->End;
}

void Machine::FlushPiece() {
  if (Piece_.Waiting) Check_->OnAccess(Piece_.Address, Piece_.Width, Piece_.Write, Piece_.Instruction);
  Piece_ = {};
}

uint64_t Machine::AccessInstruction() { return Sparse_ ? Reg(UC_X86_REG_RIP) : Instruction_; }

void Machine::OnMemory(bool Write, uint64_t Address, int Size, int64_t Value) {
  if (Watching_ && Write) OnLoopWrite(Address, Size, Value);
  uint64_t Width = (uint64_t)Size;
  bool Aligned = Width > 1 && (Address & (Width - 1)) == 0;
  bool AtPageEnd = Aligned && ((Address + Width) & 4095) == 0, AtPageStart = Aligned && (Address & 4095) == 0;
  auto Instruction = [this] { return AccessInstruction(); };
  uint64_t At = AtPageEnd || AtPageStart ? AccessInstruction() : 0;
  if (AtPageStart && Piece_.Seen && Piece_.Instruction == At && Piece_.Write == Write && Piece_.Width == Width &&
      Piece_.Address + Width == Address) {
    // The second piece of an access across the boundary.
    if (Piece_.Waiting) Check_->OnAccess(Address - 1, 1, Write, At);
    Piece_ = {};
    Check_->OnAccess(Address, InOneRegion(Address, Width) ? Width : 1, Write, At);
  } else {
    if (Piece_.Seen) FlushPiece();
    if (AtPageEnd) Piece_ = {true, !InOneRegion(Address, Width), Write, Address, Width, At};
    if (!Piece_.Waiting) Check_->OnAccessBy(Address, Width, Write, Instruction);
  }
  if (Debugger_) Debugger_->AfterAccess(Address, Width, Write);
}

// Only a write into an executable section, or into the 14 bytes that an instruction starting
// in one may reach past its end, can change code; the driver's data is written on every run
// (its globals, by the services that fill them), and dropping the code for it would translate
// the whole image again on each reused run.
void Machine::HostWrote(uint64_t Address, uint64_t Length) {
  if (!Uc_ || Length == 0 || Address >= MappedBase_ + MappedSize_ || Address + Length <= MappedBase_) return;
  bool Code = false;
  for (const ImageSection &S : Image_->Sections) {
    uint64_t Lo = MappedBase_ + S.Rva, Hi = Lo + S.Size + 14;
    Code |= S.Execute && S.Size && Address < Hi && Address + Length > Lo;
  }
  if (!Code) return;
  StaleFrom_ = std::min(StaleFrom_, std::max(Address, MappedBase_));
  StaleTo_ = std::max(StaleTo_, std::min(Address + Length, MappedBase_ + MappedSize_));
  WrittenFrom_ = std::min(WrittenFrom_, StaleFrom_);
  WrittenTo_ = std::max(WrittenTo_, StaleTo_);
}

void Machine::DropStaleCode() {
  if (StaleFrom_ < StaleTo_) {
    DropTranslations(StaleFrom_, StaleTo_);
    ScanCode(StaleFrom_ - std::min<uint64_t>(StaleFrom_ - MappedBase_, 14), StaleTo_);
  }
  StaleFrom_ = ~0ull;
  StaleTo_ = 0;
}

// Unicorn drops nothing of a range whose first page is not executable (the image's headers, a
// data section), so each executable section's part goes on its own.
void Machine::DropTranslations(uint64_t From, uint64_t To) {
  ForgetDecodes(From, To);
  for (const ImageSection &S : Image_->Sections) {
    uint64_t Lo = std::max(From, MappedBase_ + S.Rva), Hi = std::min(To, MappedBase_ + S.Rva + S.Size);
    if (!S.Execute || Lo >= Hi) continue;
    uc_ctl_remove_cache(Uc_, Lo, Hi);
    DroppedCodeBytes_ += Hi - Lo;
  }
}

// A block seen for the first time has run to its end (the next block begins): its
// instructions are those the code hook saw since it began.
void Machine::LearnBlock() {
  Learning_ = false;
  Block &L = Learned_;
  if (L.Starts.empty() || L.Starts.front() != L.Start || L.Starts.back() >= L.Start + L.Size || L.Size > 0xFFFF ||
      L.Starts.size() > 0xFFFF ||
      std::adjacent_find(L.Starts.begin(), L.Starts.end(), std::greater_equal<uint64_t>()) != L.Starts.end())
    return;
  uint32_t &At = BlockAt_[L.Start - MappedBase_];
  if (!At) {
    Blocks_.emplace_back();
    Shapes_.emplace_back();
    At = (uint32_t)Blocks_.size();
  }
  Shapes_[At - 1] = {(uint16_t)L.Size, (uint16_t)L.Starts.size()};
  Blocks_[At - 1] = std::move(L);
  L = {};
  NewBlocks_++;
}

void Machine::ForgetBlocks(uint64_t From, uint64_t To) {
  for (size_t i = 0; i < Blocks_.size(); i++) {
    Block &B = Blocks_[i];
    if (!B.Size || B.Start >= To || B.Start + B.Size <= From) continue;
    BlockAt_[B.Start - MappedBase_] = 0;
    B = {};
    Shapes_[i] = {};
    if (Sparse_) SparseOff_ = true;  // its hooks were placed for what it held
  }
}

// Drops all code translated from the image, so that it is translated again with the hooks as
// they are now.
static void DropImageCode(uc_engine *Uc, const PeImage &Image, uint64_t Base) {
  for (const ImageSection &S : Image.Sections)
    if (S.Execute && S.Size) uc_ctl_remove_cache(Uc, Base + S.Rva, Base + S.Rva + S.Size);
}

// Between runs: the code hook goes from every instruction to those of the blocks seen that
// need it (the board serves or watches them, or their accesses would not show where they are),
// and the trap page. Too many of them, and the hook stays on every instruction.
void Machine::EnterSparse() {
  if (Blocks_.empty() || WritableCode_ || Debugger_ || Breakpoints_[0] != ~0ull || Breakpoints_[1] != ~0ull ||
      (Check_ && Check_->ImageUnloaded()))
    return;
  std::vector<uint64_t> Hooked;
  uint64_t End = MappedBase_ + MappedSize_;
  for (const Block &B : Blocks_)
    for (uint64_t A : B.Starts)
      if (!Plain_[A - MappedBase_] || !AccessesKeepRip(reinterpret_cast<const uint8_t *>(A), End - A))
        Hooked.push_back(A);
  if (WatchedFatalStop_) Hooked.push_back(WatchedFatalStop_);
  std::sort(Hooked.begin(), Hooked.end());
  Hooked.erase(std::unique(Hooked.begin(), Hooked.end()), Hooked.end());
  if (Hooked.size() > kSparseHookLimit) {
    WaitLongerForSparse();
    return;
  }
  uc_hook_del(Uc_, CodeHook_);
  CodeHook_ = 0;
  uc_hook H;
  uc_hook_add(Uc_, &H, UC_HOOK_CODE, (void *)CodeHook, this, kTrapBase, kTrapBase + kTrapSize - 1);
  SparseHooks_.push_back(H);
  for (uint64_t A : Hooked) {
    uc_hook_add(Uc_, &H, UC_HOOK_CODE, (void *)CodeHook, this, A, A);
    SparseHooks_.push_back(H);
  }
  DropImageCode(Uc_, *Image_, MappedBase_);
  Sparse_ = true;
  SparseOff_ = false;
  SparseFatalStop_ = WatchedFatalStop_;
}

// Outside the emulator: the code hook on every instruction again, for a while.
void Machine::LeaveSparse() {
  for (size_t H : SparseHooks_) uc_hook_del(Uc_, H);
  SparseHooks_.clear();
  uc_hook H;
  uc_hook_add(Uc_, &H, UC_HOOK_CODE, (void *)CodeHook, this, 1, 0);
  CodeHook_ = H;
  DropImageCode(Uc_, *Image_, MappedBase_);
  Sparse_ = SparseOff_ = false;
  CurrentBlock_ = 0;
  WaitLongerForSparse();
}

// Sparse hooks come again only after twice as many quiet runs as the last wait.
void Machine::WaitLongerForSparse() {
  QuietRuns_ = 0;
  SparseWait_ = std::min<uint64_t>(SparseWait_ * 2, 1024);
}

void Machine::CutBlock(uint64_t Address) {
  if (!CurrentBlock_) return;
  const Block &B = Blocks_[CurrentBlock_ - 1];
  CurrentBlock_ = 0;
  if (Address < B.Start || Address >= B.Start + B.Size) return;
  Instructions_ -= (uint64_t)(B.Starts.end() - std::upper_bound(B.Starts.begin(), B.Starts.end(), Address));
}

// An instruction that starts up to 14 bytes before a changed byte may be another one now.
void Machine::ForgetDecodes(uint64_t From, uint64_t To) {
  From = std::max(From, MappedBase_);
  if (To <= From) return;
  uint64_t Lo = From - MappedBase_, Hi = std::min<uint64_t>(To - MappedBase_, Plain_.size());
  Lo -= std::min<uint64_t>(Lo, 14);
  if (Lo < Hi) std::fill(Plain_.begin() + (ptrdiff_t)Lo, Plain_.begin() + (ptrdiff_t)Hi, 0);
  ForgetBlocks(MappedBase_ + Lo, MappedBase_ + Hi);
}

void Machine::ScanCode(uint64_t From, uint64_t To) {
  uint64_t End = MappedBase_ + MappedSize_;
  auto First = std::lower_bound(Invalid_.begin(), Invalid_.end(), From);
  Invalid_.erase(First, std::lower_bound(First, Invalid_.end(), To));
  std::vector<uint64_t> Found;
  for (const ImageSection &S : Image_->Sections) {
    uint64_t Lo = std::max(From, MappedBase_ + S.Rva), Hi = std::min(To, MappedBase_ + S.Rva + S.Size);
    for (uint64_t X = Lo; S.Execute && X < Hi; X++)
      if (InvalidOpcode(reinterpret_cast<const uint8_t *>(X), End - X, nullptr)) Found.push_back(X);
  }
  Invalid_.insert(std::lower_bound(Invalid_.begin(), Invalid_.end(), From), Found.begin(), Found.end());
  SetExits();
}

void Machine::SetExits() {
  Exits_.assign(Invalid_.begin(), Invalid_.end());
  Exits_.push_back(kNeverTrap);
  // The emulator takes a list of exits only while it uses them.
  if (!ExitsOn_) uc_ctl_exits_enable(Uc_);
  uc_ctl_set_exits(Uc_, Exits_.data(), Exits_.size());
  if (!ExitsOn_) uc_ctl_exits_disable(Uc_);
}

// When the emulator stops, it drops the code it translated next to each exit (the block that
// ends before it), for every exit; with the invalid opcodes among the exits that is code in
// the middle of the image, translated again after every stop. Nothing is translated between a
// hook's stop and the emulator's return, so the exits are off from a hook's stop (the emulator
// then drops only next to the address it was to run to, in the trap page) and on again, with
// their list kept, before the next start.
void Machine::StopEmulation() {
  if (ExitsOn_) {
    uc_ctl_exits_disable(Uc_);
    ExitsOn_ = false;
  }
  uc_emu_stop(Uc_);
}

// A guest store into a section that is both writable and executable: the instructions it may
// make are checked with the stored bytes in place, before the emulator translates them.
void Machine::OnCodeWrite(uint64_t Address, int Size, int64_t Value) {
  uint64_t End = MappedBase_ + MappedSize_;
  if (Address < MappedBase_ || Address >= End) return;
  if (++CodeStores_ > kCodeStoreLimit) {
    Abort(StopKind::Budget, "budget of " + std::to_string(kCodeStoreLimit) + " stores into the image's code used up",
          Instruction_);
    return;
  }
  uint64_t Lo = Address - std::min<uint64_t>(Address - MappedBase_, 14), Hi = std::min(End, Address + Size + 15);
  uint8_t Window[64];
  std::memcpy(Window, reinterpret_cast<const void *>(Lo), Hi - Lo);
  std::memcpy(Window + (Address - Lo), &Value, std::min<size_t>({(size_t)Size, 8, (size_t)(Hi - Address)}));
  uint64_t ScanTo = std::min(End, Address + Size);
  ForgetDecodes(Address, ScanTo);
  auto First = std::lower_bound(Invalid_.begin(), Invalid_.end(), Lo);
  Invalid_.erase(First, std::lower_bound(First, Invalid_.end(), ScanTo));
  std::vector<uint64_t> Found;
  for (uint64_t X = Lo; X < ScanTo; X++)
    if (InvalidOpcode(Window + (X - Lo), Hi - X, nullptr)) Found.push_back(X);
  Invalid_.insert(std::lower_bound(Invalid_.begin(), Invalid_.end(), Lo), Found.begin(), Found.end());
  SetExits();
}

void Machine::ForgetRun() {
  StaleFrom_ = ~0ull;
  StaleTo_ = 0;
  WrittenFrom_ = ~0ull;
  WrittenTo_ = 0;
  Instructions_ = ServiceCalls_ = CodeStores_ = SideEffects_ = 0;
  Piece_ = {};
  Callers_.clear();
  FatalStopRoutine_ = FatalStopCall_ = 0;
  FatalStopCallers_.clear();
  LastBlock_ = ~0ull;
  LastBlockEffects_ = BlockRepeats_ = 0;
  Learning_ = false;
  CurrentBlock_ = 0;
  NewBlocks_ = 0;
  EndLoopWatch();
  Running_ = Stopped_ = false;
  Pending_ = Pending::None;
  LastStop_ = LastOutcome_ = AbortOutcome_ = {};
  Frames_.clear();
  for (auto &C : Coroutines_) C->Abandon();
}

void Machine::Open(const PeImage &Image) {
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &Uc_) != UC_ERR_OK) throw InputError("cannot create the emulated processor");
  auto Check = [](uc_err E, const std::string &What) {
    if (E != UC_ERR_OK) throw InputError("cannot map " + What + ": " + uc_strerror(E));
  };
  Check(uc_mem_map_ptr(Uc_, vp::kArenaBase, vp::kArenaSize, UC_PROT_READ | UC_PROT_WRITE,
                       reinterpret_cast<void *>(vp::kArenaBase)),
        "the memory arena");
  uint64_t ImageSize = (Image.SizeOfImage + 4095) & ~4095ull;
  Check(uc_mem_map_ptr(Uc_, Image.LoadedBase, ImageSize, UC_PROT_READ, reinterpret_cast<void *>(Image.LoadedBase)),
        "the image");
  MappedBase_ = Image.LoadedBase;
  MappedSize_ = ImageSize;
  Plain_.assign(ImageSize, 0);
  BlockAt_.assign(ImageSize <= kBlockImageLimit ? ImageSize : 0, 0);
  Blocks_.clear();
  Shapes_.clear();
  Sparse_ = SparseOff_ = false;
  SparseHooks_.clear();
  QuietRuns_ = 0;
  SparseWait_ = 1;
  // The loader accepts only page-aligned sections, so each gets its own permissions.
  for (const ImageSection &S : Image.Sections) {
    uint32_t Prot = (S.Read ? UC_PROT_READ : 0) | (S.Write ? UC_PROT_WRITE : 0) | (S.Execute ? UC_PROT_EXEC : 0);
    if (S.Size) Check(uc_mem_protect(Uc_, Image.LoadedBase + S.Rva, S.Size, Prot), "section " + S.Name);
  }
  Check(uc_mem_map(Uc_, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC), "the trap page");
  std::vector<uint8_t> Returns(kTrapSize, 0xC3);  // every trap is a RET, run after the platform routine
  uc_mem_write(Uc_, kTrapBase, Returns.data(), Returns.size());

  // Emulation stops before every instruction that the emulator must not be given.
  uc_ctl_exits_enable(Uc_);
  ExitsOn_ = true;
  ScanCode(MappedBase_, MappedBase_ + MappedSize_);
  uc_hook H;
  for (const ImageSection &S : Image.Sections)
    if (S.Write && S.Execute && S.Size)
      uc_hook_add(Uc_, &H, UC_HOOK_MEM_WRITE, (void *)CodeWriteHook, this, MappedBase_ + S.Rva,
                  MappedBase_ + S.Rva + S.Size - 1);
  uc_hook_add(Uc_, &H, UC_HOOK_CODE, (void *)CodeHook, this, 1, 0);
  CodeHook_ = H;
  uc_hook_add(Uc_, &H, UC_HOOK_BLOCK, (void *)BlockHook, this, 1, 0);
  uc_hook_add(Uc_, &H, UC_HOOK_INSN, (void *)InHook, this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(Uc_, &H, UC_HOOK_INSN, (void *)OutHook, this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(Uc_, &H, UC_HOOK_INSN, (void *)CpuidHook, this, 1, 0, UC_X86_INS_CPUID);
  uc_hook_add(Uc_, &H, UC_HOOK_MEM_INVALID, (void *)InvalidHook, this, 1, 0);
  uc_hook_add(Uc_, &H, UC_HOOK_INTR, (void *)InterruptHook, this, 1, 0);
  if (uc_context_alloc(Uc_, &Fresh_) != UC_ERR_OK || uc_context_save(Uc_, Fresh_) != UC_ERR_OK)
    throw InputError("cannot save the emulated processor's state");
}

// Device registers: every page that holds a device of the processor model. A reused machine
// keeps its windows while the board's devices sit on the same pages.
void Machine::MapDevices() {
  auto Check = [](uc_err E, const std::string &What) {
    if (E != UC_ERR_OK) throw InputError("cannot map " + What + ": " + uc_strerror(E));
  };
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (const vp::MmioDevice &D : Board().Cpu.MmioDevices()) {
    if (D.Size == 0) continue;
    uint64_t Lo = D.Base & ~4095ull, Hi = (D.Base + D.Size + 4095) & ~4095ull;
    Ranges.push_back({Lo, Hi});
  }
  std::sort(Ranges.begin(), Ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> Merged;
  for (auto R : Ranges) {
    if (!Merged.empty() && R.first <= Merged.back().second)
      Merged.back().second = std::max(Merged.back().second, R.second);
    else
      Merged.push_back(R);
  }
  if (Merged == Windows_) return;
  for (auto R : Windows_) uc_mem_unmap(Uc_, R.first, R.second - R.first);
  Windows_.clear();
  MmioWindows_.clear();
  for (auto R : Merged) {
    MmioWindows_.push_back(std::make_unique<uint64_t>(R.first));
    Check(uc_mmio_map(Uc_, R.first, R.second - R.first, MmioReadHook, MmioWindows_.back().get(), MmioWriteHook,
                      MmioWindows_.back().get()),
          "device registers at " + Hex(R.first));
    Windows_.push_back(R);
  }
}

std::string Machine::BytesAt(uint64_t Address) {
  uint8_t Bytes[15];
  size_t N = sizeof Bytes;
  while (N > 0 && uc_mem_read(Uc_, Address, Bytes, N) != UC_ERR_OK) N--;
  std::string Out;
  char T[4];
  for (size_t i = 0; i < N; i++) {
    std::snprintf(T, sizeof T, "%s%02X", i ? " " : "", Bytes[i]);
    Out += T;
  }
  return N ? Out : "(unreadable)";
}

void Machine::OnCode(uint64_t Address) {
  if (Piece_.Seen) FlushPiece();
  // Most instructions: one already seen to be plain, with nothing watching its address.
  uint64_t At = Address - MappedBase_;
  if (At < Plain_.size() && Plain_[At] && !Sparse_ && !Debugger_ && Instructions_ < Budget_ &&
      Address != Breakpoints_[0] && Address != Breakpoints_[1] && Address != FatalStopRoutine_ &&
      !(Check_ && Check_->ImageUnloaded())) {
    Instruction_ = Address;
    Instructions_++;
    if (Learning_) Learned_.Starts.push_back(Address);
    return;
  }
  OnOtherCode(Address);
}

void Machine::OnOtherCode(uint64_t Address) {
  uint64_t At = Address - MappedBase_;
  if (Debugger_ && Pending_ != Pending::Abort && Address - kTrapBase >= kTrapSize) {
    Debugger_->BeforeInstruction(Address);
    if (Reg(UC_X86_REG_RIP) != Address) return;  // the debugger moved the guest elsewhere
  }
  Instruction_ = Address;
  if (Check_ && Check_->ImageUnloaded()) Check_->OnExecute(Address);
  // Under sparse hooks an instruction of the image was counted with its block.
  bool Counted = Sparse_ && At < MappedSize_;
  if (!Counted && ++Instructions_ > Budget_) {
    Abort(StopKind::Budget, "instruction budget of " + std::to_string(Budget_) + " instructions used up", Address);
    return;
  }
  if (Learning_ && At < MappedSize_) Learned_.Starts.push_back(Address);
  if (Address - kTrapBase < kTrapSize) {
    // A platform routine is entered only at its trap address.
    if ((Address - kTrapBase) % kTrapStride) {
      std::string Name = TrapName(Address - (Address - kTrapBase) % kTrapStride);
      Abort(StopKind::Fault, "jump into the middle of the trap of " + (Name.empty() ? "no platform routine" : Name),
            Address);
      return;
    }
    EnterPlatformRoutine(Address);
    return;
  }
  if (Address == Breakpoints_[0] || Address == Breakpoints_[1]) {
    Abort(StopKind::Fault,
          std::string("debug exception: the execution breakpoint of ") + (Address == Breakpoints_[0] ? "DR2" : "DR3") +
              " at " + Hex(Address),
          Address);
    return;
  }
  if (Address == FatalStopRoutine_ && uc_mem_read(Uc_, Reg(UC_X86_REG_RSP), &FatalStopCall_, 8) != UC_ERR_OK)
    FatalStopCall_ = 0;
  if (Image_->Contains(Address)) {
    if (At < Plain_.size() && Plain_[At]) return;
    bool Plain = false;
    EmulateSpecial(Address, Image_->LoadedBase + Image_->SizeOfImage - Address, Plain);
    if (Plain && At < Plain_.size()) Plain_[At] = 1;
  }
}

size_t Machine::WaitingRoutines() const { return Frames_.size(); }
uint64_t Machine::WaitingRoutineStack() const { return Frames_.empty() ? 0 : Frames_.back().EntryRsp; }

void Machine::EnterGuest(uint64_t Routine, const std::vector<uint64_t> &Args, uint64_t CallRsp, uint64_t ReturnTo) {
  std::memcpy(reinterpret_cast<void *>(CallRsp), &ReturnTo, 8);
  for (size_t i = 4; i < Args.size(); i++)
    std::memcpy(reinterpret_cast<void *>(CallRsp + 0x28 + 8 * (i - 4)), &Args[i], 8);
  // The register arguments, the stack pointer and the routine's address, in one write.
  int Ids[6] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9, UC_X86_REG_RSP, UC_X86_REG_RIP};
  uint64_t Values[6] = {0, 0, 0, 0, CallRsp, Routine};
  for (size_t i = 0; i < 4 && i < Args.size(); i++) Values[i] = Args[i];
  void *Pointers[6];
  for (size_t i = 0; i < 6; i++) Pointers[i] = &Values[i];
  uc_reg_write_batch(Uc_, Ids, Pointers, 6);
}

RunOutcome Machine::Loop() {
  for (;;) {
    // A platform routine refused an address while the emulator was not running.
    if (Pending_ == Pending::Abort) return AbortOutcome_;
    Pending_ = Pending::None;
    DropStaleCode();
    if (!ExitsOn_) {
      uc_ctl_exits_enable(Uc_);
      ExitsOn_ = true;
    }
    uc_err E = uc_emu_start(Uc_, Reg(UC_X86_REG_RIP), kNeverTrap, 0, 0);
    if (Pending_ == Pending::Abort) return AbortOutcome_;
    if (E != UC_ERR_OK) {
      RunOutcome O;
      O.Kind = StopKind::Fault;
      O.Address = Reg(UC_X86_REG_RIP);
      CutBlock(O.Address);
      O.Reason = uc_strerror(E);
      O.Instruction = BytesAt(O.Address);
      return O;
    }
    switch (Pending_) {
      case Pending::TopReturn: {
        RunOutcome O;
        O.Rax = Reg(UC_X86_REG_RAX);
        if (!Frames_.empty()) {
          O.Kind = StopKind::Fault;
          O.Reason = "returned to the board while a platform routine waits for a guest call";
        }
        return O;
      }
      case Pending::NestedReturn: {
        if (Frames_.empty()) {
          RunOutcome O;
          O.Kind = StopKind::Fault;
          O.Reason = "returned to a platform routine that is not waiting";
          O.Address = Reg(UC_X86_REG_RIP);
          return O;
        }
        Coroutine *C = Frames_.back().C;
        C->CallResult = Reg(UC_X86_REG_RAX);
        C->WantsCall = false;
        Resume(C);
        break;
      }
      case Pending::ServiceYield:
        break;
      case Pending::EveryInstruction:
        // A block that needs the hook on every instruction: it runs again from its start.
        LeaveSparse();
        SetReg(UC_X86_REG_RIP, ResumeAt_);
        continue;
      default: {
        RunOutcome O;
        O.Kind = StopKind::Fault;
        O.Address = Reg(UC_X86_REG_RIP);
        O.Reason = "the emulated processor stopped without a cause";
        CutBlock(O.Address);
        std::string What;
        if (std::binary_search(Invalid_.begin(), Invalid_.end(), O.Address) &&
            InvalidOpcode(reinterpret_cast<const uint8_t *>(O.Address), MappedBase_ + MappedSize_ - O.Address, &What))
          O.Reason = "invalid opcode: " + What;
        O.Instruction = BytesAt(O.Address);
        return O;
      }
    }
    // The waiting platform routine has either finished or asks for a guest call.
    Frame F = Frames_.back();
    if (F.C->Done) {
      ClaimCalls(*F.C);
      SetReg(UC_X86_REG_RAX, F.C->Result);
      SetReg(UC_X86_REG_RSP, F.EntryRsp + 8);
      SetReg(UC_X86_REG_RIP, F.ReturnAddress);
      F.C->Busy = false;
      Frames_.pop_back();
      continue;
    }
    uint64_t CallRsp = ((F.EntryRsp - 0x200) & ~0xFull) - 8;
    if (!vp::Arena::Get().Contains(CallRsp - 0x1000, 0x2000)) {
      RunOutcome O;
      O.Kind = StopKind::Fault;
      O.Reason = std::string("guest stack exhausted by nested calls (the platform routine ") + F.C->Name +
                 " was to call " + Hex(F.C->CallRoutine) + ")";
      // Where the guest called that routine: the run goes on from there.
      O.Address = F.ReturnAddress;
      O.Instruction = BytesAt(O.Address);
      return O;
    }
    EnterGuest(F.C->CallRoutine, F.C->CallArgs, CallRsp, kNestedReturnTrap);
  }
}

RunOutcome Machine::Run(uint64_t Routine, const std::vector<uint64_t> &Args) {
  if (Stopped_) return LastStop_;
  Running_ = true;
  LastBlock_ = ~0ull;
  EndLoopWatch();
  EnterGuest(Routine, Args, ((StackTop_ - 0x100) & ~0xFull) - 8, kExitTrap);
  RunOutcome O = Loop();
  if (Piece_.Seen) FlushPiece();
  Running_ = false;
  LastOutcome_ = O;
  if (O.Kind != StopKind::Returned) {
    if (Debugger_) Debugger_->RunEnded(O);
    Stopped_ = true;
    LastStop_ = O;
    // Platform routines that waited for guest code finish without it, innermost first: every
    // guest call they make now returns 0 at once, so their host state is released.
    while (!Frames_.empty()) {
      Coroutine *C = Frames_.back().C;
      Frames_.pop_back();
      if (C->Done) continue;
      C->CallResult = 0;
      C->WantsCall = false;
      Resume(C);
      if (C->Done) ClaimCalls(*C);
    }
    for (auto &C : Coroutines_) C->Abandon();
  }
  return O;
}

}  // namespace boardsim
