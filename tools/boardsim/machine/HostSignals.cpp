/*
 * Keeps a table of fault handlers and offers each caught signal to them in the order they were
 * added. The first registration also installs the dispatcher and saves the previous actions. If
 * every handler returns, that signal's saved action is restored.
 */
#include "HostSignals.h"

#include <iterator>
#include <vector>

namespace boardsim {
namespace {

constexpr int kMaxHandlers = 4;
HostFaultHandler gHandlers[kMaxHandlers];
int gCount = 0;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction gBefore[std::size(kSignals)];  // as they were

void Dispatch(int Signal, siginfo_t *Info, void *Context) {
  for (int i = 0; i < gCount; i++) gHandlers[i](Signal, Info, Context);
  // Nobody took it: the faulting instruction runs again under the handling from before.
  for (size_t i = 0; i < std::size(kSignals); i++)
    if (kSignals[i] == Signal) sigaction(Signal, &gBefore[i], nullptr);
}

}  // namespace

void CatchHostFaultsWith(HostFaultHandler Handler) {
  for (int i = 0; i < gCount; i++)
    if (gHandlers[i] == Handler) return;
  if (gCount == kMaxHandlers) return;
  gHandlers[gCount++] = Handler;
  // Installing again would save Dispatch itself in gBefore, so a fault nobody takes would repeat
  // for ever.
  if (gCount > 1) return;
  // Static, because the kernel uses this memory after the function has returned.
  static std::vector<char> AltStack(64 * 1024);
  stack_t Alt{};
  Alt.ss_sp = AltStack.data();
  Alt.ss_size = AltStack.size();
  sigaltstack(&Alt, nullptr);
  struct sigaction A {};
  A.sa_sigaction = Dispatch;
  A.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&A.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], &A, &gBefore[i]);
}

}  // namespace boardsim
