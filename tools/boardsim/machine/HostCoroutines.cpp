// The host coroutines: every platform routine reached through a trap address runs on a host
// stack of its own, so that it can wait for guest code (a notify function called from
// SignalEvent) while the emulated processor runs that code.
#include <signal.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Arena.h"
#include "HostSignals.h"
#include "MachineInternal.h"
#include "Names.h"
#include "Platform.h"
#include "Sanitizer.h"

// BoardsimSwitchStack(From, To): rdi = where to save this stack's pointer, rsi = the stack to go on.
asm(R"(
  .text
  .globl BoardsimSwitchStack
  .type BoardsimSwitchStack, @function
BoardsimSwitchStack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size BoardsimSwitchStack, .-BoardsimSwitchStack
)");

namespace boardsim {

using vp::Board;

namespace machine {

Machine::Coroutine *gCurrent = nullptr;
bool gAbortOnHostFault = false;

namespace {

// A platform routine given a bad address by the guest faults on the host. That ends the run
// with a one-line message instead of a crash; the report cannot be trusted any more.
void HostFault(int Signal, siginfo_t *Info, void *) {
  if (!gCurrent || (Signal != SIGSEGV && Signal != SIGBUS)) return;
  char Text[256];
  int N = std::snprintf(Text, sizeof Text,
                        "boardsim: emulation fault: the platform routine %s, called from 0x%llX, was given an address "
                        "outside the board's memory (0x%llX)\n",
                        gCurrent->Name, (unsigned long long)gCurrent->CallerAddress,
                        (unsigned long long)reinterpret_cast<uint64_t>(Info->si_addr));
  if (N > 0) (void)!write(2, Text, (size_t)std::min(N, (int)sizeof Text - 1));
  if (gAbortOnHostFault) std::abort();
  _exit(2);
}

void CoroutineMain() {
  Machine::Coroutine *C = gCurrent;
#ifdef VP_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &C->CallerBottom, &C->CallerSize);
#endif
  C->Result = CallHost(C->Host, C->Args);
  C->Done = true;
#ifdef VP_ASAN
  __sanitizer_start_switch_fiber(nullptr, C->CallerBottom, C->CallerSize);
#endif
  BoardsimSwitchStack(&C->SelfSp, C->CallerSp);
  std::abort();  // a finished routine is never resumed
}

}  // namespace

void CatchHostFaults() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  CatchHostFaultsWith(HostFault);
}

using HostRoutine = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                        uint64_t, uint64_t, uint64_t, uint64_t);

// Platform routines have their own prototypes; every one of them is called with ten integer
// arguments, which the Microsoft x64 convention makes harmless (the callee ignores the rest).
__attribute__((no_sanitize("function"))) uint64_t CallHost(void *Routine, const uint64_t *A) {
  return reinterpret_cast<HostRoutine>(Routine)(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9]);
}

}  // namespace machine

using namespace machine;

// The calls a finished routine logged, less those that routines it waited for have claimed.
void Machine::ClaimCalls(const Coroutine &C) {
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
  if (C->Abandoned) vp::UnpoisonMemory(C->Stack, C->StackSize);
  C->Abandoned = false;
  C->Busy = true;
  C->Done = C->WantsCall = false;
  // A fresh stack as BoardsimSwitchStack leaves one: the control words, six callee-saved
  // registers, then the address to go on at, with the alignment of a call.
  auto *Top = reinterpret_cast<uint64_t *>((reinterpret_cast<uintptr_t>(C->Stack) + C->StackSize) & ~uintptr_t(15));
  uint64_t *Sp = Top - 2;
  Sp[0] = reinterpret_cast<uint64_t>(&CoroutineMain);
  Sp[1] = 0;
  Sp -= 6;
  for (int i = 0; i < 6; i++) Sp[i] = 0;
  Sp -= 1;
  Sp[0] = 0x1F80 | (uint64_t)0x037F << 32;  // MXCSR and the x87 control word as at process start
  C->SelfSp = Sp;
  return C;
}

void Machine::Resume(Coroutine *C) {
  Coroutine *Previous = gCurrent;
  gCurrent = C;
#ifdef VP_ASAN
  void *Fake = nullptr;
  __sanitizer_start_switch_fiber(&Fake, C->Stack, C->StackSize);
#endif
  BoardsimSwitchStack(&C->CallerSp, C->SelfSp);
#ifdef VP_ASAN
  __sanitizer_finish_switch_fiber(Fake, nullptr, nullptr);
#endif
  gCurrent = Previous;
}

