// The emulated board's processor: Unicorn running the image against the virtual platform.
// The platform's memory arena and the image are mapped at the same addresses on both sides;
// platform routines are reached through trap addresses; processor facilities (ports, MSRs,
// CPUID, the time-stamp counter, debug and control registers, device registers) are served by
// the platform's processor model.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CodeRunner.h"
#include "FatalStopObserver.h"
#include "TrapPage.h"

struct uc_struct;
struct uc_context;

namespace boardsim {

class MemoryCheck;
class PeImage;
class Coverage;

// A debugger attached to the machine (the gdb server).
class GuestDebugger {
 public:
  virtual ~GuestDebugger() = default;
  // Before each guest instruction outside the trap page; it may change registers and memory.
  virtual void BeforeInstruction(uint64_t Address) = 0;
  // After a guest load or store that the memory checker has seen, before the instruction ends.
  virtual void AfterAccess(uint64_t Address, uint64_t Width, bool Write) = 0;
  // A run of guest code ended otherwise than by returning (a fault, a budget, a stop).
  virtual void RunEnded(const RunOutcome &Outcome) = 0;
};

class Machine : public CodeRunner {
 public:
  static constexpr uint64_t kTrapBase = kTrapPageBase;
  static constexpr uint64_t kTrapSize = kTrapPageSize;
  static constexpr uint64_t kTrapStride = 16;
  static constexpr uint64_t kImageBase = 0x30000000ull;
  static constexpr uint64_t kSpinLimit = 20000;
  static constexpr uint64_t kServiceCallLimit = 200000;
  // Guest stores into a section that is writable and executable: each makes the emulator check
  // and (on a page it runs code from) translate that code again, about 1.6 us on the release
  // build and 20 us on the sanitizer build, so they are counted apart from the instructions.
  static constexpr uint64_t kCodeStoreLimit = 100000;

  Machine();
  ~Machine();

  // A platform routine that faults on an address the guest gave it ends the process with exit
  // status 2 after a one-line message; with this set, it aborts instead (so that a fuzzer keeps
  // the input).
  static void AbortOnHostFault(bool Abort);

  // For GuestBridge.Export: a trap address for a platform routine (stable per routine).
  void *Export(void *HostRoutine, const char *Name, vp::Service Id) override;
  // For GuestBridge.Call: runs guest code (or a platform routine) and returns RAX.
  uint64_t Call(const void *Routine, const std::vector<uint64_t> &Args) override;
  // For GuestBridge.Refused: the running platform routine was handed memory outside the
  // board's; the run ends with a fault once the routine returns.
  void RefuseAddress(uint64_t Address, uint64_t Length) override;
  // For a host budget used up: the run ends once the running platform routine returns (or at
  // once, in a device access), and routines waiting for guest code finish without it.
  void EndRun(const std::string &Reason) override;
  // A platform routine wrote Length bytes at Address: code translated from the image there is
  // dropped before the guest runs on, so that the processor runs what memory now holds.
  void HostWrote(uint64_t Address, uint64_t Length);
  // Bytes of executable sections whose translated code was dropped since the last Start began
  // (Start's own drop of what the run before wrote included): 0 while the code stands unchanged.
  uint64_t DroppedCodeBytes() const { return DroppedCodeBytes_; }
  // The code hook stands only where an instruction needs it (see Block), not on every one.
  bool SparseHooks() const { return Sparse_; }
  // Off: the code hook stays on every instruction and no block is learned, for a user whose
  // runs keep meeting code not seen before (a fuzzer), where each return from sparse hooks
  // would translate the image's code again. Set before the first Start.
  void AllowSparseHooks(bool Allow) { SparseAllowed_ = Allow; }

