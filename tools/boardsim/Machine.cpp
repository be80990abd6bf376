/*
 * Runs guest code on Unicorn while platform routines run natively on host stacks of their own;
 * guest memory is mapped at its host address, so both sides share pointers. Export gives a
 * platform routine an address in the trap page, and OnCode runs the routine when the guest jumps
 * there. If the routine calls guest code through Call, it yields; Loop then enters that code and
 * resumes the routine when it returns. Hooks steer Loop by setting Pending_ and stopping Unicorn.
 * Start must precede Run, and the first outcome other than Returned is final.
 */
#include "Machine.h"

#include <dlfcn.h>
#include <signal.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Arena.h"
#include "PeImage.h"
#include "Platform.h"
#include "Sanitizer.h"

namespace boardsim {

using vp::Board;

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

// A platform routine running on a host stack of its own, so that it can wait for guest code
// (a notify function called from SignalEvent) while the emulated processor runs that code.
struct Machine::Coroutine {
  // Resume saves the resuming side in Caller and switches to Self; Call and CoroutineMain switch
  // the other way.
  ucontext_t Self{}, Caller{};
  void *Stack = nullptr;
  size_t StackSize = 0;
  void *Host = nullptr;
  const char *Name = "";
  uint64_t CallerAddress = 0;  // the guest's return address
  size_t FirstCall = 0;        // Board().Calls.size() when the routine started
  uint64_t Args[10] = {};
  uint64_t Result = 0;
  // Set once the routine has returned; while it is false after a Resume, the routine is waiting
  // for a guest call.
  bool Done = false;
  // Keeps NewCoroutine from handing out this stack while a routine still lives on it.
  bool Busy = false;
  bool WantsCall = false;
  uint64_t CallRoutine = 0;
  std::vector<uint64_t> CallArgs;
  uint64_t CallResult = 0;
  void *FakeStack = nullptr;
  // The bounds of the stack that resumed this one, which AddressSanitizer must be told on the way
  // back.
  const void *CallerBottom = nullptr;
  size_t CallerSize = 0;
  ~Coroutine() { std::free(Stack); }
};

// A platform routine that is waiting for a guest call to return.
struct Machine::Frame {
  // Not owned: Coroutines_ holds the object, which is used again after the frame is gone.
  Coroutine *C;
  uint64_t EntryRsp;  // the guest's RSP at the trap: its return address
  uint64_t ReturnAddress;
};

namespace {

constexpr size_t kCoroutineStack = 512 * 1024;
// Slot 0 of the trap page ends a run, slot 1 ends a nested guest call, and exports start at slot
// 2. The last slot is only the end address given to Unicorn, so kTrapCount leaves it out.
constexpr uint64_t kExitTrap = Machine::kTrapBase;
constexpr uint64_t kNestedReturnTrap = Machine::kTrapBase + Machine::kTrapStride;
constexpr uint64_t kNeverTrap = Machine::kTrapBase + Machine::kTrapSize - Machine::kTrapStride;
constexpr size_t kFirstExport = 2;
constexpr size_t kTrapCount = Machine::kTrapSize / Machine::kTrapStride - 1;

// The coroutine whose stack is in use, or null while guest code or the board itself runs. Call and
// HostFault choose their path by it.
Machine::Coroutine *gCurrent = nullptr;

// A platform routine given a bad address by the guest faults on the host. That ends the run
// with a one-line message instead of a crash; the report cannot be trusted any more.
void HostFault(int Signal, siginfo_t *Info, void *) {
  // The fault did not come from a platform routine. The raised signal stays blocked until this
  // handler returns, then ends the process by the default action.
  if (!gCurrent) {
    signal(Signal, SIG_DFL);
    raise(Signal);
    return;
  }
  char Text[256];
  int N = std::snprintf(Text, sizeof Text,
                        "boardsim: emulation fault: the platform routine %s, called from 0x%llX, was given an address "
                        "outside the board's memory (0x%llX)\n",
                        gCurrent->Name, (unsigned long long)gCurrent->CallerAddress,
                        (unsigned long long)reinterpret_cast<uint64_t>(Info->si_addr));
  // snprintf returns the length it wanted, so the count is cut to the 255 characters Text can
  // hold.
  if (N > 0) (void)!write(2, Text, (size_t)std::min(N, (int)sizeof Text - 1));
  // Leaves without running destructors or flushing streams, with the same status that ExitStatusOf
  // gives a fault.
  _exit(2);
}

void CatchHostFaults() {
  // Start calls this for each Machine, but the handlers belong to the whole process.
  static bool Done = false;
  if (Done) return;
  Done = true;
  static std::vector<char> AltStack(64 * 1024);
  stack_t Alt{};
  Alt.ss_sp = AltStack.data();
  Alt.ss_size = AltStack.size();
  sigaltstack(&Alt, nullptr);
  struct sigaction A {};
  A.sa_sigaction = HostFault;
  A.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&A.sa_mask);
  sigaction(SIGSEGV, &A, nullptr);
  sigaction(SIGBUS, &A, nullptr);
}

using HostRoutine = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                        uint64_t, uint64_t, uint64_t, uint64_t);

