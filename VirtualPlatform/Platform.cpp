// The platform itself: reset, the bridge to driver code, memory and pool records, the service
// log and fault rules, the protocol database and the system table with its tables.
#include "Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Arena.h"
#include "Devices.h"
#include "Firmware/Guids.h"
#include "Run.h"
#include "Services.h"

namespace vp {

using services::QueueSignal;

Platform &Platform::Get() {
  static Platform Instance;
  return Instance;
}

Platform::Platform() : Devices_(std::make_unique<DeviceSet>()) {}
Platform::~Platform() = default;

void Platform::Attach(Device Id) {
  for (const DeviceEntry &E : DeviceTable())
    if (E.Id == Id) E.Attach(*this);
}

void Platform::Attach(Uart16550 &Uart) { Uart.AttachTo(Cpu); }
void Platform::Attach(DebugAgent &Agent) { Agent.AttachTo(Cpu); }

void Platform::Reset() {
  RestoreDriverGlobals();
  Arena::Get().Reset();
  Pool.clear();
  Calls.clear();
  Spent = {};
  BudgetUsedUp_ = false;
  Faults.clear();
  FaultUses.clear();
  PendingFault_ = -1;
  Protocols.clear();
  ProtocolIndex_.clear();
  Registrations.clear();
  Events.clear();
  CurrentTpl = TPL_APPLICATION;
  Variables.clear();
  Pcds.clear();
  PcdLog.clear();
  Hobs = HobListBuilder();
  Cpu.Reset();
  BuildTables();
  InstallProtocol(gPcdProtocolGuid, PcdProtocol);
  *Devices_ = DeviceSet();
}

void *Platform::Export(void *HostRoutine, const char *Name, Service Id) {
  return Bridge.Export ? Bridge.Export(HostRoutine, Name, Id) : HostRoutine;
}

// With no bridge the only direct form is an event notification: two arguments, taken as event and
// context. The result is then 0 because a notify function returns nothing. Any other argument
// count aborts the process.
uint64_t Platform::CallGuest(const void *Routine, const std::vector<uint64_t> &Args) {
  if (Bridge.Call) return Bridge.Call(Routine, Args);
  if (Args.size() == 2) {
    auto Notify = reinterpret_cast<EFI_EVENT_NOTIFY>(const_cast<void *>(Routine));
    Notify(reinterpret_cast<EFI_EVENT>(Args[0]), reinterpret_cast<VOID *>(Args[1]));
    return 0;
  }
  std::fprintf(stderr, "virtual platform: no direct call form for %zu arguments\n", Args.size());
  std::abort();
}

void *Platform::ArenaAllocate(size_t Size, size_t Align) { return Arena::Get().Allocate(Size, Align); }

// Matches a block's start address only, not a pointer into its middle. Freed blocks are found too,
// so the caller must look at Freed. The result points into Pool and becomes invalid when Pool
// grows.
const PoolBlock *Platform::FindPoolBlock(const void *Address) const {
  for (const PoolBlock &B : Pool)
    if (B.Address == U(Address)) return &B;
  return nullptr;
}

const FaultRule *Platform::TakeFault(Service Id, uint64_t Arg0, uint64_t Arg1, const EFI_GUID *Guid) {
  FaultUses.resize(Faults.size());
  for (size_t i = 0; i < Faults.size(); i++) {
    FaultRule &F = Faults[i];
    if (F.Service != Id) continue;
    if (F.Arg0 && *F.Arg0 != Arg0) continue;
    if (F.Arg1 && *F.Arg1 != Arg1) continue;
    if (F.Guid && (!Guid || !GuidEquals(*F.Guid, *Guid))) continue;
    FaultUses[i].Matched++;
    if (F.Times == 0) continue;
    if (F.Skip > 0) {
      F.Skip--;
      continue;
    }
    if (F.Times > 0) F.Times--;
    PendingFault_ = int(i);
    return &F;
  }
  return nullptr;
}

void Platform::UseUp(const char *What, uint64_t Limit) {
  if (BudgetUsedUp_) return;
  // Set before the callback runs, so that Keep or SpendResumeWork called from inside it returns
  // false instead of reporting again.
  BudgetUsedUp_ = true;
  if (OverBudget) OverBudget(What, Limit);
}

// Charges first, then compares; landing exactly on the limit still passes. Keep(1, 16) costs 256 +
// 16 = 272, so a fresh run with a limit of 272 accepts it and refuses the next record.
bool Platform::Keep(uint64_t Records, uint64_t Bytes) {
  if (BudgetUsedUp_) return false;
  Spent.KeptBytes += Records * kRecordCost + Bytes;
  if (Limits.KeptBytes && Spent.KeptBytes > Limits.KeptBytes) {
    UseUp("bytes kept of the run (records of services, device accesses and the data they keep)", Limits.KeptBytes);
    return false;
  }
  return true;
}

// Shares its flag with Keep: passing either limit makes both refuse until Reset.
bool Platform::SpendResumeWork(uint64_t Units) {
  if (BudgetUsedUp_) return false;
  Spent.ResumeWork += Units;
  if (Limits.ResumeWork && Spent.ResumeWork > Limits.ResumeWork) {
    UseUp("units of S3 resume work (registers captured and compared, units replayed)", Limits.ResumeWork);
    return false;
  }
  return true;
}

EFI_STATUS Platform::Log(Service Id, std::vector<uint64_t> Args, EFI_STATUS Status) {
  int Rule = -1;
  if (PendingFault_ >= 0 && size_t(PendingFault_) < Faults.size() && Faults[PendingFault_].Service == Id) {
    if (Faults[PendingFault_].Status == Status) {
      Rule = PendingFault_;
      FaultUses[Rule].Answered++;
    }
    PendingFault_ = -1;
  }
  if (Keep(1, 8 * Args.size())) Calls.push_back({Id, std::string(ServiceName(Id)), std::move(Args), Status, Rule});
  return Status;
}

EFI_STATUS Platform::LogUnused(std::string Name) {
  if (Keep(1)) Calls.push_back({Service::None, std::move(Name), {}, EFI_UNSUPPORTED});
  return EFI_UNSUPPORTED;
}

size_t Platform::CountCalls(Service Id) const {
  return std::count_if(Calls.begin(), Calls.end(), [&](const ServiceCall &C) { return C.Id == Id; });
}

// A handle is just the address of a fresh 16-byte arena block; the block's content is not used
// here.
EFI_HANDLE Platform::NewHandle() { return ArenaAllocate(16); }

Platform::ProtocolKey Platform::KeyOf(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  uint64_t Words[2];
  std::memcpy(Words, &Guid, sizeof Words);
  return {reinterpret_cast<uintptr_t>(Handle), Words[0], Words[1]};
}

void Platform::AddProtocol(const InstalledProtocol &E) {
  Protocols.push_back(E);
  ProtocolIndex_.insert(KeyOf(E.Handle, E.Guid));
  if (!E.ByDriver) BoardProtocolInstalls++;
}

void Platform::RemoveProtocol(std::vector<InstalledProtocol>::iterator It) {
  ProtocolIndex_.erase(ProtocolIndex_.find(KeyOf(It->Handle, It->Guid)));
  Protocols.erase(It);
}

bool Platform::HandleHasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  return ProtocolIndex_.count(KeyOf(Handle, Guid)) != 0;
}

