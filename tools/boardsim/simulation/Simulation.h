// One run of an image on the virtual board: the board set up from its description, the image
// loaded and entered, then the board's sequence of later events.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Devices.h"
#include "LinkerMap.h"
#include "HostRunner.h"
#include "Machine.h"
#include "MemoryCheck.h"
#include "PeImage.h"
#include "SymbolFile.h"

namespace boardsim {

// A run of guest code that the board started (the entry, a slot, a notification).
struct GuestRun {
  std::string Routine;  // named from the map when there is one
  uint64_t Address = 0;
  RunOutcome Outcome;
  bool HasResult = false;  // the routine returns a value (the entry); the others return nothing
};

struct StepResult {
  std::string What;  // "entry", "slot 3", "install ready_to_lock", "ready-to-boot"
  bool Ran = false;
  std::string Note;                   // why it did not run, or what it found
  size_t FirstCall = 0, EndCall = 0;  // its range of the service call log
  std::vector<GuestRun> Runs;
  std::vector<std::pair<size_t, uint8_t>> Written;  // slot 7: destination bytes written (offset, value)
};

// An image with its emulated processor. A fresh one for each run, or one kept across runs (the
// fuzzer, the benchmark): then every run starts from the loaded image and a reset processor,
// and Unicorn keeps the code it has translated.
struct LoadedImage {
  // Throws InputError when the map is not of the image.
  LoadedImage(PeImage Image, std::optional<LinkerMap> Map) : Image(std::move(Image)), Map(std::move(Map)) {
    if (this->Map) this->Map->CheckBelongsTo(this->Image);
  }
  PeImage Image;
  std::optional<LinkerMap> Map;
  Machine Cpu;
  MemoryCheck Check;        // reset at the start of every run
  bool CheckMemory = true;  // off only for speed comparisons
  std::shared_ptr<const SymbolFile> Symbols;  // source lines, when the image's symbol file is given
};

class Simulation {
 public:
  Simulation(PeImage Image, std::optional<LinkerMap> Map, BoardDescription Board);
  Simulation(std::shared_ptr<LoadedImage> Loaded, BoardDescription Board);
  // The host build of the same sources instead of the image; Map, the image's linker map,
  // makes routines carry the names the image's report gives them.
  Simulation(HostBuild Host, std::optional<LinkerMap> Map, BoardDescription Board);
  ~Simulation();
  // Resets the platform, loads the image and builds the board from its description.
  void SetUp();
  // Sets up (unless done), then runs the entry and the board's sequence.
  void Run();

  // The image and its emulated processor (not for the host build).
  const PeImage &Image() const { return Loaded_->Image; }
  Machine &Emulator() { return Loaded_->Cpu; }
  const HostBuild *Host() const { return Host_ ? &*Host_ : nullptr; }
  // An address in the code under test: the image, or the host build's library.
  bool InCode(uint64_t Address) const;
  uint64_t StackBase() const { return StackBase_; }
  uint64_t StackTop() const { return StackTop_; }
  const std::optional<LinkerMap> &Map() const { return Loaded_ ? Loaded_->Map : HostMap_; }
  // The board file's description that the run set up.
  const BoardDescription &Description() const { return Board_; }
  // What runs the code under test: the emulated processor, or the host build's runner.
  const CodeRunner &Runner() const { return *Runner_; }
  const std::vector<StepResult> &Steps() const { return Steps_; }
  uint64_t EntryStatus() const { return EntryStatus_; }
  bool EntryReturned() const { return EntryReturned_; }
  // "RoutineName", "RoutineName+0x10", a platform routine's name, or hex.
  std::string Describe(uint64_t Address) const;
  // The image's symbol file (image runs only); throws InputError when it is not of the image.
  void SetSymbols(std::shared_ptr<const SymbolFile> Symbols);
  const SymbolFile *Symbols() const { return Loaded_ ? Loaded_->Symbols.get() : nullptr; }
  // "Entry/ImageEntry.cpp:34": the source line of the image's instruction at Address; "" without
  // a symbol file or outside the image.
  std::string SourceAt(uint64_t Address) const;
  // The source line of the call that returns to ReturnAddress (the instruction before it).
  std::string CallSourceAt(uint64_t ReturnAddress) const;
  // Whether [Address, Address + Length) is the board's memory: the arena or the code under test.
  bool GuestReadable(uint64_t Address, uint64_t Length) const;
  // The board's debug agent and COM1 UART.
  const vp::DebugAgent &Agent() const { return vp::Board().Devices().Agent; }
  const vp::Uart16550 &Com1() const { return vp::Board().Devices().Com1; }
  // The memory checker of an image run (on by default; off only for speed comparisons).
  void SetMemoryCheck(bool On) {
    if (Loaded_) Loaded_->CheckMemory = On;
  }
  const MemoryCheck *Checker() const { return Loaded_ && Loaded_->CheckMemory ? &Loaded_->Check : nullptr; }
  // The host budget (what the run keeps, the work of S3 resumes) whose end ended the run: the
  // one line boardsim prints for it, without "boardsim: "; "" when none ran out. Such a run has
  // no report (exit status 3 with that line alone).
  const std::string &BudgetEnd() const { return BudgetEnd_; }
  // True when the entry returned an error and the firmware unloaded the image.
  bool ImageUnloaded() const { return ImageUnloaded_; }

 private:
  void SetUpBoard();
  void Step(const std::string &What, const std::function<void(StepResult &)> &Body);
  MemoryCheck *Checking() { return Loaded_ && Loaded_->CheckMemory ? &Loaded_->Check : nullptr; }
  // A buffer of the board's that the driver may use, for the checker.
  void BoardBuffer(const void *Start, uint64_t Size, bool Writable, const std::string &Name);
  void AddCheckedRegions();
  std::string WalkHeapBufferLists();
  bool ImageUnloaded_ = false;
  std::string BudgetEnd_;
  std::shared_ptr<LoadedImage> Loaded_;  // an image run
  std::optional<HostBuild> Host_;        // a host build run
  std::optional<LinkerMap> HostMap_;
  BoardDescription Board_;
  std::unique_ptr<HostRunner> HostRunner_;
  CodeRunner *Runner_ = nullptr;
  uint64_t StackBase_ = 0, StackTop_ = 0;
  std::vector<StepResult> Steps_;
  StepResult *Current_ = nullptr;
  uint64_t EntryStatus_ = 0;
  bool EntryReturned_ = false;
  bool SetUp_ = false;
  uint8_t *Destination_ = nullptr;  // slot 7's destination block
};

}  // namespace boardsim
