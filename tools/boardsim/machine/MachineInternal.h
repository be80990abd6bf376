// What the files of the machine share: the host coroutine that runs a platform routine, the
// frame of a routine waiting for guest code, the trap page's layout and the register table.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Machine.h"

namespace boardsim {

// A platform routine running on a host stack of its own, so that it can wait for guest code
// (a notify function called from SignalEvent) while the emulated processor runs that code.
struct Machine::Coroutine {
  void *SelfSp = nullptr, *CallerSp = nullptr;  // saved stack pointers (SwitchStack)
  void *Stack = nullptr;
  size_t StackSize = 0;
  void *Host = nullptr;
  const char *Name = "";
  vp::Service Id = vp::Service::None;
  uint64_t CallerAddress = 0;  // the guest's return address
  size_t FirstCall = 0;        // Board().Calls.size() when the routine started
  uint64_t Args[10] = {};
  uint64_t Result = 0;
  bool Done = false;
  bool Busy = false;
  // Left while it waited for guest code: its stack may still hold the sanitizer's marks of
  // frames that never returned. A routine that finished leaves its stack clean.
  bool Abandoned = false;
  void Abandon() {
    if (Busy) Abandoned = true;
    Busy = false;
  }
  bool WantsCall = false;
  uint64_t CallRoutine = 0;
  std::vector<uint64_t> CallArgs;
  uint64_t CallResult = 0;
  void *FakeStack = nullptr;
  const void *CallerBottom = nullptr;
  size_t CallerSize = 0;
  ~Coroutine() { std::free(Stack); }
};

// A platform routine that is waiting for a guest call to return.
struct Machine::Frame {
  Coroutine *C;
  uint64_t EntryRsp;  // the guest's RSP at the trap: its return address
  uint64_t ReturnAddress;
};

namespace machine {

inline constexpr size_t kCoroutineStack = 512 * 1024;
inline constexpr uint64_t kExitTrap = Machine::kTrapBase;
inline constexpr uint64_t kNestedReturnTrap = Machine::kTrapBase + Machine::kTrapStride;
inline constexpr uint64_t kNeverTrap = Machine::kTrapBase + Machine::kTrapSize - Machine::kTrapStride;
inline constexpr size_t kFirstExport = 2;
inline constexpr size_t kTrapCount = Machine::kTrapSize / Machine::kTrapStride - 1;

// The routine running now on a host coroutine (none while guest code runs at the outermost level).
extern Machine::Coroutine *gCurrent;
extern bool gAbortOnHostFault;  // a host fault aborts instead of ending the process

// Saves the callee-saved registers on the current stack and its pointer in *From, then goes on
// where To was saved: a host coroutine switch without the C library's signal-mask system call.
extern "C" void BoardsimSwitchStack(void **From, void *To);

// Calls a platform routine with ten integer arguments (the Microsoft x64 convention).
uint64_t CallHost(void *Routine, const uint64_t *A);
// Makes a platform routine that faults on a guest-given address end the run with a message.
void CatchHostFaults();

// Whether the instruction at P (Avail bytes readable) is an invalid opcode that the emulator must
// not be given; *What, when given, names it.
bool InvalidOpcode(const uint8_t *P, size_t Avail, std::string *What);

// Whether the emulator holds RIP at the instruction at P (Avail bytes readable) during each of
// its memory accesses, without a code hook there: true for an instruction without a memory
// operand and for the general-purpose loads and stores (moves, arithmetic, stack, strings);
// false for locked, exchanging, vector and x87 accesses, and for whatever is not known here.
bool AccessesKeepRip(const uint8_t *P, size_t Avail);

// Unicorn's register numbers of the general registers, in the processor's encoding order.
extern const int kGpr[16];

}  // namespace machine
}  // namespace boardsim
