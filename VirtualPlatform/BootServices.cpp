// The boot services the driver calls: task priority, pool, the protocol database's services
// and memory copies. The event services are in Events.cpp.
#include <cstdio>
#include <cstring>

#include "Arena.h"
#include "Services.h"

namespace vp::services {
namespace {

// Differs from kFreedPoolFill so that a memory dump tells a block never written since allocation
// (0xAF) from one already freed (0xDF).
constexpr uint8_t kFreshPoolFill = 0xAF;  // pool contents are undefined: never zero by chance
// Overwrites a block on free, so that a read through a stale pointer yields 0xDF bytes instead of
// the old contents that would look right by chance.
constexpr uint8_t kFreedPoolFill = 0xDF;

// What pool leaves of the arena: the platform's own blocks of a run's service calls (16 bytes
// for each event, handle or registration) and the board's later steps.
constexpr uint64_t kPoolReserve = 16ull << 20;

// Accepts the memory types up to and including EfiACPIMemoryNVS, except free memory itself. By the
// UEFI numbering, 4 (boot services data) passes, while 7 (conventional) and 11 (memory-mapped I/O)
// are refused.
bool ValidPoolType(uint32_t Type) { return Type <= EfiACPIMemoryNVS && Type != EfiConventionalMemory; }

// Returns the level to hand back to RestoreTPL. Nothing is dispatched here, because a higher level
// only holds back more notifications.
EFI_TPL EFIAPI SvcRaiseTpl(EFI_TPL NewTpl) {
  Platform &P = Board();
  EFI_TPL Old = P.CurrentTpl;
  P.CurrentTpl = NewTpl;
  P.Log(Service::RaiseTPL, {NewTpl}, Old);
  return Old;
}

// The log entry comes first, so that it stands ahead of those made by the notifications this call
// lets run. The level must be set before DispatchPending, which compares pending events with
// CurrentTpl: going from 16 to 4 releases an event waiting at 8.
VOID EFIAPI SvcRestoreTpl(EFI_TPL OldTpl) {
  Platform &P = Board();
  P.Log(Service::RestoreTPL, {OldTpl}, EFI_SUCCESS);
  P.CurrentTpl = OldTpl;
  P.DispatchPending();
}

// A fault rule is asked before the arguments are checked. With Perform false the call does nothing
// and returns the rule's status; with Perform true the work is done and only the status is
// replaced, so a caller can see an error although a block was allocated. The other services here
// that take a fault rule follow the same pattern. The early returns leave *Buffer as it was.
EFI_STATUS EFIAPI SvcAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Platform &P = Board();
  std::vector<uint64_t> Args{PoolType, Size, U(Buffer)};
  const FaultRule *F = P.TakeFault(Service::AllocatePool, PoolType, Size);
  if (F && !F->Perform) return P.Log(Service::AllocatePool, Args, F->Status);
  if (Buffer == nullptr || !ValidPoolType(PoolType)) return P.Log(Service::AllocatePool, Args, EFI_INVALID_PARAMETER);
  if (!P.CheckGuest(Buffer, sizeof(VOID *))) return P.Log(Service::AllocatePool, Args, EFI_INVALID_PARAMETER);
  // More than the board's memory holds: the answer of a firmware whose pool is exhausted. The
  // pool leaves room for the platform's own small blocks (events, handles, registrations).
  if (uint64_t Free = kArenaSize - Arena::Get().Used(); Free < kPoolReserve || Size > Free - kPoolReserve)
    return P.Log(Service::AllocatePool, Args, EFI_OUT_OF_RESOURCES);
  // In an empty arena the check above allows at most 64 - 16 = 48 MiB. It tests Free against the
  // reserve first, since the unsigned subtraction would otherwise wrap to a huge limit. The gap is
  // added only to what is taken from the arena, not to the Size recorded below.
  void *Block = P.ArenaAllocate(Size + kBlockGap, 16);
  std::memset(Block, kFreshPoolFill, Size);
  // FreePool finds blocks through this record alone; memory taken from the arena without one
  // cannot be freed as pool.
  P.Pool.push_back({U(Block), Size, PoolType, false, true});
  P.StoreGuest(Buffer, Block);
  // The log shows the block's address as an extra last argument, present only when a block was
  // really allocated.
  Args.push_back(U(Block));
  return P.Log(Service::AllocatePool, Args, F ? F->Status : EFI_SUCCESS);
}

// Looks for a live block that starts exactly at Buffer; a pointer into the middle of a block
// matches nothing and gives EFI_INVALID_PARAMETER. The record stays in the list, marked as freed,
// and nothing here gives the memory back to the arena.
EFI_STATUS FreePool(VOID *Buffer) {
  Platform &P = Board();
  const FaultRule *F = P.TakeFault(Service::FreePool, U(Buffer));
  if (F && !F->Perform) return P.Log(Service::FreePool, {U(Buffer)}, F->Status);
  for (PoolBlock &Block : P.Pool) {
    if (Block.Address == U(Buffer) && !Block.Freed) {
      // A second free of the same address skips this record and ends in EFI_INVALID_PARAMETER.
      Block.Freed = true;
      // Covers the size the caller asked for, not the gap that SvcAllocatePool added behind it.
      std::memset(Buffer, kFreedPoolFill, Block.Size);
      return P.Log(Service::FreePool, {U(Buffer)}, F ? F->Status : EFI_SUCCESS);
    }
  }
  return P.Log(Service::FreePool, {U(Buffer)}, EFI_INVALID_PARAMETER);
}

// The entry in the driver's table. NoteFree runs after the block has been handled and whatever the
// status, so it is told of refused frees too.
EFI_STATUS EFIAPI SvcFreePool(VOID *Buffer) {
  EFI_STATUS Status = FreePool(Buffer);
  Board().NoteFree(Buffer);
  return Status;
}

EFI_STATUS EFIAPI SvcInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{U(Handle), GuidArg(Protocol), InterfaceType, U(Interface)};
  EFI_GUID Guid{};
  if (Protocol && !P.LoadGuest(Protocol, Guid)) return P.Log(Service::InstallProtocolInterface, Args, EFI_INVALID_PARAMETER);
  const FaultRule *F = P.TakeFault(Service::InstallProtocolInterface, 0, 0, Protocol ? &Guid : nullptr);
  if (F && !F->Perform) return P.Log(Service::InstallProtocolInterface, Args, F->Status);
  EFI_HANDLE Given = nullptr;
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE || !P.LoadGuest(Handle, Given))
    return P.Log(Service::InstallProtocolInterface, Args, EFI_INVALID_PARAMETER);
  EFI_HANDLE Target = Given ? Given : P.NewHandle();
  if (P.HandleHasProtocol(Target, Guid)) return P.Log(Service::InstallProtocolInterface, Args, EFI_INVALID_PARAMETER);
  P.StoreGuest(Handle, Target);
  P.Log(Service::InstallProtocolInterface, Args, F ? F->Status : EFI_SUCCESS);
  // The report lists every protocol the driver installed: a record of its own.
  if (P.Keep(1)) P.AddProtocol({Target, Guid, Interface, true});
  for (Registration R : std::vector<Registration>(P.Registrations))
    if (GuidEquals(R.Guid, Guid))
      if (EventRecord *E = P.FindEvent(R.Event); E && !E->Closed) QueueSignal(*E);
  P.DispatchPending();
  return F ? F->Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{U(Handle), GuidArg(Protocol), U(Interface)};
  EFI_GUID Guid{};
  if (Protocol == nullptr || !P.LoadGuest(Protocol, Guid))
    return P.Log(Service::UninstallProtocolInterface, Args, EFI_INVALID_PARAMETER);
  const FaultRule *F = P.TakeFault(Service::UninstallProtocolInterface, 0, 0, &Guid);
  if (F && !F->Perform) return P.Log(Service::UninstallProtocolInterface, Args, F->Status);
  for (auto It = P.Protocols.begin(); It != P.Protocols.end(); ++It)
    if (It->Handle == Handle && GuidEquals(It->Guid, Guid) && It->Interface == Interface) {
      P.RemoveProtocol(It);
      return P.Log(Service::UninstallProtocolInterface, Args, F ? F->Status : EFI_SUCCESS);
    }
  return P.Log(Service::UninstallProtocolInterface, Args, EFI_NOT_FOUND);
}

