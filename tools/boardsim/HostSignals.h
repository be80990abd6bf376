// Host faults (SIGSEGV, SIGBUS) caught on an alternate stack, so that a handler still runs when
// the fault came from a stack that is used up or not the process's own.
#pragma once
#include <signal.h>

namespace boardsim {

void CatchHostFaultsWith(void (*Handler)(int, siginfo_t *, void *));

}  // namespace boardsim
