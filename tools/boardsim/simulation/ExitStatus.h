// boardsim's exit statuses (docs/board.md's exit table), and which one a run gets when it ended in
// more than one way. boardsim, the differential and the board-run fuzzer all rank a run so.
#pragma once

namespace boardsim {

class Simulation;

enum ExitStatus : int {
  kExitNormal = 0,           // the run ended: every step ran, or a fatal stop's display or a halt ended it
  kExitBadInput = 1,         // a board, file, image or command line that cannot be used: the message only
  kExitFault = 2,            // the guest (or the host build) faulted: the report, then the message
  kExitBudget = 3,           // a budget ran out
  kExitMemoryFinding = 4,    // the memory checker found something (image runs)
  kExitBuildsDisagree = 5,   // --differential: the image's and the host build's reports differ
};

// The status of a run that has ended. A host budget used up (Simulation::BudgetEnd) outranks
// everything: the run stopped short, and boardsim prints its one line alone. A memory finding outranks a fault and a budget used up:
// it is what went wrong first (the report describes how the run ended). A fault or a budget
// used up outranks a normal end, which a fatal stop's display and a halt are.
ExitStatus ExitStatusOf(const Simulation &Run);

}  // namespace boardsim