// Platform routines have their own prototypes; every one of them is called with ten integer
// arguments, which the Microsoft x64 convention makes harmless (the callee ignores the rest).
__attribute__((no_sanitize("function"))) uint64_t CallHost(void *Routine, const uint64_t *A) {
  return reinterpret_cast<HostRoutine>(Routine)(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9]);
}

void CoroutineMain() {
  // makecontext passes no argument here, so the coroutine finds itself through gCurrent, which
  // Resume sets before switching.
  Machine::Coroutine *C = gCurrent;
#ifdef VP_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &C->CallerBottom, &C->CallerSize);
#endif
  C->Result = CallHost(C->Host, C->Args);
  C->Done = true;
#ifdef VP_ASAN
  // The null first argument tells AddressSanitizer that this stack is being left for good.
  __sanitizer_start_switch_fiber(nullptr, C->CallerBottom, C->CallerSize);
#endif
  swapcontext(&C->Self, &C->Caller);
  std::abort();  // a finished routine is never resumed
}

std::string Hex(uint64_t V) {
  char T[24];
  std::snprintf(T, sizeof T, "0x%llX", (unsigned long long)V);
  return T;
}

// User is the Machine that Start passed to uc_hook_add.
Machine *M(void *User) { return static_cast<Machine *>(User); }
void CodeHook(uc_engine *, uint64_t Address, uint32_t, void *User) { M(User)->OnCode(Address); }
void BlockHook(uc_engine *, uint64_t Address, uint32_t, void *User) { M(User)->OnBlock(Address); }
uint32_t InHook(uc_engine *, uint32_t Port, int Size, void *User) { return M(User)->OnIn(Port, Size); }
void OutHook(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *User) { M(User)->OnOut(Port, Size, Value); }
int CpuidHook(uc_engine *, void *User) { return M(User)->OnCpuid() ? 1 : 0; }
bool InvalidHook(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User) {
  return M(User)->OnInvalidMemory(Type, Address, Size);
}
void InterruptHook(uc_engine *, uint32_t Number, void *User) { M(User)->OnInterrupt(Number); }

uint64_t MmioReadHook(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
  // User points to the base of the mapped window, and Unicorn passes only the offset from it.
  uint64_t Address = *static_cast<const uint64_t *>(User) + Offset;
  // Windows cover whole pages, so an address in one may belong to no device: reads then give all
  // ones and writes are dropped.
  if (!Board().Cpu.FindMmioDevice(Address)) return ~0ull;
  return Board().Cpu.MmioRead(Address, (int)Size);
}
void MmioWriteHook(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
  uint64_t Address = *static_cast<const uint64_t *>(User) + Offset;
  if (Board().Cpu.FindMmioDevice(Address)) Board().Cpu.MmioWrite(Address, (int)Size, Value);
}

// In the order of the x86 register encoding, so a ModRM or REX-extended number is the index: 4 is
// RSP, 8 is R8.
const int kGpr[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
                      UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                      UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

}  // namespace

Machine::Machine() = default;

Machine::~Machine() {
  if (Uc_) uc_close(Uc_);
}

