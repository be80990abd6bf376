#include "Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Arena.h"
#include "Firmware/Guids.h"
#include "Run.h"

namespace vp {
namespace {

std::vector<std::function<void()>> &ResetHooks() {
  static std::vector<std::function<void()>> Hooks;
  return Hooks;
}

uint64_t U(const void *P) { return reinterpret_cast<uint64_t>(P); }
uint64_t GuidArg(const EFI_GUID *G) { return U(G); }

constexpr uint8_t kFreshPoolFill = 0xAF;  // pool contents are undefined: never zero by chance
constexpr uint8_t kFreedPoolFill = 0xDF;

bool ValidPoolType(uint32_t Type) { return Type <= EfiACPIMemoryNVS && Type != EfiConventionalMemory; }

// ---- boot services ------------------------------------------------------------------------

EFI_TPL EFIAPI SvcRaiseTpl(EFI_TPL NewTpl) {
  Platform &P = Board();
  EFI_TPL Old = P.CurrentTpl;
  P.CurrentTpl = NewTpl;
  P.Log("RaiseTPL", {NewTpl}, Old);
  return Old;
}

VOID EFIAPI SvcRestoreTpl(EFI_TPL OldTpl) {
  Platform &P = Board();
  P.Log("RestoreTPL", {OldTpl}, EFI_SUCCESS);
  P.CurrentTpl = OldTpl;
  P.DispatchPending();
}

EFI_STATUS EFIAPI SvcAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Platform &P = Board();
  std::vector<uint64_t> Args{PoolType, Size, U(Buffer)};
  if (const FaultRule *F = P.TakeFault("AllocatePool", PoolType, Size)) {
    if (!F->Perform) return P.Log("AllocatePool", Args, F->Status);
  }
  if (Buffer == nullptr || !ValidPoolType(PoolType)) return P.Log("AllocatePool", Args, EFI_INVALID_PARAMETER);
  // More than the board's memory holds: the answer of a firmware whose pool is exhausted.
  if (uint64_t Free = kArenaSize - Arena::Get().Used(); Free < 4096 || Size > Free - 4096)
    return P.Log("AllocatePool", Args, EFI_OUT_OF_RESOURCES);
  void *Block = P.ArenaAllocate(Size == 0 ? 1 : Size, 16);
  std::memset(Block, kFreshPoolFill, Size);
  P.Pool.push_back({U(Block), Size, PoolType, false});
  *Buffer = Block;
  Args.push_back(U(Block));
  return P.Log("AllocatePool", Args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SvcFreePool(VOID *Buffer) {
  Platform &P = Board();
  if (const FaultRule *F = P.TakeFault("FreePool", U(Buffer))) return P.Log("FreePool", {U(Buffer)}, F->Status);
  for (PoolBlock &Block : P.Pool) {
    if (Block.Address == U(Buffer) && !Block.Freed) {
      Block.Freed = true;
      std::memset(Buffer, kFreedPoolFill, Block.Size);
      return P.Log("FreePool", {U(Buffer)}, EFI_SUCCESS);
    }
  }
  return P.Log("FreePool", {U(Buffer)}, EFI_INVALID_PARAMETER);
}

EFI_STATUS CreateEventCommon(const char *Name, UINT32 Type, EFI_TPL NotifyTpl, const void *Notify, const void *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event) {
  Platform &P = Board();
  std::vector<uint64_t> Args{Type, NotifyTpl, U(Notify), U(Context)};
  if (Group) Args.push_back(GuidArg(Group));
  Args.push_back(U(Event));
  const FaultRule *F = P.TakeFault(Name, Type, NotifyTpl, Group);
  if (F && !F->Perform) return P.Log(Name, Args, F->Status);
  if (Event == nullptr) return P.Log(Name, Args, EFI_INVALID_PARAMETER);
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 &&
      (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL))
    return P.Log(Name, Args, EFI_INVALID_PARAMETER);
  auto Record = std::make_unique<EventRecord>();
  Record->Handle = P.ArenaAllocate(16);
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = Notify;
  Record->Context = Context;
  if (Group) Record->Group = *Group;
  *Event = Record->Handle;
  P.Events.push_back(std::move(Record));
  Args.push_back(U(*Event));
  return P.Log(Name, Args, F ? F->Status : EFI_SUCCESS);
}

EFI_STATUS EFIAPI SvcCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  return CreateEventCommon("CreateEvent", Type, NotifyTpl, reinterpret_cast<const void *>(NotifyFunction),
                           NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI SvcCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  return CreateEventCommon("CreateEventEx", Type, NotifyTpl, reinterpret_cast<const void *>(NotifyFunction),
                           NotifyContext, EventGroup, Event);
}

void QueueSignal(Platform &P, EventRecord &Event) {
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) Event.Pending = true;
}

EFI_STATUS EFIAPI SvcSignalEvent(EFI_EVENT Event) {
  Platform &P = Board();
  if (const FaultRule *F = P.TakeFault("SignalEvent", U(Event))) return P.Log("SignalEvent", {U(Event)}, F->Status);
  EventRecord *Record = P.FindEvent(Event);
  if (Record == nullptr || Record->Closed) return P.Log("SignalEvent", {U(Event)}, EFI_INVALID_PARAMETER);
  P.Log("SignalEvent", {U(Event)}, EFI_SUCCESS);
  if (Record->Group) {
    for (EventRecord *Member : P.OpenEvents())
      if (Member->Group && GuidEquals(*Member->Group, *Record->Group)) QueueSignal(P, *Member);
  } else {
    QueueSignal(P, *Record);
  }
  P.DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcCloseEvent(EFI_EVENT Event) {
  Platform &P = Board();
  if (const FaultRule *F = P.TakeFault("CloseEvent", U(Event))) return P.Log("CloseEvent", {U(Event)}, F->Status);
  EventRecord *Record = P.FindEvent(Event);
  if (Record == nullptr || Record->Closed) return P.Log("CloseEvent", {U(Event)}, EFI_INVALID_PARAMETER);
  Record->Closed = true;
  Record->Pending = false;
  std::erase_if(P.Registrations, [&](const Registration &R) { return R.Event == Event; });
  return P.Log("CloseEvent", {U(Event)}, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SvcInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{U(Handle), GuidArg(Protocol), InterfaceType, U(Interface)};
  const FaultRule *F = P.TakeFault("InstallProtocolInterface", 0, 0, Protocol);
  if (F && !F->Perform) return P.Log("InstallProtocolInterface", Args, F->Status);
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE)
    return P.Log("InstallProtocolInterface", Args, EFI_INVALID_PARAMETER);
  EFI_HANDLE Target = *Handle ? *Handle : P.NewHandle();
  for (const InstalledProtocol &E : P.Protocols)
    if (E.Handle == Target && GuidEquals(E.Guid, *Protocol))
      return P.Log("InstallProtocolInterface", Args, EFI_INVALID_PARAMETER);
  *Handle = Target;
  P.Log("InstallProtocolInterface", Args, F ? F->Status : EFI_SUCCESS);
  P.Protocols.push_back({Target, *Protocol, Interface, true});
  for (Registration R : std::vector<Registration>(P.Registrations))
    if (GuidEquals(R.Guid, *Protocol))
      if (EventRecord *E = P.FindEvent(R.Event); E && !E->Closed) QueueSignal(P, *E);
  P.DispatchPending();
  return F ? F->Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{U(Handle), GuidArg(Protocol), U(Interface)};
  if (Interface == nullptr || Protocol == nullptr) return P.Log("HandleProtocol", Args, EFI_INVALID_PARAMETER);
  for (const InstalledProtocol &E : P.Protocols)
    if (E.Handle == Handle && GuidEquals(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return P.Log("HandleProtocol", Args, EFI_SUCCESS);
    }
  *Interface = nullptr;
  return P.Log("HandleProtocol", Args, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SvcRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Platform &P = Board();
  std::vector<uint64_t> Args{GuidArg(Protocol), U(Event), U(Registration)};
  if (const FaultRule *F = P.TakeFault("RegisterProtocolNotify", 0, 0, Protocol))
    return P.Log("RegisterProtocolNotify", Args, F->Status);
  EventRecord *Record = P.FindEvent(Event);
  if (Protocol == nullptr || Registration == nullptr || Record == nullptr || Record->Closed)
    return P.Log("RegisterProtocolNotify", Args, EFI_INVALID_PARAMETER);
  void *Key = P.ArenaAllocate(16);
  P.Registrations.push_back({*Protocol, Event, Key});
  *Registration = Key;
  return P.Log("RegisterProtocolNotify", Args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SvcLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{GuidArg(Protocol), U(Registration), U(Interface)};
  if (Interface == nullptr || Protocol == nullptr) return P.Log("LocateProtocol", Args, EFI_INVALID_PARAMETER);
  const FaultRule *F = P.TakeFault("LocateProtocol", 0, 0, Protocol);
  if (F && !F->Perform) {
    *Interface = nullptr;
    return P.Log("LocateProtocol", Args, F->Status);
  }
  *Interface = nullptr;
  for (const InstalledProtocol &E : P.Protocols)
    if (GuidEquals(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return P.Log("LocateProtocol", Args, F ? F->Status : EFI_SUCCESS);
    }
  return P.Log("LocateProtocol", Args, EFI_NOT_FOUND);
}

VOID EFIAPI SvcCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  Board().Log("CopyMem", {U(Destination), U(Source), Length}, EFI_SUCCESS);
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Board().Log("SetMem", {U(Buffer), Size, Value}, EFI_SUCCESS);
  std::memset(Buffer, Value, Size);
}

// Services the driver never calls: answer EFI_UNSUPPORTED and leave a trace in the log.
template <int Slot>
EFI_STATUS EFIAPI SvcUnused() {
  char Name[32];
  std::snprintf(Name, sizeof Name, "UnusedService%d", Slot);
  return Board().Log(Name, {}, EFI_UNSUPPORTED);
}

// ---- runtime services ---------------------------------------------------------------------

EFI_STATUS EFIAPI SvcGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data) {
  Platform &P = Board();
  std::vector<uint64_t> Args{U(VariableName), GuidArg(VendorGuid),      U(Attributes),
                             U(DataSize),     DataSize ? *DataSize : 0, U(Data)};
  const FaultRule *F = P.TakeFault("GetVariable");
  if (F && !F->Perform) return P.Log("GetVariable", Args, F->Status);
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr)
    return P.Log("GetVariable", Args, EFI_INVALID_PARAMETER);
  std::u16string Name(VariableName);
  for (const Variable &V : P.Variables) {
    if (V.Name != Name || !GuidEquals(V.Guid, *VendorGuid)) continue;
    if (*DataSize < V.Data.size()) {
      *DataSize = V.Data.size();
      return P.Log("GetVariable", Args, EFI_BUFFER_TOO_SMALL);
    }
    if (Data == nullptr && !V.Data.empty()) return P.Log("GetVariable", Args, EFI_INVALID_PARAMETER);
    if (!V.Data.empty()) std::memcpy(Data, V.Data.data(), V.Data.size());
    *DataSize = V.Data.size();
    if (Attributes) *Attributes = V.Attributes;
    return P.Log("GetVariable", Args, F ? F->Status : EFI_SUCCESS);
  }
  return P.Log("GetVariable", Args, EFI_NOT_FOUND);
}

// ---- PCD protocol -------------------------------------------------------------------------

uint64_t PcdGet(const char *Op, UINTN Token, uint64_t Mask) {
  Platform &P = Board();
  auto It = P.Pcds.find(Token);
  uint64_t Value = (It == P.Pcds.end() ? 0 : It->second) & Mask;
  P.PcdLog.push_back({Op, Token, Value});
  P.Log((std::string("Pcd.") + Op).c_str(), {Token, Value}, EFI_SUCCESS);
  return Value;
}

EFI_STATUS PcdSet(const char *Op, UINTN Token, uint64_t Value) {
  Platform &P = Board();
  std::string Name = std::string("Pcd.") + Op;
  P.PcdLog.push_back({Op, Token, Value});
  if (const FaultRule *F = P.TakeFault(Name, Token, Value)) {
    if (F->Perform) P.Pcds[Token] = Value;
    return P.Log(Name.c_str(), {Token, Value}, F->Status);
  }
  P.Pcds[Token] = Value;
  return P.Log(Name.c_str(), {Token, Value}, EFI_SUCCESS);
}

UINT8 EFIAPI PcdGet8(UINTN T) { return (UINT8)PcdGet("Get8", T, 0xFF); }
UINT16 EFIAPI PcdGet16(UINTN T) { return (UINT16)PcdGet("Get16", T, 0xFFFF); }
UINT32 EFIAPI PcdGet32(UINTN T) { return (UINT32)PcdGet("Get32", T, 0xFFFFFFFF); }
UINT64 EFIAPI PcdGet64(UINTN T) { return PcdGet("Get64", T, ~0ull); }
BOOLEAN EFIAPI PcdGetBool(UINTN T) { return (BOOLEAN)PcdGet("GetBool", T, 0xFF); }
UINTN EFIAPI PcdGetSize(UINTN T) { return Board().Pcds.count(T) ? 8 : 0; }
EFI_STATUS EFIAPI PcdSet8(UINTN T, UINT8 V) { return PcdSet("Set8", T, V); }
EFI_STATUS EFIAPI PcdSet16(UINTN T, UINT16 V) { return PcdSet("Set16", T, V); }
EFI_STATUS EFIAPI PcdSet32(UINTN T, UINT32 V) { return PcdSet("Set32", T, V); }
EFI_STATUS EFIAPI PcdSet64(UINTN T, UINT64 V) { return PcdSet("Set64", T, V); }
EFI_STATUS EFIAPI PcdSetBool(UINTN T, BOOLEAN V) { return PcdSet("SetBool", T, V); }

}  // namespace

// ---- Platform -----------------------------------------------------------------------------

Platform &Platform::Get() {
  static Platform Instance;
  return Instance;
}

void Platform::AddResetHook(std::function<void()> Hook) { ResetHooks().push_back(std::move(Hook)); }

void Platform::Reset() {
  RestoreDriverGlobals();
  Arena::Get().Reset();
  Pool.clear();
  Calls.clear();
  Faults.clear();
  Protocols.clear();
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
  for (auto &Hook : ResetHooks()) Hook();
}

void *Platform::Export(void *HostRoutine, const char *Name) {
  return Bridge.Export ? Bridge.Export(HostRoutine, Name) : HostRoutine;
}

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

void Platform::NotifyEvent(EventRecord &Event) {
  EFI_TPL Saved = CurrentTpl;
  CurrentTpl = Event.NotifyTpl;
  Event.Pending = false;
  Event.Notifications++;
  CallGuest(Event.Notify, {U(Event.Handle), U(Event.Context)});
  CurrentTpl = Saved;
}

void Platform::DispatchPending() {
  for (;;) {
    EventRecord *Next = nullptr;
    for (auto &E : Events)
      if (E->Pending && !E->Closed && E->NotifyTpl > CurrentTpl && (!Next || E->NotifyTpl > Next->NotifyTpl))
        Next = E.get();
    if (!Next) return;
    NotifyEvent(*Next);
  }
}

void Platform::SignalEventGroup(const EFI_GUID &Group) {
  for (EventRecord *E : OpenEvents())
    if (E->Group && GuidEquals(*E->Group, Group)) QueueSignal(*this, *E);
  DispatchPending();
}

EventRecord *Platform::FindEvent(EFI_EVENT Handle) {
  for (auto &E : Events)
    if (E->Handle == Handle) return E.get();
  return nullptr;
}

std::vector<EventRecord *> Platform::OpenEvents() {
  std::vector<EventRecord *> Open;
  for (auto &E : Events)
    if (!E->Closed) Open.push_back(E.get());
  return Open;
}

void *Platform::ArenaAllocate(size_t Size, size_t Align) { return Arena::Get().Allocate(Size, Align); }

const PoolBlock *Platform::FindPoolBlock(const void *Address) const {
  for (const PoolBlock &B : Pool)
    if (B.Address == U(Address)) return &B;
  return nullptr;
}

const FaultRule *Platform::TakeFault(const std::string &Service, uint64_t Arg0, uint64_t Arg1, const EFI_GUID *Guid) {
  for (FaultRule &F : Faults) {
    if (F.Service != Service || F.Times == 0) continue;
    if (F.Arg0 && *F.Arg0 != Arg0) continue;
    if (F.Arg1 && *F.Arg1 != Arg1) continue;
    if (F.Guid && (!Guid || !GuidEquals(*F.Guid, *Guid))) continue;
    if (F.Skip > 0) {
      F.Skip--;
      continue;
    }
    if (F.Times > 0) F.Times--;
    return &F;
  }
  return nullptr;
}

EFI_STATUS Platform::Log(const char *Name, std::vector<uint64_t> Args, EFI_STATUS Status) {
  Calls.push_back({Name, std::move(Args), Status});
  return Status;
}

size_t Platform::CountCalls(const std::string &Name) const {
  return std::count_if(Calls.begin(), Calls.end(), [&](const ServiceCall &C) { return C.Name == Name; });
}

EFI_HANDLE Platform::NewHandle() { return ArenaAllocate(16); }

EFI_HANDLE Platform::InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle) {
  if (!Handle) Handle = NewHandle();
  Protocols.push_back({Handle, Guid, Interface, false});
  for (Registration R : std::vector<Registration>(Registrations))
    if (GuidEquals(R.Guid, Guid))
      if (EventRecord *E = FindEvent(R.Event); E && !E->Closed) QueueSignal(*this, *E);
  DispatchPending();
  return Handle;
}

bool Platform::UninstallProtocol(const EFI_GUID &Guid) {
  auto It = std::find_if(Protocols.begin(), Protocols.end(),
                         [&](const InstalledProtocol &E) { return GuidEquals(E.Guid, Guid); });
  if (It == Protocols.end()) return false;
  Protocols.erase(It);
  return true;
}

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

void Platform::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  if (SystemTable->NumberOfTableEntries >= kConfigurationTableCapacity) {
    std::fprintf(stderr, "virtual platform: configuration table full\n");
    std::abort();
  }
  ConfigTable_[SystemTable->NumberOfTableEntries++] = {Guid, Table};
}

