#include "HostRunner.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Firmware/Base.h"
#include "HostSignals.h"
#include "PeImage.h"
#include "Platform.h"
#include "Run.h"

namespace boardsim {
namespace {

using Routine4 = uint64_t(EFIAPI *)(uint64_t, uint64_t, uint64_t, uint64_t);

// Every routine the board calls takes at most four arguments, all in registers under the
// Microsoft x64 convention, so passing four is harmless to those that take fewer.
__attribute__((no_sanitize("function"))) uint64_t Invoke(uint64_t Routine, const std::vector<uint64_t> &Args) {
  if (Args.size() > 4) {
    std::fprintf(stderr, "boardsim: a call of driver code with %zu arguments; at most 4 are supported\n", Args.size());
    std::abort();
  }
  uint64_t A[4] = {};
  std::copy(Args.begin(), Args.end(), A);
  return reinterpret_cast<Routine4>(Routine)(A[0], A[1], A[2], A[3]);
}

struct Segments {
  uint64_t Inside = 0;
  uint64_t Low = ~0ull, High = 0;
};

int FindSegments(dl_phdr_info *Info, size_t, void *Data) {
  auto *S = static_cast<Segments *>(Data);
  uint64_t Low = ~0ull, High = 0;
  for (int i = 0; i < Info->dlpi_phnum; i++) {
    const ElfW(Phdr) &P = Info->dlpi_phdr[i];
    if (P.p_type != PT_LOAD) continue;
    Low = std::min<uint64_t>(Low, Info->dlpi_addr + P.p_vaddr);
    High = std::max<uint64_t>(High, Info->dlpi_addr + P.p_vaddr + P.p_memsz);
  }
  if (S->Inside < Low || S->Inside >= High) return 0;
  S->Low = Low;
  S->High = High;
  return 1;
}

// The runner whose driver code runs now, and where its code faulted.
HostRunner *gRunning = nullptr;
uint64_t gFaultInstruction = 0;

// A fault while the host build runs (in its code, or in what it called) ends the run as a
// fault, as on the emulated processor, so that the report still follows.
void HostBuildFault(int Signal, siginfo_t *Info, void *Context) {
  if (!gRunning) return;
  static char Reason[128];
  const char *Name = Signal == SIGSEGV ? "SIGSEGV" : Signal == SIGBUS ? "SIGBUS" : Signal == SIGILL ? "SIGILL" : "SIGFPE";
  std::snprintf(Reason, sizeof Reason, "the host build faulted: %s at 0x%llX", Name,
                (unsigned long long)reinterpret_cast<uint64_t>(Info->si_addr));
  gFaultInstruction = static_cast<uint64_t>(static_cast<ucontext_t *>(Context)->uc_mcontext.gregs[REG_RIP]);
  vp::AbortRun(Reason);
}

}  // namespace

HostBuild HostBuild::Load(const std::string &Path) {
  HostBuild B;
  B.Path = Path;
  B.Handle_ = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!B.Handle_) throw InputError("cannot load the host build " + Path + ": " + dlerror());
  void *Entry = dlsym(B.Handle_, "ImageEntry");
  if (!Entry) throw InputError("the host build " + Path + " has no ImageEntry");
  B.Entry = reinterpret_cast<uint64_t>(Entry);
  Segments S;
  S.Inside = B.Entry;
  dl_iterate_phdr(FindSegments, &S);
  if (S.High == 0) throw InputError("cannot find the segments of the host build " + Path);
  B.Base = S.Low;
  B.Size = S.High - S.Low;
  return B;
}

HostBuild::HostBuild(HostBuild &&Other) noexcept
    : Path(std::move(Other.Path)), Base(Other.Base), Size(Other.Size), Entry(Other.Entry), Handle_(Other.Handle_) {
  Other.Handle_ = nullptr;
}

HostBuild::~HostBuild() {
  if (Handle_) dlclose(Handle_);
}

std::string HostBuild::SymbolAt(uint64_t Address, uint64_t *Offset) const {
  Dl_info Info;
  if (!Contains(Address) || dladdr(reinterpret_cast<void *>(Address), &Info) == 0 || !Info.dli_sname) return "";
  *Offset = Address - reinterpret_cast<uint64_t>(Info.dli_saddr);
  return Info.dli_sname;
}

void HostRunner::Start(uint64_t StackBase, uint64_t StackSize) {
  StackBase_ = StackBase;
  StackSize_ = StackSize;
  CatchHostFaultsWith(HostBuildFault);
}

const std::vector<vp::FatalStopRecord> &HostRunner::FatalStops() const { return vp::Board().Cpu.FatalStops.Stops(); }

uint64_t HostRunner::Call(const void *Routine, const std::vector<uint64_t> &Args) {
  if (Stopped_) return 0;
  if (Running_) return Invoke(reinterpret_cast<uint64_t>(Routine), Args);
  return Run(reinterpret_cast<uint64_t>(Routine), Args).Rax;
}

void HostRunner::RefuseAddress(uint64_t Address, uint64_t Length) {
  static char Reason[160];
  std::snprintf(Reason, sizeof Reason,
                "a platform routine was given an address outside the board's memory (0x%llX) for %llu bytes",
                (unsigned long long)Address, (unsigned long long)Length);
  if (Running_) vp::AbortRun(Reason);
}

void HostRunner::EndRun(const std::string &Reason) {
  if (!BudgetEnd_.empty()) return;
  BudgetEnd_ = Reason;
  if (Running_) vp::AbortRun("a host budget of the run is used up");
  // Between runs (the board's own work): the runner is stopped from now on.
  if (!Stopped_) {
    Stopped_ = true;
    LastStop_ = {};
    LastStop_.Kind = StopKind::Budget;
    LastStop_.Reason = Reason;
  }
}

RunOutcome HostRunner::Run(uint64_t Routine, const std::vector<uint64_t> &Args) {
  if (Stopped_) return LastStop_;
  vp::ProcessorModel &Cpu = vp::Board().Cpu;
  // A silent fatal stop scrolls its display for ever: once its values have been seen, the run
  // ends, as on the emulated processor.
  Cpu.StopWhen = [&Cpu] { return Cpu.FatalStops.TakeDisplayShown(); };
  uint64_t Rax = 0;
  Running_ = true;
  gRunning = this;
  gFaultInstruction = 0;
  vp::RunResult R =
      vp::RunOnStack([&] { Rax = Invoke(Routine, Args); }, reinterpret_cast<void *>(StackBase_), StackSize_);
  gRunning = nullptr;
  Running_ = false;
  Cpu.StopWhen = nullptr;
  RunOutcome O;
  if (R.Completed) {
    O.Rax = Rax;
  } else if (Cpu.Halted) {
    O.Kind = StopKind::Halted;
    O.Reason = "endless loop without any effect";
  } else if (!Cpu.FatalStops.Stops().empty() && !Cpu.FatalStops.Stops().back().Returned) {
    char T[96];
    std::snprintf(T, sizeof T, "fatal stop 0x%X with a silent probe: the display scrolls for ever",
                  Cpu.FatalStops.Stops().back().Code);
    O.Kind = StopKind::FatalStop;
    O.Reason = T;
  } else if (!BudgetEnd_.empty()) {
    O.Kind = StopKind::Budget;
    O.Reason = BudgetEnd_;
  } else {
    O.Kind = StopKind::Fault;
    O.Reason = R.AbortReason;
    O.Address = gFaultInstruction;  // 0 unless the host faulted
  }
  LastOutcome_ = O;
  if (O.Kind != StopKind::Returned) {
    Stopped_ = true;
    LastStop_ = O;
  }
  return O;
}

}  // namespace boardsim
