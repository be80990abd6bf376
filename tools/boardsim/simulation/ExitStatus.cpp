#include "ExitStatus.h"

#include "Simulation.h"

namespace boardsim {

ExitStatus ExitStatusOf(const Simulation &S) {
  // A host budget's end leaves the run unfinished, and no report: it outranks everything.
  if (!S.BudgetEnd().empty()) return kExitBudget;
  if (const MemoryCheck *C = S.Checker(); C && !C->Findings().empty()) return kExitMemoryFinding;
  const CodeRunner &M = S.Runner();
  if (!M.Stopped()) return kExitNormal;
  switch (M.LastStop().Kind) {
    case StopKind::Fault:
      return kExitFault;
    case StopKind::Budget:
      return kExitBudget;
    case StopKind::Returned:
    case StopKind::FatalStop:
    case StopKind::Halted:
      break;
  }
  return kExitNormal;
}

}  // namespace boardsim