void *Machine::Export(void *HostRoutine, const char *Name) {
  // Exporting a routine again gives its first address and keeps its first name.
  for (size_t i = 0; i < Traps_.size(); i++)
    if (Traps_[i].Host == HostRoutine) return reinterpret_cast<void *>(kTrapBase + (kFirstExport + i) * kTrapStride);
  if (kFirstExport + Traps_.size() >= kTrapCount) {
    std::fprintf(stderr, "boardsim: too many platform routines\n");
    std::abort();
  }
  Traps_.push_back({HostRoutine, Name ? Name : "?"});
  // The two return slots come first, so the third routine exported gets slot 4.
  return reinterpret_cast<void *>(kTrapBase + (kFirstExport + Traps_.size() - 1) * kTrapStride);
}

std::string Machine::TrapName(uint64_t Address) const {
  if (Address < kTrapBase || Address >= kTrapBase + kTrapSize) return "";
  // Division by the stride gives an address inside a slot the same name as the slot's start.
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
  // Only the address is kept, so the image must outlive its use by this Machine.
  Image_ = &Image;
  StackTop_ = GuestStackTop;
  CatchHostFaults();
  Budget_ = InstructionBudget;
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &Uc_) != UC_ERR_OK) throw InputError("cannot create the emulated processor");
  auto Check = [](uc_err E, const std::string &What) {
    if (E != UC_ERR_OK) throw InputError("cannot map " + What + ": " + uc_strerror(E));
  };
  // The arena is mapped without execute rights, so a guest jump into it ends as a fetch fault.
  Check(uc_mem_map_ptr(Uc_, vp::kArenaBase, vp::kArenaSize, UC_PROT_READ | UC_PROT_WRITE,
                       reinterpret_cast<void *>(vp::kArenaBase)),
        "the memory arena");
  // Unicorn maps whole pages: a size of 0x4201 becomes 0x5000.
  uint64_t ImageSize = (Image.SizeOfImage + 4095) & ~4095ull;
  // Everything starts read-only, and the sections then get their own rights; headers and gaps keep
  // this one.
  Check(uc_mem_map_ptr(Uc_, Image.LoadedBase, ImageSize, UC_PROT_READ, reinterpret_cast<void *>(Image.LoadedBase)),
        "the image");
  // With a smaller alignment, sections can share a page and their rights cannot be told apart, so
  // the whole image gets all rights.
  if (Image.SectionAlignment >= 4096) {
    for (const ImageSection &S : Image.Sections) {
      uint32_t Prot = (S.Read ? UC_PROT_READ : 0) | (S.Write ? UC_PROT_WRITE : 0) | (S.Execute ? UC_PROT_EXEC : 0);
      if (S.Size) Check(uc_mem_protect(Uc_, Image.LoadedBase + S.Rva, S.Size, Prot), "section " + S.Name);
    }
  } else {
    Check(uc_mem_protect(Uc_, Image.LoadedBase, ImageSize, UC_PROT_ALL), "the image");
  }
  Check(uc_mem_map(Uc_, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC), "the trap page");
  std::vector<uint8_t> Returns(kTrapSize, 0xC3);  // every trap is a RET, run after the platform routine
  uc_mem_write(Uc_, kTrapBase, Returns.data(), Returns.size());

  // Device registers: every page that holds a device of the processor model.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (const vp::MmioDevice &D : Board().Cpu.MmioDevices()) {
    if (D.Size == 0) continue;
    // Widened to page bounds: base 0xD0000010 with size 0x20 gives 0xD0000000 to 0xD0001000.
    uint64_t Lo = D.Base & ~4095ull, Hi = (D.Base + D.Size + 4095) & ~4095ull;
    Ranges.push_back({Lo, Hi});
  }
  std::sort(Ranges.begin(), Ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> Merged;
  for (auto R : Ranges) {
    // Unicorn refuses to map a page twice, so ranges that overlap or touch are joined. Comparing
    // with the last one alone is enough because they are sorted.
    if (!Merged.empty() && R.first <= Merged.back().second)
      Merged.back().second = std::max(Merged.back().second, R.second);
    else
      Merged.push_back(R);
  }
  for (auto R : Merged) {
    // Each base is allocated by itself, so the pointer given to the hooks stays valid when the
    // vector grows.
    MmioWindows_.push_back(std::make_unique<uint64_t>(R.first));
    Check(uc_mmio_map(Uc_, R.first, R.second - R.first, MmioReadHook, MmioWindows_.back().get(), MmioWriteHook,
                      MmioWindows_.back().get()),
          "device registers at " + Hex(R.first));
  }

  uc_hook H;
  // A range that begins at 1 and ends at 0 makes Unicorn call the hook for every address.
  uc_hook_add(Uc_, &H, UC_HOOK_CODE, (void *)CodeHook, this, 1, 0);
  uc_hook_add(Uc_, &H, UC_HOOK_BLOCK, (void *)BlockHook, this, 1, 0);
  uc_hook_add(Uc_, &H, UC_HOOK_INSN, (void *)InHook, this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(Uc_, &H, UC_HOOK_INSN, (void *)OutHook, this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(Uc_, &H, UC_HOOK_INSN, (void *)CpuidHook, this, 1, 0, UC_X86_INS_CPUID);
  uc_hook_add(Uc_, &H, UC_HOOK_MEM_INVALID, (void *)InvalidHook, this, 1, 0);
  uc_hook_add(Uc_, &H, UC_HOOK_INTR, (void *)InterruptHook, this, 1, 0);
}

std::string Machine::BytesAt(uint64_t Address) {
  // Fifteen bytes is the longest x86 instruction. Near the end of a mapping the read is retried
  // with one byte less each time until it succeeds.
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

void Machine::Abort(StopKind Kind, const std::string &Reason, uint64_t Address) {
  // The first cause wins: a stop is only requested, and another hook may still fire before Unicorn
  // leaves.
  if (Pending_ == Pending::Abort) return;
  AbortOutcome_ = {};
  AbortOutcome_.Kind = Kind;
  AbortOutcome_.Reason = Reason;
  AbortOutcome_.Address = Address;
  AbortOutcome_.Instruction = BytesAt(Address);
  Pending_ = Pending::Abort;
  uc_emu_stop(Uc_);
}

// The calls a finished routine logged, less those that routines it waited for have claimed.
void Machine::ClaimCalls(const Coroutine &C) {
  // Callers_ runs parallel to Board().Calls, with 0 for a call not yet claimed. If an outer
  // routine logs call 5 and a nested one logs 6 and 7, the nested one finishes first and claims
  // its two, which leaves 5 to the outer.
  size_t End = Board().Calls.size();
  if (Callers_.size() < End) Callers_.resize(End, 0);
  for (size_t i = C.FirstCall; i < End; i++)
    if (Callers_[i] == 0) Callers_[i] = C.CallerAddress;
}

Machine::Coroutine *Machine::NewCoroutine() {
  Coroutine *C = nullptr;
  for (auto &Free : Coroutines_)
    if (!Free->Busy) {
      C = Free.get();
      break;
    }
  if (!C) {
    Coroutines_.push_back(std::make_unique<Coroutine>());
    C = Coroutines_.back().get();
    C->StackSize = kCoroutineStack;
    C->Stack = std::malloc(kCoroutineStack);
  }
  // A stack in use before may still carry AddressSanitizer marks from frames that never returned.
  vp::UnpoisonMemory(C->Stack, C->StackSize);
  C->Busy = true;
  C->Done = C->WantsCall = false;
  // makecontext requires a context that getcontext has filled in.
  getcontext(&C->Self);
  C->Self.uc_stack.ss_sp = C->Stack;
  C->Self.uc_stack.ss_size = C->StackSize;
  // With no linked context, returning from CoroutineMain would end the thread, which is why it
  // switches away instead.
  C->Self.uc_link = nullptr;
  makecontext(&C->Self, CoroutineMain, 0);
  return C;
}

// Runs C until its routine finishes or waits in Call for guest code; the caller tells the two
// apart by Done.
void Machine::Resume(Coroutine *C) {
  Coroutine *Previous = gCurrent;
  gCurrent = C;
#ifdef VP_ASAN
  void *Fake = nullptr;
  __sanitizer_start_switch_fiber(&Fake, C->Stack, C->StackSize);
#endif
  swapcontext(&C->Caller, &C->Self);
#ifdef VP_ASAN
  __sanitizer_finish_switch_fiber(Fake, nullptr, nullptr);
#endif
  gCurrent = Previous;
}

void Machine::OnCode(uint64_t Address) {
  // With a budget of 1000, the 1001st instruction aborts. The RET in a trap slot counts as well.
  if (++Instructions_ > Budget_) {
    Abort(StopKind::Budget, "instruction budget of " + std::to_string(Budget_) + " instructions used up", Address);
    return;
  }
  // The unsigned difference wraps for addresses below the trap page, so one comparison tests both
  // ends.
  if (Address - kTrapBase < kTrapSize) {
    uint64_t Index = (Address - kTrapBase) / kTrapStride;
    if (Index == 0 || Index == 1) {
      // Only the kind of return is noted here; Loop reads RAX once Unicorn has stopped.
      Pending_ = Index == 0 ? Pending::TopReturn : Pending::NestedReturn;
      uc_emu_stop(Uc_);
      return;
    }
    if (Index - kFirstExport >= Traps_.size()) {
      Abort(StopKind::Fault, "jump into the trap page outside any platform routine", Address);
      return;
    }
    uint64_t Rsp = Reg(UC_X86_REG_RSP);
    // The stack is read below through host pointers, so it is checked first: the return address,
    // 0x20 bytes of home space and six arguments end at 0x58.
    if (!vp::Arena::Get().Contains(Rsp, 0x60)) {
      Abort(StopKind::Fault, "platform routine called with a stack outside the board's memory", Address);
      return;
    }
    // Work inside a platform routine is native and adds no guest instructions, so calls have a
    // limit of their own.
    if (++ServiceCalls_ > kServiceCallLimit) {
      Abort(StopKind::Budget, "budget of " + std::to_string(kServiceCallLimit) + " platform routine calls used up",
            Address);
      return;
    }
    SideEffect();
    Coroutine *C = NewCoroutine();
    C->Host = Traps_[Index - kFirstExport].Host;
    C->Name = Traps_[Index - kFirstExport].Name.c_str();
    C->Args[0] = Reg(UC_X86_REG_RCX);
    C->Args[1] = Reg(UC_X86_REG_RDX);
    C->Args[2] = Reg(UC_X86_REG_R8);
    C->Args[3] = Reg(UC_X86_REG_R9);
    // In the Microsoft x64 convention the fifth argument lies at RSP + 0x28 on entry. Six slots
    // are copied whatever the routine takes.
    std::memcpy(&C->Args[4], reinterpret_cast<const void *>(Rsp + 0x28), 6 * 8);
    uint64_t ReturnAddress;
    std::memcpy(&ReturnAddress, reinterpret_cast<const void *>(Rsp), 8);
    C->CallerAddress = ReturnAddress;
    // Taken before the routine runs, so that ClaimCalls covers what it logs from its first call
    // on.
    C->FirstCall = Board().Calls.size();
    Resume(C);
    if (C->Done) {
      ClaimCalls(*C);
      SetReg(UC_X86_REG_RAX, C->Result);  // the trap's RET then returns to the caller
      C->Busy = false;
      return;
    }
    // The routine wants guest code, which this hook cannot run while Unicorn is still inside it.
    // The frame keeps what is needed to return later, and Loop takes over.
    Frames_.push_back({C, Rsp, ReturnAddress});
    Pending_ = Pending::ServiceYield;
    uc_emu_stop(Uc_);
    return;
  }
  // EmulateSpecial reads up to four bytes through a host pointer, so they must lie inside the
  // image.
  if (Image_->Contains(Address) && Address + 4 <= Image_->LoadedBase + Image_->SizeOfImage) EmulateSpecial(Address);
}

// The instructions the emulator cannot leave to Unicorn: MSR access, the time-stamp counter,
// moves to and from CR4 and the debug registers (the board's values, not Unicorn's), PAUSE.
bool Machine::EmulateSpecial(uint64_t Address) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Address);
  unsigned Rex = 0, N = 0;
  if ((P[0] & 0xF0) == 0x40) {
    Rex = P[0];
    N = 1;
  }
  // PAUSE still runs on Unicorn, hence false; the side effect shows OnBlock that the loop is
  // waiting on the board.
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
      // The value is joined from two halves: EDX 1 and EAX 2 give 0x100000002.
      Cpu.WriteMsr((uint32_t)Low32(UC_X86_REG_RCX), (Low32(UC_X86_REG_RDX) << 32) | Low32(UC_X86_REG_RAX));
      break;
    case 0x31:
    case 0x32: {
      uint64_t V = Op == 0x31 ? Cpu.ReadTimeStamp() : Cpu.ReadMsr((uint32_t)Low32(UC_X86_REG_RCX));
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
      unsigned Special = ((ModRm >> 3) & 7) | ((Rex & 4) ? 8 : 0);
      int Gpr = kGpr[(ModRm & 7) | ((Rex & 1) ? 8 : 0)];
      uint64_t *Target = nullptr;
      bool Control = Op == 0x20 || Op == 0x22;
      if (Control && Special == 4) Target = &Cpu.Cr4;
      if (!Control && Special == 2) Target = &Cpu.Dr2;
      if (!Control && Special == 3) Target = &Cpu.Dr3;
      if (!Control && Special == 7) Target = &Cpu.Dr7;
      // Other control and debug registers are left to Unicorn.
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
  SetReg(UC_X86_REG_RIP, Address + Length);
  return true;
}

void Machine::OnBlock(uint64_t Address) {
  // Counts how often one block follows itself with no side effect in between. A loop of several
  // blocks resets the count at each block, so the instruction budget has to end it.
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

uint32_t Machine::OnIn(uint32_t Port, int Size) {
  // Noted so that a loop polling a port is not taken for an endless one.
  SideEffect();
  return Board().Cpu.IoRead((uint16_t)Port, Size);
}

void Machine::OnOut(uint32_t Port, int Size, uint32_t Value) {
  SideEffect();
  if (Port == 0x99CC) {
    // The registers go in before IoWrite, which would otherwise be served with those of an earlier
    // access.
    vp::DebugPortRegisters &R = Board().Cpu.TransferRegisters;
    R.Eax = (uint32_t)Reg(UC_X86_REG_RAX);
    R.Ebx = (uint32_t)Reg(UC_X86_REG_RBX);
    R.Ecx = (uint32_t)Reg(UC_X86_REG_RCX);
    R.Edx = (uint32_t)Reg(UC_X86_REG_RDX);
  }
  Board().Cpu.IoWrite((uint16_t)Port, Size, Value);
  TrackFatalStopPort(Port, Size, Value);
}

void Machine::TrackFatalStopPort(uint32_t Port, int Size, uint32_t Value) {
  // A fatal stop is followed step by step: this write opens a record, the next 32-bit write to
  // port 0x80 gives its code, and OnCpuid then sees whether the probe is answered.
  if (Port == 0xE0 && Size == 2 && Value == 0xDEAD) {
    FatalStops_.push_back({});
    StopState_ = StopState::AwaitCode;
    return;
  }
  if (Port != 0x80 || Size != 4 || FatalStops_.empty()) return;
  FatalStopRecord &S = FatalStops_.back();
  if (StopState_ == StopState::AwaitCode) {
    S.Code = Value;
    S.CodeSeen = true;
    StopState_ = StopState::AwaitProbe;
  } else if (StopState_ == StopState::Scrolling) {
    S.Scrolled.push_back(Value);
    // The guest would go on writing values without end, so the run stops once enough are recorded.
    if (S.Scrolled.size() >= kScrollValues) {
      StopState_ = StopState::None;
      char T[96];
      std::snprintf(T, sizeof T, "fatal stop 0x%X with a silent probe: the display scrolls for ever", S.Code);
      Abort(StopKind::FatalStop, T, Reg(UC_X86_REG_RIP));
    }
  }
}

bool Machine::OnCpuid() {
  SideEffect();
  uint32_t A = (uint32_t)Reg(UC_X86_REG_RAX), B = (uint32_t)Reg(UC_X86_REG_RBX), C = (uint32_t)Reg(UC_X86_REG_RCX),
           D = (uint32_t)Reg(UC_X86_REG_RDX);
  uint64_t Rsi = Reg(UC_X86_REG_RSI);
  uint16_t Si = (uint16_t)Rsi;
  // Saved because Cpuid overwrites A with its result.
  uint32_t Leaf = A;
  Board().Cpu.Cpuid(A, B, C, D, Si);
  SetReg(UC_X86_REG_RAX, A);
  SetReg(UC_X86_REG_RBX, B);
  SetReg(UC_X86_REG_RCX, C);
  SetReg(UC_X86_REG_RDX, D);
  SetReg(UC_X86_REG_RSI, (Rsi & ~0xFFFFull) | Si);
  if (Leaf == vp::kEscapeProbeLeaf && StopState_ == StopState::AwaitProbe && !FatalStops_.empty()) {
    FatalStops_.back().Probed = true;
    // A nonzero SI counts as an answer and ends the tracking; zero means that the values written
    // to port 0x80 next are collected.
    FatalStops_.back().Returned = Si != 0;
    StopState_ = Si != 0 ? StopState::None : StopState::Scrolling;
  }
  return true;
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
  // On a failed fetch the bad address is itself the place of the fault; otherwise it is the
  // instruction making the access.
  uint64_t Rip = Type == UC_MEM_FETCH_UNMAPPED || Type == UC_MEM_FETCH_PROT ? Address : Reg(UC_X86_REG_RIP);
  Abort(StopKind::Fault, std::string(What) + " at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)", Rip);
  // Must follow Abort, which clears the whole outcome first.
  AbortOutcome_.DataAddress = Address;
  AbortOutcome_.HasDataAddress = true;
  // False tells Unicorn that the access was not repaired, so emulation ends.
  return false;
}

void Machine::OnInterrupt(uint32_t Number) {
  Abort(StopKind::Fault, "processor exception " + std::to_string(Number), Reg(UC_X86_REG_RIP));
}

void Machine::EnterGuest(uint64_t Routine, const std::vector<uint64_t> &Args, uint64_t CallRsp, uint64_t ReturnTo) {
  // Lays out the stack as a CALL would leave it: return address at CallRsp, the sixth argument at
  // CallRsp + 0x30. These are plain host writes, so the caller must pass a CallRsp in mapped
  // memory.
  std::memcpy(reinterpret_cast<void *>(CallRsp), &ReturnTo, 8);
  for (size_t i = 4; i < Args.size(); i++)
    std::memcpy(reinterpret_cast<void *>(CallRsp + 0x28 + 8 * (i - 4)), &Args[i], 8);
  const int ArgRegs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  for (size_t i = 0; i < 4; i++) SetReg(ArgRegs[i], i < Args.size() ? Args[i] : 0);
  SetReg(UC_X86_REG_RSP, CallRsp);
  SetReg(UC_X86_REG_RIP, Routine);
}

RunOutcome Machine::Loop() {
  for (;;) {
    Pending_ = Pending::None;
    // Continues wherever a hook or EnterGuest left RIP; the zeros mean no time or count limit.
    uc_err E = uc_emu_start(Uc_, Reg(UC_X86_REG_RIP), kNeverTrap, 0, 0);
    // Tested before E, because an invalid access sets both and the recorded outcome says more than
    // Unicorn's error.
    if (Pending_ == Pending::Abort) return AbortOutcome_;
    if (E != UC_ERR_OK) {
      RunOutcome O;
      O.Kind = StopKind::Fault;
      O.Address = Reg(UC_X86_REG_RIP);
      O.Reason = uc_strerror(E);
      O.Instruction = BytesAt(O.Address);
      return O;
    }
    switch (Pending_) {
      case Pending::TopReturn: {
        RunOutcome O;
        O.Rax = Reg(UC_X86_REG_RAX);
        // The guest left a nested call without returning through it, so a routine's host stack is
        // still waiting.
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
        // Nested calls end in reverse order, so the innermost frame is the one to resume.
        Coroutine *C = Frames_.back().C;
        C->CallResult = Reg(UC_X86_REG_RAX);
        C->WantsCall = false;
        Resume(C);
        break;
      }
      // OnCode has already pushed the frame, which is handled below.
      case Pending::ServiceYield:
        break;
      default: {
        RunOutcome O;
        O.Kind = StopKind::Fault;
        O.Address = Reg(UC_X86_REG_RIP);
        O.Reason = "the emulated processor stopped without a cause";
        O.Instruction = BytesAt(O.Address);
        return O;
      }
    }
    // The waiting platform routine has either finished or asks for a guest call.
    Frame F = Frames_.back();
    if (F.C->Done) {
      ClaimCalls(*F.C);
      SetReg(UC_X86_REG_RAX, F.C->Result);
      // Does the work of the trap's RET, which did not run because Unicorn was stopped at it: the
      // return address is popped and RIP set to it.
      SetReg(UC_X86_REG_RSP, F.EntryRsp + 8);
      SetReg(UC_X86_REG_RIP, F.ReturnAddress);
      F.C->Busy = false;
      Frames_.pop_back();
      continue;
    }
    // Leaves 0x200 bytes below the waiting frame, then aligns to 16 and subtracts 8, as RSP stands
    // after a CALL. An EntryRsp of 0x7F38 gives 0x7D28.
    uint64_t CallRsp = ((F.EntryRsp - 0x200) & ~0xFull) - 8;
    if (!vp::Arena::Get().Contains(CallRsp - 0x1000, 0x2000)) {
      RunOutcome O;
      O.Kind = StopKind::Fault;
      O.Reason = "guest stack exhausted by nested calls";
      return O;
    }
    EnterGuest(F.C->CallRoutine, F.C->CallArgs, CallRsp, kNestedReturnTrap);
  }
}

RunOutcome Machine::Run(uint64_t Routine, const std::vector<uint64_t> &Args) {
  // After a stop, later runs execute nothing and get the same outcome again.
  if (Stopped_) return LastStop_;
  Running_ = true;
  // No block starts at this address, so repeats counted in an earlier run do not carry over.
  LastBlock_ = ~0ull;
  // The 0x100 bytes kept above hold the stacked arguments.
  EnterGuest(Routine, Args, ((StackTop_ - 0x100) & ~0xFull) - 8, kExitTrap);
  RunOutcome O = Loop();
  Running_ = false;
  LastOutcome_ = O;
  if (O.Kind != StopKind::Returned) {
    Stopped_ = true;
    LastStop_ = O;
    // Platform routines that waited for guest code are abandoned, never resumed.
    Frames_.clear();
    for (auto &C : Coroutines_) C->Busy = false;
  }
  return O;
}

uint64_t Machine::Call(const void *Routine, const std::vector<uint64_t> &Args) {
  uint64_t Address = reinterpret_cast<uint64_t>(Routine);
  uint64_t A[10] = {};
  for (size_t i = 0; i < Args.size() && i < 10; i++) A[i] = Args[i];
  // Platform code may hold a trap address too; the routine behind it is called directly, without
  // the emulator.
  if (Address - kTrapBase < kTrapSize) {
    uint64_t Index = (Address - kTrapBase) / kTrapStride;
    if (Index >= kFirstExport && Index - kFirstExport < Traps_.size())
      return CallHost(Traps_[Index - kFirstExport].Host, A);
  }
  // A routine of the host program (a platform model's own callback) is called directly; any
  // other address is guest code, and an address outside the image faults on the emulator.
  Dl_info Info;
  // dladdr succeeds for addresses in the host program or its libraries. This must precede the
  // guest paths, which would fault on host code.
  if (dladdr(Routine, &Info) != 0 && Info.dli_fname != nullptr) return CallHost(const_cast<void *>(Routine), A);
  if (Stopped_) return 0;
  if (gCurrent) {
    Coroutine *C = gCurrent;
    // Publishes the request and switches back to Resume's caller. The switch returns here only
    // after Loop has run the guest code and stored CallResult.
    C->WantsCall = true;
    C->CallRoutine = Address;
    C->CallArgs = Args;
#ifdef VP_ASAN
    __sanitizer_start_switch_fiber(&C->FakeStack, C->CallerBottom, C->CallerSize);
#endif
    swapcontext(&C->Self, &C->Caller);
#ifdef VP_ASAN
    __sanitizer_finish_switch_fiber(C->FakeStack, &C->CallerBottom, &C->CallerSize);
#endif
    return C->CallResult;
  }
  // Guest code is running but no coroutine is current, so there is no separate stack to wait on.
  if (Running_) {
    std::fprintf(stderr, "boardsim: a device model called guest code during an access; not supported\n");
    std::abort();
  }
  return Run(Address, Args).Rax;
}

}  // namespace boardsim
