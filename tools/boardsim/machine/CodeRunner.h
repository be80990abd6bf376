// What runs the driver's code on the virtual board: the emulated processor running the image
// (Machine), or the host build of the same sources called natively (HostRunner). The board,
// its steps and the report see only this.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FatalStopObserver.h"
#include "ServiceNames.h"

namespace boardsim {

// How a run of guest code ended.
enum class StopKind {
  Returned,   // the routine returned
  FatalStop,  // a fatal stop whose probe was silent: its display was seen, then the run stopped
  Halted,     // an endless loop without any effect (the halt of slot 3)
  Budget,     // the instruction budget ran out
  Fault,      // the emulated processor could not go on
};
const char *StopKindName(StopKind Kind);

struct RunOutcome {
  StopKind Kind = StopKind::Returned;
  uint64_t Rax = 0;
  std::string Reason;        // for anything but Returned
  uint64_t Address = 0;      // instruction address of a stop or fault
  std::string Instruction;   // bytes at Address, hex
  uint64_t DataAddress = 0;  // for memory faults
  bool HasDataAddress = false;
};

class CodeRunner {
 public:
  virtual ~CodeRunner() = default;

  // For GuestBridge.Export: the address under which driver code calls a platform routine.
  virtual void *Export(void *HostRoutine, const char *Name, vp::Service Id) = 0;
  // For GuestBridge.Call: runs driver code (or a platform routine) and returns RAX.
  virtual uint64_t Call(const void *Routine, const std::vector<uint64_t> &Args) = 0;
  // For GuestBridge.Refused: the running platform routine was handed memory outside the
  // board's; the run ends with a fault.
  virtual void RefuseAddress(uint64_t Address, uint64_t Length) = 0;
  // A host budget of the run is used up (Reason says which): the run ends with StopKind::Budget
  // at the next point where it can stop, as for a refused address.
  virtual void EndRun(const std::string &Reason) = 0;
  // Runs a driver routine from the outside (entry, record slots); the outcome of the outermost
  // run. After a run that did not return, the runner is stopped for good.
  virtual RunOutcome Run(uint64_t Routine, const std::vector<uint64_t> &Args) = 0;
  virtual bool Stopped() const = 0;
  virtual bool InGuest() const = 0;
  virtual const RunOutcome &LastOutcome() const = 0;
  virtual const RunOutcome &LastStop() const = 0;

  // The emulator counts the instructions it runs; the host build does not.
  virtual bool CountsInstructions() const = 0;
  virtual uint64_t Instructions() const = 0;
  // The fatal stops the processor model's observer has seen.
  virtual const std::vector<vp::FatalStopRecord> &FatalStops() const = 0;
  // The return address in driver code of the call that made each fatal stop (FatalStops() by
  // index); 0 when unknown.
  virtual uint64_t FatalStopCaller(size_t) const { return 0; }
  // The name of a platform routine's address as driver code sees it ("" for any other).
  virtual std::string TrapName(uint64_t Address) const = 0;
  // The return address in driver code of the platform routine call that logged each service
  // call (Board().Calls by index); 0 when unknown or when the board itself made the call.
  virtual uint64_t CallerOf(size_t CallIndex) const = 0;
};

}  // namespace boardsim