// Looks on the given handle only and asks no fault rule. An entry installed with a null interface
// gives EFI_SUCCESS and a null pointer, so success alone does not mean a usable interface.
EFI_STATUS EFIAPI SvcHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{U(Handle), GuidArg(Protocol), U(Interface)};
  EFI_GUID Guid{};
  if (Interface == nullptr || Protocol == nullptr || !P.LoadGuest(Protocol, Guid) ||
      !P.CheckGuest(Interface, sizeof(VOID *)))
    return P.Log(Service::HandleProtocol, Args, EFI_INVALID_PARAMETER);
  for (const InstalledProtocol &E : P.Protocols)
    if (E.Handle == Handle && GuidEquals(E.Guid, Guid)) {
      P.StoreGuest(Interface, E.Interface);
      return P.Log(Service::HandleProtocol, Args, EFI_SUCCESS);
    }
  // Clears the caller's pointer, so that no earlier value is taken for an interface after the
  // failure.
  P.StoreGuest(Interface, (VOID *)nullptr);
  return P.Log(Service::HandleProtocol, Args, EFI_UNSUPPORTED);
}

// Ties an open event to a GUID; SvcInstallProtocolInterface queues the event on later installs.
// Protocols already present cause no signal here, so a caller that needs those must look them up
// itself.
EFI_STATUS EFIAPI SvcRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Platform &P = Board();
  std::vector<uint64_t> Args{GuidArg(Protocol), U(Event), U(Registration)};
  EFI_GUID Guid{};
  if (Protocol && !P.LoadGuest(Protocol, Guid)) return P.Log(Service::RegisterProtocolNotify, Args, EFI_INVALID_PARAMETER);
  const FaultRule *F = P.TakeFault(Service::RegisterProtocolNotify, 0, 0, Protocol ? &Guid : nullptr);
  if (F && !F->Perform) return P.Log(Service::RegisterProtocolNotify, Args, F->Status);
  EventRecord *Record = P.FindEvent(Event);
  if (Protocol == nullptr || Registration == nullptr || Record == nullptr || Record->Closed ||
      !P.CheckGuest(Registration, sizeof(VOID *)))
    return P.Log(Service::RegisterProtocolNotify, Args, EFI_INVALID_PARAMETER);
  // The block serves as a distinct address to hand out as the registration key; nothing is written
  // into it here.
  void *Key = P.ArenaAllocate(16);
  P.Registrations.push_back({Guid, Event, Key});
  P.StoreGuest(Registration, Key);
  return P.Log(Service::RegisterProtocolNotify, Args, F ? F->Status : EFI_SUCCESS);
}