  // Creates the processor for a loaded image; the arena and the MMIO devices registered with
  // the processor model so far are mapped. Call after the board has been reset and set up.
  // On a machine that ran before, the processor goes back to its state when it was created and
  // every count and record of the last run is dropped; translated code is kept.
  void Start(const PeImage &Image, uint64_t GuestStackTop, uint64_t InstructionBudget);
  // Blocks run inside the image are counted there (nullptr: none).
  void SetCoverage(Coverage *Blocks) { Coverage_ = Blocks; }
  // Every guest load and store is shown to Check (nullptr: none, and no memory hook at all).
  // Takes effect at the next Start.
  void SetMemoryCheck(MemoryCheck *Check) { Check_ = Check; }

  // The guest runs under a debugger from now on (nullptr: none).
  void SetDebugger(GuestDebugger *Debugger) {
    Debugger_ = Debugger;
    if (Debugger) SparseOff_ = true;
  }
  uc_struct *Engine() const { return Uc_; }
  // The debugger wrote guest memory: what was decoded from the image there is decoded again.
  void DebuggerWrote(uint64_t Address, uint64_t Length) { ForgetDecodes(Address, Address + Length); }
  const PeImage *Image() const { return Image_; }
  MemoryCheck *Checker() const { return Check_; }
  // The platform routines waiting now for guest code that they called.
  size_t WaitingRoutines() const;
  // The guest's stack pointer at the call of the innermost waiting routine (its return address); 0: none.
  uint64_t WaitingRoutineStack() const;

  // Runs a routine of the image from the outside (entry, record slots); the outcome of the
  // outermost run. After a run that did not return, the machine is stopped for good.
  RunOutcome Run(uint64_t Routine, const std::vector<uint64_t> &Args) override;
  bool Stopped() const override { return Stopped_; }
  bool InGuest() const override { return Running_; }
  const RunOutcome &LastOutcome() const override { return LastOutcome_; }
  const RunOutcome &LastStop() const override { return LastStop_; }

  bool CountsInstructions() const override { return true; }
  uint64_t Instructions() const override { return Instructions_; }
  // The fatal stops the processor model's observer has seen.
  const std::vector<vp::FatalStopRecord> &FatalStops() const override;
  std::string TrapName(uint64_t Address) const override;
  // The guest's return address of the platform routine call that logged each service call
  // (Board().Calls by index; 0 when the board itself made the call).
  uint64_t CallerOf(size_t CallIndex) const override { return CallIndex < Callers_.size() ? Callers_[CallIndex] : 0; }
  // The platform routine running now for the guest (the innermost one, when one waits for guest
  // code that called another): the service it serves and the guest's return address of its
  // call. Service::None and 0 when none runs (the board's own work).
  struct RoutineCall {
    vp::Service Id = vp::Service::None;
    uint64_t Caller = 0;
  };
  RoutineCall Running() const;
  // The image's routine that makes fatal stops (0: none known): the return address of its
  // latest call is the caller of the stop that the next 0xDEAD on port 0xE0 begins. Set after Start.
  void WatchFatalStopRoutine(uint64_t Address) {
    FatalStopRoutine_ = WatchedFatalStop_ = Address;
    if (Sparse_ && Address != SparseFatalStop_) SparseOff_ = true;
  }
  uint64_t FatalStopCaller(size_t Index) const override {
    return Index < FatalStopCallers_.size() ? FatalStopCallers_[Index] : 0;
  }

  // ---- used by the hooks ----
  struct Frame;
  struct Coroutine;
  void OnCode(uint64_t Address);
  [[gnu::noinline]] void OnOtherCode(uint64_t Address);  // all but a plain instruction's fast path
  void OnBlock(uint64_t Address, uint32_t Size);
  uint32_t OnIn(uint32_t Port, int Size);
  void OnOut(uint32_t Port, int Size, uint32_t Value);
  bool OnCpuid();
  bool OnInvalidMemory(int Type, uint64_t Address, int Size);
  void OnInterrupt(uint32_t Number);
  void OnMemory(bool Write, uint64_t Address, int Size, int64_t Value);
  void OnLoopWrite(uint64_t Address, int Size, int64_t Value);

 private:
  struct Trap {
    void *Host;
    std::string Name;
    vp::Service Id;
  };
  enum class Pending { None, TopReturn, NestedReturn, ServiceYield, Abort, EveryInstruction };

