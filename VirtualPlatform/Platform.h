// The virtual platform: a stand-in for the UEFI/PI firmware that the driver runs against in
// host tests and on the emulated board. It owns the system table and its services, the
// protocol database, pool, events, variables, the PCD database, the HOB list, the processor
// model and the devices (Devices.h). Independent of any test framework.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Firmware/Protocols.h"
#include "Firmware/SystemTable.h"
#include "ProcessorModel.h"
#include "ServiceNames.h"

namespace vp {

// The address the driver's code sees for what a host pointer points at: the arena and the image
// lie at the same addresses below 4 GiB on both sides, so it is the pointer's value.
inline uint64_t U(const void *P) { return reinterpret_cast<uint64_t>(P); }

struct DeviceSet;
enum class Device;
class Uart16550;
class DebugAgent;

struct ServiceCall {
  Service Id = Service::None;  // None: a slot that the driver never calls
  std::string Name;            // the service's name (ServiceName), or the unused slot's
  std::vector<uint64_t> Args;
  EFI_STATUS Status = EFI_SUCCESS;
  int FaultRule = -1;  // the board's fault rule (index in Platform::Faults) that answered, if one did
};

// Makes a service answer with Status instead of doing its work. Matching calls are counted;
// the first Skip of them are served normally, then the next Times (-1: all) fail.
struct FaultRule {
  vp::Service Service = vp::Service::None;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  bool Perform = false;  // do the work anyway, then answer Status (a warning)
  int Skip = 0;
  int Times = 1;
  std::optional<uint64_t> Arg0;  // e.g. the pool type of AllocatePool
  std::optional<uint64_t> Arg1;  // e.g. the size of AllocatePool
  std::optional<EFI_GUID> Guid;  // the protocol or event group named by the call
  bool operator==(const FaultRule &O) const {
    return Service == O.Service && Status == O.Status && Perform == O.Perform && Skip == O.Skip && Times == O.Times &&
           Arg0 == O.Arg0 && Arg1 == O.Arg1 && Guid.has_value() == O.Guid.has_value() &&
           (!Guid || std::memcmp(&*Guid, &*O.Guid, sizeof(EFI_GUID)) == 0);
  }
};

// Pool blocks and the board's buffers lie at least this far apart in the arena, so that an
// access just past the end of one never lands in the next (the memory checker tells it apart).
constexpr uint64_t kBlockGap = 32;

struct PoolBlock {
  uint64_t Address = 0;
  uint64_t Size = 0;
  EFI_MEMORY_TYPE Type = EfiReservedMemoryType;
  bool Freed = false;
  bool ByDriver = false;  // allocated through the boot service (by the code under test)
};

struct InstalledProtocol {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid{};
  void *Interface = nullptr;
  bool ByDriver = false;  // installed through the boot service (by the code under test)
};

struct EventRecord {
  EFI_EVENT Handle = nullptr;
  uint32_t Type = 0;
  EFI_TPL NotifyTpl = 0;
  const void *Notify = nullptr;
  const void *Context = nullptr;
  std::optional<EFI_GUID> Group;
  bool Closed = false;
  bool Pending = false;
  int Notifications = 0;  // times the notify function has run
};

struct Registration {
  EFI_GUID Guid{};
  EFI_EVENT Event = nullptr;
  void *Key = nullptr;
};

struct PcdCall {
  std::string Op;  // "Get32", "Get64", "Set8", "Set64", "SetBool", ...
  uint64_t Token = 0;
  uint64_t Value = 0;
};

struct Variable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// What a platform routine did to memory that driver code handed it, as the checked accessors
// (and FreePool) report it: the routine read or wrote those bytes, or freed that block.
enum class TouchKind : uint8_t { Read, Write, Free };
struct GuestTouch {
  uint64_t Address = 0;
  uint64_t Length = 0;  // 0 for a free
  TouchKind Kind = TouchKind::Read;
};

// How driver code is reached from the platform and how platform routines are handed to it.
// In host tests both are direct; the emulated board replaces them with its own, so that the
// tables hold addresses the emulated processor can call and notifications run emulated.
struct GuestBridge {
  // Name is the routine's own; Id the service it serves (Service::None for unused slots).
  std::function<void *(void *HostRoutine, const char *Name, Service Id)> Export;
  std::function<uint64_t(const void *Routine, const std::vector<uint64_t> &Args)> Call;
  // Whether driver code may hand platform routines [Address, Address + Length) to read or
  // write; unset: any memory (host tests). The emulated board allows only its own memory.
  std::function<bool(uint64_t Address, uint64_t Length)> Accessible;
  // A platform routine was handed memory it may not touch (the emulated board ends the run).
  std::function<void(uint64_t Address, uint64_t Length)> Refused;
  // Each touch a platform routine makes of memory that driver code handed it, after the check
  // let it through; unset: nobody listens (host tests). The emulated board's memory checker
  // listens and learns from it what the services did with the driver's memory.
  std::function<void(const GuestTouch &Touch)> Touched;
};

class HobListBuilder {
 public:
  HobListBuilder &Handoff();
  HobListBuilder &Guid(const EFI_GUID &Name, const void *Data, size_t Length);
  // Any HOB, its length given as it shall stand in the header (even a wrong one).
  HobListBuilder &Raw(uint16_t Type, uint16_t Length, const void *Payload = nullptr, size_t PayloadLength = 0);
  HobListBuilder &End();
  // Copies the list into the arena, lists it in the configuration table and returns its start.
  void *Install();
  const std::vector<uint8_t> &Bytes() const { return Bytes_; }