// Searches all handles and returns the first entry with the GUID in the order of P.Protocols. The
// caller's pointer is cleared before the fault rule is asked, so both an injected failure and
// EFI_NOT_FOUND leave it null.
EFI_STATUS EFIAPI SvcLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Platform &P = Board();
  std::vector<uint64_t> Args{GuidArg(Protocol), U(Registration), U(Interface)};
  EFI_GUID Guid{};
  if (Interface == nullptr || Protocol == nullptr || !P.LoadGuest(Protocol, Guid) ||
      !P.StoreGuest(Interface, (VOID *)nullptr))
    return P.Log(Service::LocateProtocol, Args, EFI_INVALID_PARAMETER);
  const FaultRule *F = P.TakeFault(Service::LocateProtocol, 0, 0, &Guid);
  if (F && !F->Perform) return P.Log(Service::LocateProtocol, Args, F->Status);
  for (const InstalledProtocol &E : P.Protocols)
    if (GuidEquals(E.Guid, Guid)) {
      P.StoreGuest(Interface, E.Interface);
      return P.Log(Service::LocateProtocol, Args, F ? F->Status : EFI_SUCCESS);
    }
  return P.Log(Service::LocateProtocol, Args, EFI_NOT_FOUND);
}

VOID EFIAPI SvcCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  Board().Log(Service::CopyMem, {U(Destination), U(Source), Length}, EFI_SUCCESS);
  Board().MoveGuest(Destination, Source, Length);
}