  void EnterGuest(uint64_t Routine, const std::vector<uint64_t> &Args, uint64_t CallRsp, uint64_t ReturnTo);
  RunOutcome Loop();
  void Abort(StopKind Kind, const std::string &Reason, uint64_t Address);
  void SideEffect() { SideEffects_++; }
  uint64_t Reg(int Id);
  void SetReg(int Id, uint64_t Value);
  // Serves the instruction at Address; Plain is set when its bytes alone show that it needs
  // nothing of the board (most instructions), so that it is not decoded again.
  bool EmulateSpecial(uint64_t Address, uint64_t Available, bool &Plain);
  bool OperandAddress(const uint8_t *P, size_t At, size_t Avail, uint64_t Address, unsigned Rex, bool AddressSize,
                      uint8_t Segment, uint64_t &Out);
  void ArmBreakpoints();
  uint64_t Breakpoints_[2] = {~0ull, ~0ull};  // the execution breakpoints of DR2 and DR3 (~0: none)
  std::string BytesAt(uint64_t Address);
  Coroutine *NewCoroutine();
  void Resume(Coroutine *C);
  void EnterPlatformRoutine(uint64_t Address);
  void CheckFatalStopDisplay();

  // The first piece of an access that may cross a page boundary (see OnMemory).
  struct Piece {
    bool Seen = false;
    bool Waiting = false;  // not checked yet
    bool Write = false;
    uint64_t Address = 0, Width = 0, Instruction = 0;
  };
  bool InOneRegion(uint64_t Address, uint64_t Width) const;
  void FlushPiece();

  void Open(const PeImage &Image);
  void MapDevices();
  void ForgetRun();
  void DropStaleCode();
  // Drops the code translated from [From, To) of the image's executable sections.
  void DropTranslations(uint64_t From, uint64_t To);
  // Finds again, in [From, To) of the executable sections, every address at which an instruction
  // the emulator must not be given would start (InvalidOpcode); emulation stops before each.
  void ScanCode(uint64_t From, uint64_t To);
  void SetExits();
  void StopEmulation();  // from a hook: the emulator returns once the hook does

  // Once every block of the image that runs has been seen, the code hook stays only where an
  // instruction needs the board or its accesses need it to know where it is, and the others are
  // counted per block (sparse hooks). A block never seen, the budget's last block, a debugger,
  // breakpoints, a changed fatal-stop routine, an unloaded image or changed code bring back the
  // hook on every instruction.
  struct Block {
    uint64_t Start = 0;
    uint32_t Size = 0;
    std::vector<uint64_t> Starts;  // its instructions, in order
  };
  static constexpr size_t kSparseHookLimit = 64;
  static constexpr size_t kBlockLimit = 1 << 16;
  bool WritableCode_ = false;  // a section is both writable and executable
  void LearnBlock();
  void ForgetBlocks(uint64_t From, uint64_t To);
  void EnterSparse();
  void LeaveSparse();
  void WaitLongerForSparse();
  // The running block stopped at the instruction at Address: those after it did not run.
  void CutBlock(uint64_t Address);
  // The instruction making the guest's access now.
  uint64_t AccessInstruction();
  bool SparseAllowed_ = true;
  bool Sparse_ = false;
  bool SparseOff_ = false;  // leave sparse hooks at the next block
  size_t CodeHook_ = 0;     // the code hook on every instruction (0: none now)
  std::vector<size_t> SparseHooks_;
  uint64_t SparseFatalStop_ = 0, WatchedFatalStop_ = 0;
  std::vector<Block> Blocks_;
  // Per mapped image byte: 1 + index in Blocks_ of the block starting there (images up to
  // kBlockImageLimit; none above).
  std::vector<uint32_t> BlockAt_;
  static constexpr uint64_t kBlockImageLimit = 1 << 20;
  struct BlockShape {
    uint16_t Size = 0, Count = 0;  // bytes, instructions
  };
  std::vector<BlockShape> Shapes_;  // by index, as Blocks_: what each block's start needs
  uint32_t CurrentBlock_ = 0;     // 1 + index of the block running now under sparse hooks (0: none)
  bool Learning_ = false;
  Block Learned_;
  uint64_t NewBlocks_ = 0;         // blocks seen for the first time this run
  uint64_t QuietRuns_ = 0, SparseWait_ = 1;
  uint64_t ResumeAt_ = 0;
 public:
  void OnCodeWrite(uint64_t Address, int Size, int64_t Value);  // a guest store into writable code