 private:
  std::vector<uint8_t> Bytes_;
};

class Platform {
 public:
  static Platform &Get();

  // The state of a freshly loaded image on a freshly started board: arena cleared, tables
  // rebuilt, logs emptied, module globals of the driver back to their load-time values, every
  // device made afresh and none attached, the PCD protocol installed and nothing else.
  void Reset();

  // ---- devices (Devices.h) ----
  DeviceSet &Devices() { return *Devices_; }
  // Attaches a device of the table: installs the protocol, or maps the hardware's registers.
  void Attach(Device Id);
  // A UART or debug agent that a test made itself, mapped like the board's own.
  void Attach(Uart16550 &Uart);
  void Attach(DebugAgent &Agent);

  // ---- memory ----
  void *ArenaAllocate(size_t Size, size_t Align = 16);
  template <class T>
  T *ArenaNew() {
    return static_cast<T *>(ArenaAllocate(sizeof(T), alignof(T) < 16 ? 16 : alignof(T)));
  }
  const PoolBlock *FindPoolBlock(const void *Address) const;
  std::vector<PoolBlock> Pool;

  // ---- tables ----
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  EFI_BOOT_SERVICES *BootServices = nullptr;
  EFI_RUNTIME_SERVICES *RuntimeServices = nullptr;
  EFI_HANDLE ImageHandle = nullptr;
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  // ---- what a run may cost the host ----
  // What the platform keeps of a run (its logs, the data services keep: each record counted
  // at what it costs a report, kRecordCost, plus its data) and the work of S3 resumes
  // (registers captured and compared, units replayed). Limits of 0 mean none (host tests).
  struct RunBudget {
    uint64_t KeptBytes = 0;
    uint64_t ResumeWork = 0;
  };
  static constexpr uint64_t kRecordCost = 256;
  RunBudget Limits;  // set by the board; kept across Reset
  RunBudget Spent;   // cleared by Reset
  // Called once, when a limit is first passed, before the work or data that would pass it
  // (boardsim ends the run there: exit status 3 with one line).
  std::function<void(const char *What, uint64_t Limit)> OverBudget;
  // Counts Records more records and Bytes of data to keep. False once a limit is passed (for
  // the rest of the run): the caller keeps nothing of it and does no more of the work.
  [[nodiscard]] bool Keep(uint64_t Records, uint64_t Bytes = 0);
  [[nodiscard]] bool SpendResumeWork(uint64_t Units);

  // ---- services: log and faults ----
  std::vector<ServiceCall> Calls;
  std::vector<FaultRule> Faults;
  // What became of each rule, by index: calls that fitted its service and arguments (those it
  // let pass included), and calls it answered.
  struct FaultUse {
    int Matched = 0;
    int Answered = 0;
  };
  std::vector<FaultUse> FaultUses;
  void AddFault(FaultRule Rule) {
    Faults.push_back(std::move(Rule));
    FaultUses.emplace_back();
  }
  // For service implementations: the fault that applies to this call, if any. The next Log of
  // the same service with the rule's status marks its call with the rule.
  const FaultRule *TakeFault(Service Id, uint64_t Arg0 = 0, uint64_t Arg1 = 0, const EFI_GUID *Guid = nullptr);
  // The fault taken last does not answer the call after all (the call failed on its own).
  void DropFault() { PendingFault_ = -1; }
  EFI_STATUS Log(Service Id, std::vector<uint64_t> Args, EFI_STATUS Status);
  // A call of a slot that the driver never calls, by the slot's name.
  EFI_STATUS LogUnused(std::string Name);
  size_t CountCalls(Service Id) const;

