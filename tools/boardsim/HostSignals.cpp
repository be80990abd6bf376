/*
 * Routes SIGSEGV and SIGBUS to a given handler on a 64 KiB stack, static because the kernel keeps
 * its address after the call returns.
 */
#include "HostSignals.h"

#include <vector>

namespace boardsim {

void CatchHostFaultsWith(void (*Handler)(int, siginfo_t *, void *)) {
  static std::vector<char> AltStack(64 * 1024);
  stack_t Alt{};
  Alt.ss_sp = AltStack.data();
  Alt.ss_size = AltStack.size();
  sigaltstack(&Alt, nullptr);
  struct sigaction A {};
  A.sa_sigaction = Handler;
  A.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&A.sa_mask);
  sigaction(SIGSEGV, &A, nullptr);
  sigaction(SIGBUS, &A, nullptr);
}

}  // namespace boardsim