// A guest call of a platform routine's trap address: the routine runs on a coroutine; when it
// waits for guest code, the emulator stops so that the loop can run that code.
void Machine::EnterPlatformRoutine(uint64_t Address) {
  uint64_t Index = (Address - kTrapBase) / kTrapStride;
  if (Index == 0 || Index == 1) {
    Pending_ = Index == 0 ? Pending::TopReturn : Pending::NestedReturn;
    StopEmulation();
    return;
  }
  if (Index - kFirstExport >= Traps_.size()) {
    Abort(StopKind::Fault, "jump into the trap page outside any platform routine", Address);
    return;
  }
  // The stack pointer and the four register arguments, in one read of the processor's state.
  uint64_t Rsp = 0, Registers[4] = {};
  int Ids[5] = {UC_X86_REG_RSP, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  void *Values[5] = {&Rsp, &Registers[0], &Registers[1], &Registers[2], &Registers[3]};
  uc_reg_read_batch(Uc_, Ids, Values, 5);
  if (!vp::Arena::Get().Contains(Rsp, 0x60)) {
    Abort(StopKind::Fault, "platform routine called with a stack outside the board's memory", Address);
    return;
  }
  if (++ServiceCalls_ > kServiceCallLimit) {
    Abort(StopKind::Budget, "budget of " + std::to_string(kServiceCallLimit) + " platform routine calls used up",
          Address);
    return;
  }
  SideEffect();
  Coroutine *C = NewCoroutine();
  C->Host = Traps_[Index - kFirstExport].Host;
  C->Name = Traps_[Index - kFirstExport].Name.c_str();
  C->Id = Traps_[Index - kFirstExport].Id;
  std::memcpy(C->Args, Registers, sizeof Registers);
  std::memcpy(&C->Args[4], reinterpret_cast<const void *>(Rsp + 0x28), 6 * 8);
  uint64_t ReturnAddress;
  std::memcpy(&ReturnAddress, reinterpret_cast<const void *>(Rsp), 8);
  C->CallerAddress = ReturnAddress;
  C->FirstCall = Board().Calls.size();
  Resume(C);
  if (C->Done) {
    ClaimCalls(*C);
    SetReg(UC_X86_REG_RAX, C->Result);  // the trap's RET then returns to the caller
    C->Busy = false;
    // The routine may have written into the image: its stale translations go before the
    // guest runs on (the trap page's own are not among them).
    DropStaleCode();
    return;
  }
  Frames_.push_back({C, Rsp, ReturnAddress});
  Pending_ = Pending::ServiceYield;
  StopEmulation();
}

Machine::RoutineCall Machine::Running() const {
  if (!gCurrent) return {};
  return {gCurrent->Id, gCurrent->CallerAddress};
}

void Machine::RefuseAddress(uint64_t Address, uint64_t Length) {
  std::string Routine = gCurrent ? gCurrent->Name : "(the board)";
  uint64_t Caller = gCurrent ? gCurrent->CallerAddress : 0;
  Abort(StopKind::Fault,
        "the platform routine " + Routine + ", called from " + Hex(Caller) +
            ", was given an address outside the board's memory (" + Hex(Address) + ") for " + std::to_string(Length) +
            " bytes",
        Caller);
}

void Machine::EndRun(const std::string &Reason) {
  if (Stopped_) return;
  Abort(StopKind::Budget, Reason, gCurrent ? gCurrent->CallerAddress : Running_ ? AccessInstruction() : 0);
  // Between runs (the board's own work): the machine is stopped from now on.
  if (!Running_) {
    Stopped_ = true;
    LastStop_ = AbortOutcome_;
  }
}

uint64_t Machine::Call(const void *Routine, const std::vector<uint64_t> &Args) {
  uint64_t Address = reinterpret_cast<uint64_t>(Routine);
  uint64_t A[10] = {};
  for (size_t i = 0; i < Args.size() && i < 10; i++) A[i] = Args[i];
  if (Address - kTrapBase < kTrapSize) {
    uint64_t Index = (Address - kTrapBase) / kTrapStride;
    if (Index >= kFirstExport && Index - kFirstExport < Traps_.size())
      return CallHost(Traps_[Index - kFirstExport].Host, A);
  }
  // Any other address is guest code (an address outside the image faults on the emulator),
  // never host code, whatever the guest gave. Once the run is ending, guest code runs no more.
  if (Stopped_ || Pending_ == Pending::Abort) return 0;
  if (gCurrent) {
    Coroutine *C = gCurrent;
    C->WantsCall = true;
    C->CallRoutine = Address;
    C->CallArgs = Args;
#ifdef VP_ASAN
    __sanitizer_start_switch_fiber(&C->FakeStack, C->CallerBottom, C->CallerSize);
#endif
    BoardsimSwitchStack(&C->SelfSp, C->CallerSp);
#ifdef VP_ASAN
    __sanitizer_finish_switch_fiber(C->FakeStack, &C->CallerBottom, &C->CallerSize);
#endif
    return C->CallResult;
  }
  if (Running_) {
    std::fprintf(stderr, "boardsim: a device model called guest code during an access; not supported\n");
    std::abort();
  }
  return Run(Address, Args).Rax;
}

}  // namespace boardsim