  // ---- protocols ----
  // Installed protocols in order of installation: changed only through AddProtocol and
  // RemoveProtocol, which keep them indexed by handle and GUID.
  std::vector<InstalledProtocol> Protocols;
  std::vector<Registration> Registrations;
  void AddProtocol(const InstalledProtocol &E);
  void RemoveProtocol(std::vector<InstalledProtocol>::iterator It);
  bool HandleHasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  // How many protocols the board itself has installed, ever (the memory checker's cue to look
  // for their interfaces).
  uint64_t BoardProtocolInstalls = 0;
  // Installs as another component would (not logged as a driver call); notifies registrations.
  EFI_HANDLE InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle = nullptr);
  bool UninstallProtocol(const EFI_GUID &Guid);
  void *FindProtocol(const EFI_GUID &Guid) const;
  // The driver's installs, in order.
  std::vector<InstalledProtocol> DriverProtocols() const;
  EFI_HANDLE NewHandle();

 private:
  using ProtocolKey = std::tuple<uintptr_t, uint64_t, uint64_t>;  // handle, GUID
  static ProtocolKey KeyOf(EFI_HANDLE Handle, const EFI_GUID &Guid);
  std::multiset<ProtocolKey> ProtocolIndex_;

 public:

  // ---- events and task priority ----
  std::vector<std::unique_ptr<EventRecord>> Events;
  EFI_TPL CurrentTpl = TPL_APPLICATION;
  EventRecord *FindEvent(EFI_EVENT Handle);
  std::vector<EventRecord *> OpenEvents();
  // Signals every open event of a group, as the firmware does at ready-to-boot.
  void SignalEventGroup(const EFI_GUID &Group);
  // Runs pending notifications above the current priority (used by SignalEvent, RestoreTPL).
  void DispatchPending();

  // ---- variables ----
  std::vector<Variable> Variables;
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                   uint32_t Attributes = 7);

  // ---- PCD database ----
  std::map<uint64_t, uint64_t> Pcds;
  std::vector<PcdCall> PcdLog;
  PCD_PROTOCOL *PcdProtocol = nullptr;  // the interface, installed by Reset

  // ---- HOBs ----
  HobListBuilder Hobs;

  // ---- processor ----
  ProcessorModel Cpu;

  // ---- memory that driver code hands platform routines ----
  // Checked copies, safe at any alignment: false, with the bridge told, when the range is not
  // the driver's to give (a null pointer with a length included). A length of 0 always passes.
  bool CheckGuest(const void *Address, uint64_t Length);
  bool ReadGuest(const void *Address, void *Out, uint64_t Length);
  bool WriteGuest(void *Address, const void *In, uint64_t Length);
  bool FillGuest(void *Address, uint8_t Value, uint64_t Length);
  bool MoveGuest(void *Destination, const void *Source, uint64_t Length);
  // A NUL-terminated UCS-2 name, a character at a time, at most Limit characters before its
  // terminator (false beyond); one touch of what was read.
  bool LoadGuestName(const CHAR16 *Address, std::u16string &Out, size_t Limit);
  // FreePool tells the listener once it has answered, whatever it answered.
  void NoteFree(const void *Address);
  template <class T>
  bool LoadGuest(const void *Address, T &Out) {
    return ReadGuest(Address, &Out, sizeof(T));
  }
  template <class T>
  bool StoreGuest(void *Address, const T &In) {
    return WriteGuest(Address, &In, sizeof(T));
  }

  // ---- bridge to driver code ----
  GuestBridge Bridge;
  void *Export(void *HostRoutine, const char *Name, Service Id);
  uint64_t CallGuest(const void *Routine, const std::vector<uint64_t> &Args);
  void NotifyEvent(EventRecord &Event);

 private:
  Platform();
  ~Platform();
  void Touch(const void *Address, uint64_t Length, TouchKind Kind);
  void BuildTables();
  void UseUp(const char *What, uint64_t Limit);
  bool BudgetUsedUp_ = false;
  int PendingFault_ = -1;
  EFI_CONFIGURATION_TABLE *ConfigTable_ = nullptr;
  std::unique_ptr<DeviceSet> Devices_;
};

// Shorthand.
inline Platform &Board() { return Platform::Get(); }

constexpr size_t kConfigurationTableCapacity = 32;

}  // namespace vp
