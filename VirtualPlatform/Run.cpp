/*
 * Runs driver code on a stack of its own and lets code deep inside it end the run at once.
 * RunOnStack publishes the run in gRun and switches to Trampoline; control comes back when the
 * routine returns or when AbortRun switches away. Abandoned frames are not unwound, so their
 * destructors never run. It also snapshots the driver's globals at start-up, for restoring before
 * a new run.
 */
#include "Run.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Arena.h"
#include "Sanitizer.h"

extern "C" {
// Section bounds supplied by the linker. Being weak, they are null when no such section exists,
// and the snapshot then stays empty.
extern char __start_driver_globals[] __attribute__((weak));
extern char __stop_driver_globals[] __attribute__((weak));
}

namespace vp {
namespace {

constexpr size_t kStackSize = 1 << 20;

struct ActiveRun {
  ucontext_t Caller;
  ucontext_t Driver;
  const std::function<void()> *Routine = nullptr;
  bool Completed = false;
  char AbortReason[160] = {};
  void *Stack = nullptr;
  // The caller's stack, for the sanitizer's switch back to it.
  const void *CallerBottom = nullptr;
  size_t CallerSize = 0;
};

ActiveRun *gRun = nullptr;
bool gOnArenaStack = false;

void Trampoline() {
#ifdef VP_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &gRun->CallerBottom, &gRun->CallerSize);
#endif
  gOnArenaStack = true;
  (*gRun->Routine)();
  gRun->Completed = true;
  gOnArenaStack = false;
#ifdef VP_ASAN
  __sanitizer_start_switch_fiber(nullptr, gRun->CallerBottom, gRun->CallerSize);
#endif
  // Must leave by switching: with uc_link null, returning from here would end the thread.
  swapcontext(&gRun->Driver, &gRun->Caller);
}

// The load-time values of the module globals, taken before any test code runs.
struct GlobalSnapshot {
  std::vector<char> Bytes;
  GlobalSnapshot() {
    if (__start_driver_globals && __stop_driver_globals) Bytes.assign(__start_driver_globals, __stop_driver_globals);
  }
};
GlobalSnapshot &Snapshot() {
  static GlobalSnapshot Instance;
  return Instance;
}
// Forces the snapshot during static initialization. Otherwise the first restore would take it,
// after driver code may have changed the globals.
[[maybe_unused]] GlobalSnapshot &gTakeEarly = Snapshot();

}  // namespace

RunResult RunOnArenaStack(const std::function<void()> &Routine) {
  // A nested call has no context of its own, so an abort inside it ends the outer run.
  if (gRun) {
    Routine();
    return {true, {}};
  }
  return RunOnStack(Routine, Arena::Get().Allocate(kStackSize, 4096), kStackSize);
}

RunResult RunOnStack(const std::function<void()> &Routine, void *Stack, size_t Size) {
  if (gRun) {
    Routine();
    return {true, {}};
  }
  ActiveRun Run;
  Run.Routine = &Routine;
  Run.Stack = Stack;
  UnpoisonMemory(Run.Stack, Size);
  // Fills the context first, as makecontext only modifies an initialized one.
  getcontext(&Run.Driver);
  Run.Driver.uc_stack.ss_sp = Run.Stack;
  Run.Driver.uc_stack.ss_size = Size;
  Run.Driver.uc_link = nullptr;
  makecontext(&Run.Driver, Trampoline, 0);
  gRun = &Run;
#ifdef VP_ASAN
  void *FakeStack = nullptr;
  __sanitizer_start_switch_fiber(&FakeStack, Run.Stack, Size);
#endif
  swapcontext(&Run.Caller, &Run.Driver);
#ifdef VP_ASAN
  __sanitizer_finish_switch_fiber(FakeStack, nullptr, nullptr);
#endif
  gRun = nullptr;
  gOnArenaStack = false;
  // An aborted run leaves its frames' sanitizer markings behind; they are cleared so the memory
  // can be used again.
  UnpoisonMemory(Run.Stack, Size);
  return {Run.Completed, Run.AbortReason};
}

void AbortRunAt(const char *What, uint64_t Address) {
  // Static because this frame is abandoned. The text is copied into the run, cut at 159
  // characters.
  static char Text[160];
  std::snprintf(Text, sizeof Text, "%s at 0x%llX", What, static_cast<unsigned long long>(Address));
  AbortRun(Text);
}

void AbortRun(const char *Reason) {
  // Without a routine running on the run's stack there is no context to switch back to.
  if (!gRun || !gOnArenaStack) {
    std::fprintf(stderr, "virtual platform: %s (outside a driver run)\n", Reason);
    std::abort();
  }
  std::snprintf(gRun->AbortReason, sizeof gRun->AbortReason, "%s", Reason);
  gOnArenaStack = false;
#ifdef VP_ASAN
  __sanitizer_start_switch_fiber(nullptr, gRun->CallerBottom, gRun->CallerSize);
#endif
  swapcontext(&gRun->Driver, &gRun->Caller);
  std::abort();  // never resumed
}

void RestoreDriverGlobals() {
  GlobalSnapshot &S = Snapshot();
  if (!S.Bytes.empty()) std::memcpy(__start_driver_globals, S.Bytes.data(), S.Bytes.size());
}

}  // namespace vp
