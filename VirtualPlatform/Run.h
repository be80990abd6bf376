// Running driver code on a stack in the memory arena, and ending such a run from inside
// (an endless halt, a stop requested by a test, an access the board cannot serve).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vp {

struct RunResult {
  bool Completed = false;   // the routine returned
  std::string AbortReason;  // why the run was ended otherwise
};

// Runs Routine on the arena stack. Nested calls run directly on the current stack.
RunResult RunOnArenaStack(const std::function<void()> &Routine);
// The same on a stack the caller gives (Size bytes from Stack, in the arena).
RunResult RunOnStack(const std::function<void()> &Routine, void *Stack, size_t Size);
// Ends the current run; when no run is active, reports the reason and aborts the process.
// The abandoned frames are never resumed, so callers pass plain text, not owned strings.
[[noreturn]] void AbortRun(const char *Reason);
// The same, with an address appended to the reason ("<What> at 0x<Address>").
[[noreturn]] void AbortRunAt(const char *What, uint64_t Address);

// Puts every module global of the driver back to its value at load time.
void RestoreDriverGlobals();

}  // namespace vp