void Platform::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                           uint32_t Attributes) {
  std::erase_if(Variables, [&](const Variable &V) { return V.Name == Name && GuidEquals(V.Guid, Guid); });
  Variables.push_back({Name, Guid, Attributes, std::move(Data)});
}

#define VP_EXPORT(Field, Routine) \
  Field = reinterpret_cast<decltype(Field)>(Export(reinterpret_cast<void *>(Routine), #Routine))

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

  // Every slot gets a routine; the unused ones answer EFI_UNSUPPORTED.
  void **Slots = reinterpret_cast<void **>(&BootServices->RaiseTPL);
  size_t SlotCount = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  static void *const UnusedBoot[] = {
#define U8(n)                                                                                             \
  (void *)&SvcUnused<n>, (void *)&SvcUnused<n + 1>, (void *)&SvcUnused<n + 2>, (void *)&SvcUnused<n + 3>, \
      (void *)&SvcUnused<n + 4>, (void *)&SvcUnused<n + 5>, (void *)&SvcUnused<n + 6>, (void *)&SvcUnused<n + 7>
      U8(0),  U8(8), U8(16), U8(24),
      U8(32), U8(40)
#undef U8
  };
  for (size_t i = 0; i < SlotCount; i++) Slots[i] = Export(UnusedBoot[i], "UnusedService");
  BootServices->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  BootServices->Reserved = nullptr;
  VP_EXPORT(BootServices->RaiseTPL, SvcRaiseTpl);
  VP_EXPORT(BootServices->RestoreTPL, SvcRestoreTpl);
  VP_EXPORT(BootServices->AllocatePool, SvcAllocatePool);
  VP_EXPORT(BootServices->FreePool, SvcFreePool);
  VP_EXPORT(BootServices->CreateEvent, SvcCreateEvent);
  VP_EXPORT(BootServices->SignalEvent, SvcSignalEvent);
  VP_EXPORT(BootServices->CloseEvent, SvcCloseEvent);
  VP_EXPORT(BootServices->InstallProtocolInterface, SvcInstallProtocolInterface);
  VP_EXPORT(BootServices->HandleProtocol, SvcHandleProtocol);
  VP_EXPORT(BootServices->RegisterProtocolNotify, SvcRegisterProtocolNotify);
  VP_EXPORT(BootServices->LocateProtocol, SvcLocateProtocol);
  VP_EXPORT(BootServices->CopyMem, SvcCopyMem);
  VP_EXPORT(BootServices->SetMem, SvcSetMem);
  VP_EXPORT(BootServices->CreateEventEx, SvcCreateEventEx);

  void **RtSlots = reinterpret_cast<void **>(&RuntimeServices->GetTime);
  size_t RtCount = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  for (size_t i = 0; i < RtCount; i++) RtSlots[i] = Export(UnusedBoot[i], "UnusedService");
  RuntimeServices->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  VP_EXPORT(RuntimeServices->GetVariable, SvcGetVariable);

  PcdProtocol = ArenaNew<PCD_PROTOCOL>();
  void **PcdSlots = reinterpret_cast<void **>(PcdProtocol);
  for (size_t i = 0; i < sizeof(PCD_PROTOCOL) / sizeof(void *); i++)
    PcdSlots[i] = Export(UnusedBoot[i], "UnusedService");
  VP_EXPORT(PcdProtocol->Get8, PcdGet8);
  VP_EXPORT(PcdProtocol->Get16, PcdGet16);
  VP_EXPORT(PcdProtocol->Get32, PcdGet32);
  VP_EXPORT(PcdProtocol->Get64, PcdGet64);
  VP_EXPORT(PcdProtocol->GetBool, PcdGetBool);
  VP_EXPORT(PcdProtocol->GetSize, PcdGetSize);
  VP_EXPORT(PcdProtocol->Set8, PcdSet8);
  VP_EXPORT(PcdProtocol->Set16, PcdSet16);
  VP_EXPORT(PcdProtocol->Set32, PcdSet32);
  VP_EXPORT(PcdProtocol->Set64, PcdSet64);
  VP_EXPORT(PcdProtocol->SetBool, PcdSetBool);
}

// ---- HOB list builder ---------------------------------------------------------------------

static void Append(std::vector<uint8_t> &Bytes, const void *Data, size_t Length) {
  const uint8_t *P = static_cast<const uint8_t *>(Data);
  Bytes.insert(Bytes.end(), P, P + Length);
}

HobListBuilder &HobListBuilder::Raw(uint16_t Type, uint16_t Length, const void *Payload, size_t PayloadLength) {
  uint8_t Header[8] = {};
  std::memcpy(Header, &Type, 2);
  std::memcpy(Header + 2, &Length, 2);
  Append(Bytes_, Header, 8);
  if (Payload) Append(Bytes_, Payload, PayloadLength);
  return *this;
}

HobListBuilder &HobListBuilder::Handoff() {
  uint8_t Body[48] = {};
  uint32_t Version = 9;
  std::memcpy(Body, &Version, 4);
  return Raw(0x0001, 56, Body, sizeof Body);
}

HobListBuilder &HobListBuilder::Guid(const EFI_GUID &Name, const void *Data, size_t Length) {
  size_t Total = (24 + Length + 7) & ~size_t(7);
  std::vector<uint8_t> Payload(Total - 8, 0);
  std::memcpy(Payload.data(), &Name, 16);
  if (Length) std::memcpy(Payload.data() + 16, Data, Length);
  return Raw(0x0004, (uint16_t)Total, Payload.data(), Payload.size());
}

HobListBuilder &HobListBuilder::End() { return Raw(0xFFFF, 8); }

void *HobListBuilder::Install() {
  void *List = Board().ArenaAllocate(Bytes_.empty() ? 8 : Bytes_.size(), 8);
  if (!Bytes_.empty()) std::memcpy(List, Bytes_.data(), Bytes_.size());
  Board().AddConfigurationTable(gEfiHobListGuid, List);
  return List;
}

}  // namespace vp
