#include "Simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Arena.h"
#include "ChipsetRegisters.h"
#include "Devices.h"
#include "Firmware/Guids.h"
#include "HeapBufferHobs.h"
#include "HeapBufferLists.h"
#include "Names.h"
#include "PciBus.h"
#include "PlatformConfig/PlatformConfigInterface.h"
#include "PciRootBridgeIo.h"
#include "Platform.h"
#include "S3Resume.h"
#include "S3SaveState.h"
#include "S3SaveTable.h"
#include "Smm.h"
#include "StatusCode.h"

namespace boardsim {

namespace {
constexpr size_t kGuestStack = 1 << 20;
constexpr size_t kConfigDataSize = PLATFORM_CONFIG_DATA_SIZE;

// A heap-buffer HOB as the board gives it, with a HOB length that cuts its bytes short or pads
// them (below 8 the header still stands whole).
void AddHeapBufferHob(vp::HobListBuilder &Hobs, const HeapBufferSpec &H) {
  std::vector<uint8_t> Data = vp::HeapBufferHobData(H.Buffer);
  if (!H.HobLength) {
    Hobs.Guid(gHeapBufferHobGuid, Data.data(), Data.size());
    return;
  }
  std::vector<uint8_t> Payload(sizeof(EFI_GUID), 0);
  std::memcpy(Payload.data(), &gHeapBufferHobGuid, sizeof(EFI_GUID));
  Payload.insert(Payload.end(), Data.begin(), Data.end());
  Payload.resize(*H.HobLength > 8 ? *H.HobLength - 8 : 0, 0);
  Hobs.Raw(0x0004, *H.HobLength, Payload.data(), Payload.size());
}

// Limits keep a board's needs well inside its memory; should it still run out, the process ends
// here with one line (exit status 3, as for the other budgets). The arena's callers (the board's
// set-up, handles, interfaces, tables) use their memory at once and have no way to fail, so
// the run cannot go on past this point to end elsewhere.
[[noreturn]] void BoardMemoryUsedUp() {
  std::fprintf(stderr, "boardsim: the board's memory (%llu MiB) is used up; the run cannot go on\n",
               (unsigned long long)(vp::kArenaSize >> 20));
  std::_Exit(3);
}

// A protocol by the name the board file gives it (the board file admits only the table's).
void InstallNamedProtocol(const std::string &Name) {
  if (const vp::DeviceEntry *E = vp::FindDevice(Name); E && E->Protocol) vp::Board().Attach(E->Id);
}
}  // namespace

Simulation::Simulation(PeImage Image, std::optional<LinkerMap> Map, BoardDescription Board)
    : Simulation(std::make_shared<LoadedImage>(std::move(Image), std::move(Map)), std::move(Board)) {}

Simulation::Simulation(std::shared_ptr<LoadedImage> Loaded, BoardDescription Board)
    : Loaded_(std::move(Loaded)), Board_(std::move(Board)), Runner_(&Loaded_->Cpu) {}

Simulation::Simulation(HostBuild Host, std::optional<LinkerMap> Map, BoardDescription Board)
    : Host_(std::move(Host)),
      HostMap_(std::move(Map)),
      Board_(std::move(Board)),
      HostRunner_(std::make_unique<HostRunner>()),
      Runner_(HostRunner_.get()) {}

Simulation::~Simulation() {
  vp::Board().Bridge = {};
  vp::Board().OverBudget = nullptr;
}

bool Simulation::InCode(uint64_t Address) const {
  return Loaded_ ? Loaded_->Image.Contains(Address) : Host_->Contains(Address);
}

bool Simulation::GuestReadable(uint64_t Address, uint64_t Length) const {
  if (vp::Arena::Get().Contains(Address, Length)) return true;
  uint64_t Base = Loaded_ ? Loaded_->Image.LoadedBase : Host_->Base;
  uint64_t Size = Loaded_ ? Loaded_->Image.SizeOfImage : Host_->Size;
  return Base != 0 && Address >= Base && Length <= Size && Address - Base <= Size - Length;
}

void Simulation::SetSymbols(std::shared_ptr<const SymbolFile> Symbols) {
  if (!Loaded_) return;
  if (Symbols) Symbols->CheckBelongsTo(Loaded_->Image);
  Loaded_->Symbols = std::move(Symbols);
}

std::string Simulation::SourceAt(uint64_t Address) const {
  if (!Loaded_ || !Loaded_->Symbols || !Loaded_->Image.Contains(Address)) return "";
  return Loaded_->Symbols->LineAt(Address - Loaded_->Image.LoadedBase);
}

std::string Simulation::CallSourceAt(uint64_t ReturnAddress) const {
  return ReturnAddress ? SourceAt(ReturnAddress - 1) : "";
}

std::string Simulation::Describe(uint64_t Address) const {
  const std::optional<LinkerMap> &Names = Map();
  if (Host_) {
    uint64_t Offset = 0;
    std::string Name = Host_->SymbolAt(Address, &Offset);
    if (Name.empty()) return Host_->Contains(Address) ? "host+" + Hex(Address - Host_->Base) : Hex(Address);
    // A routine is named as the image's map names it: with every name it shares there.
    if (uint64_t Rva = Names && Offset == 0 ? Names->Find(Name) : ~0ull; Rva != ~0ull) return Names->NamesAt(Rva);
    return Offset ? Name + "+" + Hex(Offset) : Name;
  }
  const PeImage &Image = Loaded_->Image;
  if (Image.Contains(Address)) {
    // The map's names, else the symbol file's.
    std::string Name = Names ? Names->Describe(Address - Image.LoadedBase) : "";
    if (!Names && Symbols()) Name = Symbols()->Describe(Address - Image.LoadedBase);
    return Name.empty() ? "image+" + Hex(Address - Image.LoadedBase) : Name;
  }
  std::string Trap = Runner_->TrapName(Address);
  return Trap.empty() ? Hex(Address) : Trap;
}

void Simulation::SetUpBoard() {
  vp::Platform &P = vp::Board();
  const BoardDescription &B = Board_;
  P.Attach(vp::Device::DebugAgent);
  P.Devices().Com1.Schedule.ReadyAtRead = B.UartReadyAtRead;
  P.Devices().Com1.Schedule.RestartAfterWrite = B.UartRestartAfterWrite;
  P.Attach(vp::Device::Com1);
  if (B.Setup) P.SetVariable(u"Setup", gSetupVariableGuid, *B.Setup, B.SetupAttributes);
  P.Hobs.Handoff();
  for (const HeapBufferSpec &H : B.HeapBuffers) AddHeapBufferHob(P.Hobs, H);
  P.Hobs.End();
  P.Hobs.Install();
  if (B.HeapBufferListOfAnotherDriver) {
    // Another driver's nodes are its own pool blocks, made to fit: their headers give the size
    // of the data they hold, whatever a HOB's header claimed.
    std::vector<vp::HeapBuffer> Buffers;
    for (const HeapBufferSpec &H : B.HeapBuffers) {
      Buffers.push_back(H.Buffer);
      Buffers.back().HeaderSize.reset();
    }
    vp::PublishForeignHeapBufferList(Buffers);
  }
  if (B.SubsystemIds) {
    // A list without its terminator lies in a zeroed page of 256 entries, the most the driver takes.
    size_t Entries =
        B.SubsystemIdsTerminated ? B.SubsystemIds->size() + 1 : std::max<size_t>(B.SubsystemIds->size(), 256);
    auto *List = static_cast<uint8_t *>(P.ArenaAllocate(16 * Entries + vp::kBlockGap, 16));
    size_t i = 0;
    for (auto [Key, Ids] : *B.SubsystemIds) {
      std::memcpy(List + 16 * i, &Key, 8);
      std::memcpy(List + 16 * i + 8, &Ids, 4);
      i++;
    }
    if (B.SubsystemIdsTerminated) std::memset(List + 16 * i, 0xFF, 8);
    P.Pcds[27] = reinterpret_cast<uint64_t>(List);
    BoardBuffer(List, 16 * Entries, false, "subsystem-ID list");
  }
  if (B.SmmMessageBuffer)
    BoardBuffer(vp::InstallS3CommBuffer(), vp::kS3CloseTableMessageSize, true, "SMM message buffer");
  if (B.S3SharedDataOfAnotherModule) vp::InstallForeignS3PrivateData();
  P.Attach(vp::Device::PciBus);
  vp::PciBus().Window = {B.EcamWindowDecodes, B.EcamUnmappedReads};
  if (!B.PciDevices) {
    vp::PciBus().PopulateDefault();
  } else {
    for (const PciDeviceSpec &D : *B.PciDevices) {
      vp::PciFunctionModel &F = vp::PciBus().AddFunction(D.Bus, D.Device, D.Function, D.VendorId, D.DeviceId);
      for (auto [Offset, Value] : D.Registers32) F.Set32(Offset, Value);
      for (auto [Offset, Value] : D.Registers8) F.Set8(Offset, Value);
      if (D.Indexed) {
        F.HasIndexedRegisters = true;
        F.IndexedFile = *D.Indexed;
      }
    }
  }
  P.Attach(vp::Device::ChipsetRegisters);
  for (const auto &[Address, R] : B.ChipsetRegisters) {
    if (R.Value) vp::ChipsetRegisters().SetValue(Address, *R.Value);
    if (R.PowerOn) vp::ChipsetRegisters().SetPowerOn(Address, *R.PowerOn);
  }
  vp::S3Resume().CapturePowerOn();
  for (auto [Token, Value] : B.Pcds) P.Pcds[Token] = Value;
  for (const auto &[Token, Bytes] : B.PcdBuffers) {
    void *Buffer = P.ArenaAllocate(Bytes.size() + vp::kBlockGap, 16);
    if (!Bytes.empty()) std::memcpy(Buffer, Bytes.data(), Bytes.size());
    BoardBuffer(Buffer, Bytes.size(), true, "buffer of PCD " + std::to_string(Token));
    P.Pcds[Token] = reinterpret_cast<uint64_t>(Buffer);
  }
  for (auto [Index, Value] : B.Msrs) P.Cpu.Msrs[Index] = Value;
  if (B.Dr2) P.Cpu.Dr2 = *B.Dr2;
  if (B.Dr3) P.Cpu.Dr3 = *B.Dr3;
  if (B.Dr7) P.Cpu.Dr7 = *B.Dr7;
  if (B.Cr4) P.Cpu.Cr4 = *B.Cr4;
  P.Cpu.Probe.Answers = B.ProbeAnswers;
  P.Cpu.Probe.UpperBits = B.ProbeUpperBits;
  P.Cpu.TscStep = B.TscStep;
  for (const std::string &Name : B.Protocols) InstallNamedProtocol(Name);
  for (const vp::FaultRule &F : B.Faults) P.AddFault(F);
}

void Simulation::BoardBuffer(const void *Start, uint64_t Size, bool Writable, const std::string &Name) {
  if (MemoryCheck *C = Checking())
    C->AddRegion(reinterpret_cast<uint64_t>(Start), Size, RegionKind::BoardBuffer,
                 Writable ? MemoryCheck::kRead | MemoryCheck::kWrite : MemoryCheck::kRead, Name);
}

// What the checker needs beyond the board's own buffers (SetUpBoard registers those): the
// image, the guest stack, the platform's tables and interfaces, the HOBs, the device windows.
void Simulation::AddCheckedRegions() {
  MemoryCheck *C = Checking();
  if (!C) return;
  C->AddRegion(StackBase_, kGuestStack, RegionKind::Stack, MemoryCheck::kRead | MemoryCheck::kWrite, "guest stack");
  C->AddImage(Loaded_->Image);
  C->AddPlatform(vp::Board());
  if (Board_.S3SharedDataOfAnotherModule) C->Label(vp::S3PrivateDataPcd(), "S3 library data of another module");
}

// Another driver that uses the published heap buffer lists, as LocateHeapBuffer does: it locates
// each instance and follows the links from the head, reading each node's links and header.
std::string Simulation::WalkHeapBufferLists() {
  vp::Platform &P = vp::Board();
  const std::string Walker = "another driver walking HEAP_BUFFER_LIST_PROTOCOL";
  MemoryCheck *C = Checking();
  vp::HeapBufferListWalk Walk;
  Walk.Readable = [this](uint64_t Address, uint64_t Length) { return GuestReadable(Address, Length); };
  Walk.OnRead = [&](uint64_t Address, uint64_t Length) {
    if (C) C->HostAccess(Address, Length, false, Walker);
  };
  std::string Note;
  for (const vp::HeapBufferListView &List : vp::WalkHeapBufferLists(P, Walk)) {
    Note += (Note.empty() ? "" : "; ") + std::string("list at ") + Hex(List.Interface) + ":";
    if (!List.InterfaceReadable) {
      Note += " the interface lies outside the board's memory";
      continue;
    }
    for (const vp::HeapBufferNodeView &Node : List.Nodes) Note += " " + Hex(Node.Header.Handle);
    if (List.LinkOutside) Note += " a link leaves the board's memory at " + Hex(*List.LinkOutside) + ";";
    Note += " (" + std::to_string(List.Nodes.size()) + " nodes)";
  }
  return Note.empty() ? "no HEAP_BUFFER_LIST_PROTOCOL is installed" : Note;
}

void Simulation::Step(const std::string &What, const std::function<void(StepResult &)> &Body) {
  Steps_.emplace_back();
  Steps_.back().What = What;
  StepResult &Here = Steps_.back();
  Here.FirstCall = vp::Board().Calls.size();
  if (Runner_->Stopped() || !BudgetEnd_.empty()) {
    Here.Note = "not run: the board stopped earlier";
  } else {
    Here.Ran = true;
    Current_ = &Here;
    Body(Here);
    Current_ = nullptr;
  }
  Here.EndCall = vp::Board().Calls.size();
}

void Simulation::SetUp() {
  if (SetUp_) return;
  SetUp_ = true;
  CodeRunner &M = *Runner_;
  vp::Platform &P = vp::Board();
  P.Bridge.Export = [&M](void *Host, const char *Name, vp::Service Id) { return M.Export(Host, Name, Id); };
  P.Bridge.Call = [this, &M](const void *Routine, const std::vector<uint64_t> &Args) -> uint64_t {
    uint64_t Address = reinterpret_cast<uint64_t>(Routine);
    bool Outermost = Current_ && !M.Stopped() && InCode(Address) && !M.InGuest();
    uint64_t Rax = M.Call(Routine, Args);
    if (Outermost) Current_->Runs.push_back({Describe(Address), Address, M.LastOutcome()});
    return Rax;
  };
  // Platform routines touch only the board's memory (the arena and the image) for the guest.
  P.Bridge.Accessible = [this](uint64_t Address, uint64_t Length) { return GuestReadable(Address, Length); };
  P.Bridge.Refused = [&M](uint64_t Address, uint64_t Length) { M.RefuseAddress(Address, Length); };
  // What platform routines do with the driver's memory, told by their accessors as they do it.
  // A write into the image drops the code translated from it, so that the emulated processor
  // runs what memory now holds (and never code that was checked as something else).
  P.Bridge.Touched = nullptr;
  if (Loaded_) {
    MemoryCheck *C = Loaded_->CheckMemory ? &Loaded_->Check : nullptr;
    Machine &Cpu = Loaded_->Cpu;
    P.Bridge.Touched = [C, &Cpu](const vp::GuestTouch &T) {
      if (T.Kind == vp::TouchKind::Write) Cpu.HostWrote(T.Address, T.Length);
      if (!C) return;
      Machine::RoutineCall Running = Cpu.Running();
      std::string_view Routine = Running.Id == vp::Service::None ? "(the board)" : vp::ServiceName(Running.Id);
      if (T.Kind == vp::TouchKind::Free)
        C->Freed(T.Address, Routine, Running.Caller);
      else
        C->HostAccess(T.Address, T.Length, T.Kind == vp::TouchKind::Write, Routine, Running.Caller);
    };
  }
  vp::Arena::Get().OnExhausted(&BoardMemoryUsedUp);
  P.Limits = {Board_.KeptBytesBudget, Board_.ResumeWorkBudget};
  // A host budget used up ends the run, not the process: the platform keeps nothing more, the
  // runner stops at the next point where a run can stop and the board's later steps do not run.
  P.OverBudget = [this](const char *What, uint64_t Limit) {
    BudgetEnd_ = "budget of " + std::to_string(Limit) + " " + What + " used up; the run cannot go on";
    Runner_->EndRun(BudgetEnd_);
  };
  P.Reset();
  if (Loaded_) Loaded_->Check.Reset();
  if (Loaded_) Loaded_->Image.Reload(Machine::kImageBase);
  SetUpBoard();
}

void Simulation::Run() {
  SetUp();
  CodeRunner &M = *Runner_;
  vp::Platform &P = vp::Board();
  // The stack keeps the pool blocks' gap above its top, so that a store just past it lands in
  // no block.
  StackBase_ = reinterpret_cast<uint64_t>(P.ArenaAllocate(kGuestStack + vp::kBlockGap, 4096));
  StackTop_ = StackBase_ + kGuestStack;
  if (Loaded_) {
    AddCheckedRegions();
    Loaded_->Cpu.SetMemoryCheck(Checking());
    Loaded_->Cpu.Start(Loaded_->Image, StackTop_, Board_.InstructionBudget);
    if (const SymbolFile *Symbols = Loaded_->Symbols.get())
      if (uint64_t Rva = Symbols->RoutineRva("FatalStop"); Rva != ~0ull)
        Loaded_->Cpu.WatchFatalStopRoutine(Loaded_->Image.LoadedBase + Rva);
  }
  if (HostRunner_) HostRunner_->Start(StackBase_, kGuestStack);

  auto RunGuest = [&](StepResult &S, uint64_t Address, const std::vector<uint64_t> &Args) {
    RunOutcome O = M.Run(Address, Args);
    S.Runs.push_back({Describe(Address), Address, O});
    return O;
  };
  Step("entry", [&](StepResult &S) {
    RunOutcome O = RunGuest(S, Loaded_ ? Loaded_->Image.Entry() : Host_->Entry,
                            {reinterpret_cast<uint64_t>(P.ImageHandle), reinterpret_cast<uint64_t>(P.SystemTable)});
    S.Runs.back().HasResult = true;
    EntryReturned_ = O.Kind == StopKind::Returned;
    EntryStatus_ = O.Rax;
    // The firmware unloads an image whose entry returns an error: from now on its memory is
    // not the driver's, whoever still reaches it.
    if (EntryReturned_ && (int64_t)EntryStatus_ < 0) {
      ImageUnloaded_ = true;
      S.Note = "the entry failed: the firmware unloads the image";
      if (MemoryCheck *C = Checking()) C->UnloadImage();
    }
  });
  if (Board_.S3SaveTable && !M.Stopped()) {
    Step("attach S3 save table", [&](StepResult &S) {
      uint64_t Shared = vp::S3PrivateDataPcd();
      if (Shared == 0 || !vp::Arena::Get().Contains(Shared, vp::kS3PrivateDataSize)) {
        S.Note = "no shared S3 library data in PCD 715: nothing to attach the table to";
        return;
      }
      const S3TableSpec &T = *Board_.S3SaveTable;
      vp::S3SaveTableLayout Layout;
      Layout.Signature = T.Signature;
      Layout.BoundaryOffset = T.BoundaryOffset;
      Layout.BoundaryMarker = T.BoundaryMarker;
      Layout.EndOffset = T.EndOffset;
      Layout.Size = T.Size;
      void *Table = vp::BuildS3SaveTable(Layout);
      vp::AttachS3SaveTable(reinterpret_cast<void *>(Shared), Table);
      uint64_t Address = reinterpret_cast<uint64_t>(Table);
      S.Note = "table of " + std::to_string(T.Size) + " bytes at " + Hex(Address);
    });
  }
  for (const SequenceStep &Q : Board_.Sequence) {
    switch (Q.Action) {
      case SequenceStep::CallSlot:
        Step("slot " + std::to_string(Q.Slot), [&](StepResult &S) {
          auto *Record = static_cast<uint8_t *>(P.FindProtocol(gPlatformConfigProtocolGuid));
          if (!Record) {
            S.Note = "skipped: no PLATFORM_CONFIG_PROTOCOL is installed";
            return;
          }
          uint64_t Slot =
              reinterpret_cast<uint64_t>(Record) + OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint) + 8 * Q.Slot;
          uint64_t Routine;
          if (!GuestReadable(Slot, 8)) {
            S.Note = "skipped: the record's slot at " + Hex(Slot) + " lies outside the board's memory";
            return;
          }
          std::memcpy(&Routine, reinterpret_cast<const void *>(Slot), 8);
          if (Q.Slot != 7) {
            RunGuest(S, Routine, {});
            return;
          }
          // One destination block for every slot-7 step, filled afresh each time.
          if (!Destination_) {
            Destination_ = static_cast<uint8_t *>(P.ArenaAllocate(kConfigDataSize + vp::kBlockGap, 16));
            BoardBuffer(Destination_, kConfigDataSize, true, "slot 7 destination block");
          }
          uint8_t *Destination = Destination_;
          std::memset(Destination, Q.Fill, kConfigDataSize);
          RunGuest(S, Routine, {reinterpret_cast<uint64_t>(Record), reinterpret_cast<uint64_t>(Destination)});
          for (size_t i = 0; i < kConfigDataSize; i++)
            if (Destination[i] != Q.Fill) S.Written.push_back({i, Destination[i]});
        });
        break;
      case SequenceStep::InstallProtocol:
        Step("install " + Q.Protocol, [&](StepResult &) { InstallNamedProtocol(Q.Protocol); });
        break;
      case SequenceStep::ReadyToBoot:
        Step("ready-to-boot", [&](StepResult &) { P.SignalEventGroup(gEfiEventReadyToBootGuid); });
        break;
      case SequenceStep::S3Resume:
        Step("S3 resume", [&](StepResult &S) {
          const vp::ResumeRecord &R = vp::S3Resume().SuspendAndResume();
          S.Note = "suspended, powered up, " + std::to_string(R.Script.size()) + " boot-script entries replayed";
        });
        break;
      case SequenceStep::WalkHeapBufferLists:
        Step("walk heap buffer lists", [&](StepResult &S) { S.Note = WalkHeapBufferLists(); });
        break;
    }
  }
  if (MemoryCheck *C = Checking()) C->Sync();
}

}  // namespace boardsim