EFI_HANDLE Platform::InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle) {
  if (!Handle) Handle = NewHandle();
  AddProtocol({Handle, Guid, Interface, false});
  for (Registration R : std::vector<Registration>(Registrations))
    if (GuidEquals(R.Guid, Guid))
      if (EventRecord *E = FindEvent(R.Event); E && !E->Closed) QueueSignal(*E);
  DispatchPending();
  return Handle;
}

bool Platform::UninstallProtocol(const EFI_GUID &Guid) {
  auto It = std::find_if(Protocols.begin(), Protocols.end(),
                         [&](const InstalledProtocol &E) { return GuidEquals(E.Guid, Guid); });
  if (It == Protocols.end()) return false;
  RemoveProtocol(It);
  return true;
}

// The oldest install wins. Null can also mean that the protocol was installed with a null
// interface.
void *Platform::FindProtocol(const EFI_GUID &Guid) const {
  for (const InstalledProtocol &E : Protocols)
    if (GuidEquals(E.Guid, Guid)) return E.Interface;
  return nullptr;
}

std::vector<InstalledProtocol> Platform::DriverProtocols() const {
  std::vector<InstalledProtocol> Out;
  for (const InstalledProtocol &E : Protocols)
    if (E.ByDriver) Out.push_back(E);
  return Out;
}

// The array is allocated once at a fixed size, so a 33rd entry aborts the process rather than
// writing past the end.
void Platform::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  if (SystemTable->NumberOfTableEntries >= kConfigurationTableCapacity) {
    std::fprintf(stderr, "virtual platform: configuration table full\n");
    std::abort();
  }
  ConfigTable_[SystemTable->NumberOfTableEntries++] = {Guid, Table};
}

void Platform::BuildTables() {
  SystemTable = ArenaNew<EFI_SYSTEM_TABLE>();
  BootServices = ArenaNew<EFI_BOOT_SERVICES>();
  RuntimeServices = ArenaNew<EFI_RUNTIME_SERVICES>();
  ConfigTable_ = static_cast<EFI_CONFIGURATION_TABLE *>(
      ArenaAllocate(sizeof(EFI_CONFIGURATION_TABLE) * kConfigurationTableCapacity));
  ImageHandle = NewHandle();

  SystemTable->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  SystemTable->BootServices = BootServices;
  SystemTable->RuntimeServices = RuntimeServices;
  SystemTable->NumberOfTableEntries = 0;
  SystemTable->ConfigurationTable = ConfigTable_;

  services::FillBootServices(*BootServices);
  services::FillRuntimeServices(*RuntimeServices);
  PcdProtocol = ArenaNew<PCD_PROTOCOL>();
  services::FillPcdProtocol(*PcdProtocol);
}

}  // namespace vp
