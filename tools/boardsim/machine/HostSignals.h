// Host faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) caught on an alternate stack, so that a handler still runs when
// the fault came from a stack that is used up or not the process's own. Each part of boardsim
// that runs code which may fault (the emulator's platform routines, the host build) adds its
// handler; a handler takes the fault (and does not return) when its code was running, or
// returns to pass it on. A fault that no handler takes goes to what handled it before (the
// default action, a sanitizer's or the fuzzer's report).
#pragma once
#include <signal.h>

namespace boardsim {

using HostFaultHandler = void (*)(int Signal, siginfo_t *Info, void *Context);
// Adds Handler (once) after those added before.
void CatchHostFaultsWith(HostFaultHandler Handler);

}  // namespace boardsim
