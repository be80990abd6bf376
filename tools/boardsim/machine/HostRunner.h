// The host build of the driver on the virtual board: the same sources compiled for this
// machine into a shared library, loaded afresh for every run (so its module globals hold their
// load-time values) and called natively on the board's guest stack, in the arena below 4 GiB.
// The library finds the processor seam in this program; platform routines are called directly
// and call the driver back directly, so notifications run when the platform signals them.
#pragma once
#include <cstdint>
#include <string>

#include "CodeRunner.h"

namespace boardsim {

class HostBuild {
 public:
  // Loads the library; throws InputError naming what is wrong.
  static HostBuild Load(const std::string &Path);
  HostBuild(HostBuild &&Other) noexcept;
  HostBuild &operator=(HostBuild &&) = delete;
  ~HostBuild();

  std::string Path;
  uint64_t Base = 0;  // the lowest address of the library's segments
  uint64_t Size = 0;  // up to the end of the highest one
  uint64_t Entry = 0;

  bool Contains(uint64_t Address) const { return Address >= Base && Address - Base < Size; }
  // The exported routine or global at or below Address and the offset from it; "" when none.
  std::string SymbolAt(uint64_t Address, uint64_t *Offset) const;

 private:
  HostBuild() = default;
  void *Handle_ = nullptr;
};

class HostRunner : public CodeRunner {
 public:
  // The guest stack the routines run on.
  void Start(uint64_t StackBase, uint64_t StackSize);

  void *Export(void *HostRoutine, const char *, vp::Service) override { return HostRoutine; }
  uint64_t Call(const void *Routine, const std::vector<uint64_t> &Args) override;
  void RefuseAddress(uint64_t Address, uint64_t Length) override;
  void EndRun(const std::string &Reason) override;
  RunOutcome Run(uint64_t Routine, const std::vector<uint64_t> &Args) override;
  bool Stopped() const override { return Stopped_; }
  bool InGuest() const override { return Running_; }
  const RunOutcome &LastOutcome() const override { return LastOutcome_; }
  const RunOutcome &LastStop() const override { return LastStop_; }
  bool CountsInstructions() const override { return false; }
  uint64_t Instructions() const override { return 0; }
  const std::vector<vp::FatalStopRecord> &FatalStops() const override;
  std::string TrapName(uint64_t) const override { return ""; }
  uint64_t CallerOf(size_t) const override { return 0; }

 private:
  uint64_t StackBase_ = 0, StackSize_ = 0;
  bool Running_ = false;
  bool Stopped_ = false;
  std::string BudgetEnd_;  // the host budget that ended the run, once one has
  RunOutcome LastOutcome_;
  RunOutcome LastStop_;
};

}  // namespace boardsim