// The service takes the size before the value, while FillGuest takes the value first; swapping
// them would still compile.
VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Board().Log(Service::SetMem, {U(Buffer), Size, Value}, EFI_SUCCESS);
  Board().FillGuest(Buffer, Value, Size);
}

}  // namespace

// Services the driver never calls: answer EFI_UNSUPPORTED and leave a trace in the log.
template <int Slot>
EFI_STATUS EFIAPI SvcUnused() {
  // Slot is the routine's position in the array given to FillUnused, so the logged name tells
  // which entry was called: in the boot services table, slot 0 is where RaiseTPL stands.
  char Name[32];
  std::snprintf(Name, sizeof Name, "UnusedService%d", Slot);
  return Board().LogUnused(Name);
}

// Each slot needs its own instantiation, as the routine has no other way to know where it was
// called from. Six groups of eight give 48 routines.
void FillUnused(void **Slots, size_t Count) {
  static void *const Unused[] = {
#define U8(n)                                                                                             \
  (void *)&SvcUnused<n>, (void *)&SvcUnused<n + 1>, (void *)&SvcUnused<n + 2>, (void *)&SvcUnused<n + 3>, \
      (void *)&SvcUnused<n + 4>, (void *)&SvcUnused<n + 5>, (void *)&SvcUnused<n + 6>, (void *)&SvcUnused<n + 7>
      U8(0),  U8(8), U8(16), U8(24),
      U8(32), U8(40)
#undef U8
  };
  // Stops the build if the boot services table ever has more slots than there are routines.
  static_assert(sizeof(Unused) / sizeof(Unused[0]) * sizeof(void *) >=
                sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER));
  // For a longer array, the slots from index 48 on are left untouched.
  for (size_t i = 0; i < Count && i < sizeof(Unused) / sizeof(Unused[0]); i++)
    Slots[i] = Board().Export(Unused[i], "UnusedService", Service::None);
}

// The placeholders have to go in first; filled in later, they would replace the real services.
void FillBootServices(EFI_BOOT_SERVICES &Table) {
  // Every slot gets a routine; the unused ones answer EFI_UNSUPPORTED.
  FillUnused(reinterpret_cast<void **>(&Table.RaiseTPL),
             (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *));
  Table.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  // This field is one of the pointer-sized slots that FillUnused has just filled, so it is set
  // back to null afterwards.
  Table.Reserved = nullptr;
  VP_EXPORT(Table.RaiseTPL, SvcRaiseTpl, RaiseTPL);
  VP_EXPORT(Table.RestoreTPL, SvcRestoreTpl, RestoreTPL);
  VP_EXPORT(Table.AllocatePool, SvcAllocatePool, AllocatePool);
  VP_EXPORT(Table.FreePool, SvcFreePool, FreePool);
  VP_EXPORT(Table.CreateEvent, SvcCreateEvent, CreateEvent);
  VP_EXPORT(Table.SignalEvent, SvcSignalEvent, SignalEvent);
  VP_EXPORT(Table.CloseEvent, SvcCloseEvent, CloseEvent);
  VP_EXPORT(Table.InstallProtocolInterface, SvcInstallProtocolInterface, InstallProtocolInterface);
  VP_EXPORT(Table.UninstallProtocolInterface, SvcUninstallProtocolInterface, UninstallProtocolInterface);
  VP_EXPORT(Table.HandleProtocol, SvcHandleProtocol, HandleProtocol);
  VP_EXPORT(Table.RegisterProtocolNotify, SvcRegisterProtocolNotify, RegisterProtocolNotify);
  VP_EXPORT(Table.LocateProtocol, SvcLocateProtocol, LocateProtocol);
  VP_EXPORT(Table.CopyMem, SvcCopyMem, CopyMem);
  VP_EXPORT(Table.SetMem, SvcSetMem, SetMem);
  VP_EXPORT(Table.CreateEventEx, SvcCreateEventEx, CreateEventEx);
}

}  // namespace vp::services