 private:
  std::vector<uint64_t> Invalid_;  // sorted

  uc_struct *Uc_ = nullptr;
  uc_context *Fresh_ = nullptr;  // the processor's registers as created
  const PeImage *Image_ = nullptr;
  uint64_t MappedBase_ = 0, MappedSize_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Windows_;  // mapped device pages [from, to)
  Coverage *Coverage_ = nullptr;
  MemoryCheck *Check_ = nullptr;
  GuestDebugger *Debugger_ = nullptr;
  size_t MemoryHook_ = 0;     // the memory hook while there is a checker
  uint64_t StaleFrom_ = ~0ull, StaleTo_ = 0;  // image bytes written by platform routines, not yet retranslated
  uint64_t WrittenFrom_ = ~0ull, WrittenTo_ = 0;  // what platform routines wrote of the code this run
  uint64_t DroppedCodeBytes_ = 0;
  bool ExitsOn_ = false;                      // the emulator stops at its exits (the invalid opcodes)
  std::vector<uint64_t> Exits_;
  // Per byte of the mapped image: 1 where the instruction starting there is plain; cleared
  // where the image's code changes.
  std::vector<uint8_t> Plain_;
  void ForgetDecodes(uint64_t From, uint64_t To);
  uint64_t Instruction_ = 0;  // the instruction running now
  Piece Piece_;
  std::deque<Trap> Traps_;    // stable: running routines keep pointers to their names
  std::unordered_map<void *, size_t> TrapOf_;  // index in Traps_ by platform routine
  std::vector<uint8_t> TrapCode_;
  uint64_t StackTop_ = 0;
  uint64_t Budget_ = 0;
  uint64_t Instructions_ = 0;
  uint64_t ServiceCalls_ = 0;
  uint64_t CodeStores_ = 0;
  std::vector<uint64_t> Callers_;
  uint64_t FatalStopRoutine_ = 0, FatalStopCall_ = 0;
  std::vector<uint64_t> FatalStopCallers_;
  void ClaimCalls(const Coroutine &C);
  uint64_t SideEffects_ = 0;
  uint64_t LastBlock_ = ~0ull, LastBlockEffects_ = 0, BlockRepeats_ = 0;
  // A block that repeats without effect is watched for one pass at kSpinLimit repeats, then at
  // twice as many each time: only a pass that leaves registers and memory as they were makes
  // the loop endless.
  void WatchLoop(uint64_t Address, uint32_t Size);
  void EndLoopWatch();
  uint64_t NextLoopWatch_ = kSpinLimit;
  bool Watching_ = false;         // the pass after the snapshot runs now
  bool LoopWroteMemory_ = false;  // that pass changed a byte of memory
  uint64_t LoopBlock_ = 0, LoopBlockSize_ = 0;
  size_t LoopWriteHook_ = 0;      // the watched pass's store hook, in a run without a checker
  std::vector<uint8_t> LoopSnapshot_;  // the registers at the watched pass's start
  bool Running_ = false;
  bool Stopped_ = false;
  Pending Pending_ = Pending::None;
  RunOutcome LastStop_;
  RunOutcome LastOutcome_;
  RunOutcome AbortOutcome_;
  std::vector<Frame> Frames_;
  std::vector<std::unique_ptr<Coroutine>> Coroutines_;
  std::vector<std::unique_ptr<uint64_t>> MmioWindows_;  // base address of each mapped window
};

}  // namespace boardsim
