#include "S3Resume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "Arena.h"
#include "ChipsetRegisters.h"
#include "Hex.h"
#include "PciBus.h"
#include "Platform.h"
#include "S3EntryPoints/S3EntryPointsInterface.h"

namespace vp {
namespace {

constexpr uint16_t kSmiCommandPort = SMI_COMMAND_PORT;

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. Two bytes give
// 0xFFFF.
uint64_t WidthMask(unsigned Bytes) { return Bytes >= 8 ? ~0ull : (1ull << (8 * Bytes)) - 1; }

// Device takes bits 3 to 7 and function bits 0 to 2, so 0:17.0 becomes 0x88. Keys stay distinct as
// long as device is below 32 and function below 8.
uint32_t FunctionKey(uint8_t Bus, uint8_t Device, uint8_t Function) {
  return (uint32_t(Bus) << 8) | (uint32_t(Device) << 3) | Function;
}

// Maps an address inside a 4-byte register to the register's start: with one at 0xFED80288,
// 0xFED8028A gives 0xFED80288. The result 0 means no register, so callers test it as a condition.
uint64_t ChipsetBase(uint64_t Address) {
  for (uint64_t A : ChipsetRegisterModel::kAddresses)
    if (Address >= A && Address < A + 4) return A;
  return 0;
}

// Every register's value, each register once, in the order of DeviceRegister: configuration
// registers (functions in bus, device, function order), indexed registers, chipset registers.
// Laid down in that order rather than sorted, since every resume captures them three times.
using RegisterValues = std::vector<std::pair<DeviceRegister, uint32_t>>;

RegisterValues CaptureRegisters() {
  std::vector<const PciFunctionModel *> Functions = PciBus().Functions();
  std::sort(Functions.begin(), Functions.end(), [](const PciFunctionModel *A, const PciFunctionModel *B) {
    return std::tie(A->Bus, A->Device, A->Function) < std::tie(B->Bus, B->Device, B->Function);
  });
  RegisterValues Out;
  size_t Indexed = 0;
  for (const PciFunctionModel *F : Functions) Indexed += F->HasIndexedRegisters ? F->IndexedFile.size() : 0;
  Out.reserve(Functions.size() * (4096 / 4) + Indexed + std::size(ChipsetRegisterModel::kAddresses));
  for (const PciFunctionModel *F : Functions)
    for (uint32_t R = 0; R < 4096; R += 4)
      Out.push_back({DeviceRegister::Config(F->Bus, F->Device, F->Function, R), F->Get32(uint16_t(R))});
  for (const PciFunctionModel *F : Functions)
    if (F->HasIndexedRegisters)
      for (auto [Index, Value] : F->IndexedFile)
        Out.push_back({DeviceRegister::Indexed(F->Bus, F->Device, F->Function, Index), Value});
  size_t Chipset = Out.size();
  for (const ChipsetRegister &R : ChipsetRegisters().Registers())
    Out.push_back({DeviceRegister::AtChipset(R.Address), R.Value});
  std::sort(Out.begin() + (ptrdiff_t)Chipset, Out.end(),
            [](const auto &A, const auto &B) { return A.first < B.first; });
  return Out;
}

// The value of R, for registers taken in order: At moves on from where the last one was found.
// Absent indexed registers read 0.
uint32_t ValueIn(const RegisterValues &Values, size_t &At, const DeviceRegister &R) {
  while (At < Values.size() && Values[At].first < R) At++;
  // When R is absent, At rests on the next greater register, so a later lookup still finds its
  // place. A lookup for a smaller register than the previous one would miss it.
  return At < Values.size() && Values[At].first == R ? Values[At].second : 0;
}

// The registers of a memory access that lands in a device: the configuration register (or,
// for 32-bit data-register accesses of an indexed function, the indexed register selected
// now) or the chipset register.
std::vector<DeviceRegister> RegistersAt(uint64_t Address, unsigned Bytes, const std::map<uint32_t, uint32_t> &Index) {
  std::vector<DeviceRegister> Out;
  if (InEcamWindow(Address)) {
    PciConfigAddress P = DecodeEcamAddress(Address);
    const PciFunctionModel *F = PciBus().Find(P.Bus, P.Device, P.Function);
    if (!F) return Out;
    if (F->HasIndexedRegisters && Bytes == 4 && P.Register == kDataRegister) {
      auto It = Index.find(FunctionKey(P.Bus, P.Device, P.Function));
      Out.push_back(DeviceRegister::Indexed(P.Bus, P.Device, P.Function, It == Index.end() ? F->Index : It->second));
      return Out;
    }
    for (unsigned i = 0; i < Bytes; i++) {
      DeviceRegister R = DeviceRegister::Config(P.Bus, P.Device, P.Function, (P.Register + i) & 0xFFC);
      if (Out.empty() || !(Out.back() == R)) Out.push_back(R);
    }
    return Out;
  }
  for (unsigned i = 0; i < Bytes; i++)
    if (uint64_t Base = ChipsetBase(Address + i)) {
      DeviceRegister R = DeviceRegister::AtChipset(Base);
      if (Out.empty() || !(Out.back() == R)) Out.push_back(R);
    }
  return Out;
}

std::string PciTargetName(const PciConfigAddress &P) {
  char T[48];
  std::snprintf(T, sizeof T, "%u:%u.%u reg 0x%X", P.Bus, P.Device, P.Function, P.Register);
  return T;
}

std::string MemoryTargetName(uint64_t Address) {
  if (InEcamWindow(Address)) return PciTargetName(DecodeEcamAddress(Address)) + " (" + Hex(Address) + ")";
  if (ChipsetBase(Address)) return "chipset " + Hex(Address);
  return "memory " + Hex(Address);
}

// The replay of one boot script, straight into the device models (not through the processor
// model, whose logs hold what the driver did).
class Executor {
 public:
  // Keeps a reference to the record, which must stay in place while scripts are replayed.
  explicit Executor(ResumeRecord &Out) : Out_(Out) {}

  void Run(const BootScriptEntry &E) {
    ReplayedEntry R;
    R.Entry = E;
    Current_ = &R;
    unsigned Bytes = BootScriptWidthBytes(E.Width);
    const BootScriptOpCode *Row = FindBootScriptOpCode(E.OpCode);
    if (Bytes == 0)
      R.Note = "width " + std::to_string(E.Width) + " is not replayed";
    else if (Row == nullptr)
      R.Note = "opcode " + Hex(E.OpCode) + " is not replayed";
    else if (Row->ReadWrite)
      ReadWrite(Row->Space, E, Bytes);
    else
      Write(Row->Space, E, Bytes);
    Current_ = nullptr;
    if (Board().Keep(1)) Out_.Script.push_back(std::move(R));
  }

  const std::set<DeviceRegister> &Written() const { return Written_; }

 private:
  // Count units from the entry's buffer, one after the other.
  void Write(BootScriptSpace Space, const BootScriptEntry &E, unsigned Bytes) {
    switch (Space) {
      case BootScriptSpace::Io:
        for (uint64_t u = 0; u < E.Count; u++) IoWrite(uint16_t(E.Address + u * Bytes), Bytes, Unit(E, u, Bytes));
        break;
      case BootScriptSpace::Memory:
        for (uint64_t u = 0; u < E.Count; u++) MemoryWrite(E.Address + u * Bytes, Bytes, Unit(E, u, Bytes));
        break;
      case BootScriptSpace::PciConfig: {
        PciConfigAddress P = DecodePciAddress(E.Address);
        for (uint64_t u = 0; u < E.Count; u++) ConfigWrite(P, uint16_t(P.Register + u * Bytes), Bytes, Unit(E, u, Bytes));
        break;
      }
    }
  }

  // One unit read, masked and OR-ed with the data.
  void ReadWrite(BootScriptSpace Space, const BootScriptEntry &E, unsigned Bytes) {
    switch (Space) {
      case BootScriptSpace::Io: {
        uint16_t Port = uint16_t(E.Address);
        uint64_t Old = IoRead(Port, Bytes);
        IoWrite(Port, Bytes, (Old & E.Mask) | E.Data, Old);
        break;
      }
      case BootScriptSpace::Memory: {
        std::optional<uint64_t> Old = MemoryRead(E.Address, Bytes);
        if (Old) MemoryWrite(E.Address, Bytes, (*Old & E.Mask) | E.Data, *Old);
        break;
      }
      case BootScriptSpace::PciConfig: {
        PciConfigAddress P = DecodePciAddress(E.Address);
        uint64_t Old = PciBus().ConfigRead(P.Bus, P.Device, P.Function, P.Register, int(Bytes));
        ConfigWrite(P, P.Register, Bytes, (Old & E.Mask) | E.Data, Old);
        break;
      }
    }
  }

  // Copies a unit into the low bytes of V, so bytes 34 12 with width 2 read as 0x1234 on this
  // little-endian platform. A unit that does not fit in the buffer reads as 0.
  static uint64_t Unit(const BootScriptEntry &E, uint64_t Index, unsigned Bytes) {
    uint64_t V = 0;
    if ((Index + 1) * Bytes <= E.Buffer.size()) std::memcpy(&V, E.Buffer.data() + Index * Bytes, Bytes);
    return V;
  }

  // The first note stands, so an entry with several failing units reports the first failure.
  void Note(const std::string &Text) {
    if (Current_->Note.empty()) Current_->Note = Text;
  }

  void Wrote(std::vector<DeviceRegister> Registers, std::string Target, uint64_t Value, uint64_t Before) {
    ReplayedWrite W;
    W.Target = std::move(Target);
    W.Value = Value;
    W.Before = Before;
    if (!Registers.empty()) {
      W.Register = Registers.front();
      W.IsRegister = true;
    }
    // W names the first register alone, but a write across a boundary marks them all as written.
    // This comes before the budget check, so the comparison after the replay does not depend on
    // how many writes were kept.
    for (const DeviceRegister &R : Registers) Written_.insert(R);
    if (Board().Keep(1)) Current_->Writes.push_back(std::move(W));
  }

  // A port without a device or a read handler gives all ones, 0xFF for one byte.
  uint64_t IoRead(uint16_t Port, unsigned Bytes) {
    const IoDevice *D = Board().Cpu.FindIoDevice(Port);
    return D && D->Read ? D->Read(Port, int(Bytes)) & WidthMask(Bytes) : WidthMask(Bytes);
  }

  void IoWrite(uint16_t Port, unsigned Bytes, uint64_t Value, uint64_t Before = 0) {
    Value &= WidthMask(Bytes);
    // A command written here is recorded and not passed to a port device. With several units the
    // entry keeps the last value, while Smis keeps them all in order.
    if (Port == kSmiCommandPort) {
      Current_->Smi = Value;
      Out_.Smis.push_back(Value);
    } else if (const IoDevice *D = Board().Cpu.FindIoDevice(Port); D && D->Write) {
      D->Write(Port, int(Bytes), uint32_t(Value));
    }
    Wrote({}, "port " + Hex(Port), Value, Before);
  }

  // Device models are asked before arena memory. A device without a read handler gives all ones,
  // whereas an address nobody answers gives no value, and that difference decides whether a
  // read-write entry goes on to write.
  std::optional<uint64_t> MemoryRead(uint64_t Address, unsigned Bytes) {
    if (const MmioDevice *D = Board().Cpu.FindMmioDevice(Address))
      return D->Read ? D->Read(Address, int(Bytes)) & WidthMask(Bytes) : WidthMask(Bytes);
    if (Arena::Get().Contains(Address, Bytes)) {
      uint64_t V = 0;
      std::memcpy(&V, reinterpret_cast<const void *>(Address), Bytes);
      return V;
    }
    Note("nothing answers at " + Hex(Address) + ": skipped");
    return std::nullopt;
  }

  void MemoryWrite(uint64_t Address, unsigned Bytes, uint64_t Value, uint64_t Before = 0) {
    Value &= WidthMask(Bytes);
    // A window that reaches no function takes the write without a register behind it.
    std::vector<DeviceRegister> Registers =
        InEcamWindow(Address) && !PciBus().Window.Decodes ? std::vector<DeviceRegister>{} : RegistersAt(Address, Bytes, {});
    if (const MmioDevice *D = Board().Cpu.FindMmioDevice(Address)) {
      if (D->Write) D->Write(Address, int(Bytes), Value);
    } else if (Arena::Get().Contains(Address, Bytes)) {
      std::memcpy(reinterpret_cast<void *>(Address), &Value, Bytes);
    } else {
      Note("nothing answers at " + Hex(Address) + ": skipped");
      return;
    }
    Wrote(std::move(Registers), MemoryTargetName(Address), Value, Before);
  }

  void ConfigWrite(const PciConfigAddress &P, uint16_t Register, unsigned Bytes, uint64_t Value, uint64_t Before = 0) {
    Value &= WidthMask(Bytes);
    PciConfigAddress At{P.Bus, P.Device, P.Function, Register};
    // Four bytes at 0xFFC end exactly at 4096 and are accepted; at 0xFFE they would run past the
    // configuration space and are skipped.
    if (!PciBus().Find(P.Bus, P.Device, P.Function) || Register + Bytes > 4096) {
      Note("no function " + PciTargetName(At) + ": skipped");
      return;
    }
    // Going through the memory-mapped address lets configuration writes share the register and
    // index rules of memory writes.
    std::vector<DeviceRegister> Registers =
        RegistersAt(EcamAddressOf(P.Bus, P.Device, P.Function, Register), Bytes, {});
    PciBus().ConfigWrite(P.Bus, P.Device, P.Function, Register, int(Bytes), Value);
    Wrote(std::move(Registers), PciTargetName(At), Value, Before);
  }

  ResumeRecord &Out_;
  ReplayedEntry *Current_ = nullptr;
  std::set<DeviceRegister> Written_;
};

}  // namespace

// The comparison covers all fields, so those a kind does not use must keep their defaults for two
// descriptions of one register to be equal.
DeviceRegister DeviceRegister::Config(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register) {
  DeviceRegister R;
  R.Type = PciConfig;
  R.Bus = Bus;
  R.Device = Device;
  R.Function = Function;
  R.Register = Register;
  return R;
}

// The index is held in Register; Type keeps indexed register 0x4 apart from configuration offset
// 0x4.
DeviceRegister DeviceRegister::Indexed(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Index) {
  DeviceRegister R = Config(Bus, Device, Function, Index);
  R.Type = PciIndexed;
  return R;
}

// Address has to be the register's start, as ChipsetBase returns it, since an address inside the
// register would compare as a different one.
DeviceRegister DeviceRegister::AtChipset(uint64_t Address) {
  DeviceRegister R;
  R.Type = Chipset;
  R.Address = Address;
  return R;
}

std::string DeviceRegister::Name() const {
  char T[64];
  switch (Type) {
    case PciConfig:
      std::snprintf(T, sizeof T, "%u:%u.%u reg 0x%X", Bus, Device, Function, Register);
      break;
    case PciIndexed:
      std::snprintf(T, sizeof T, "%u:%u.%u indexed reg 0x%X", Bus, Device, Function, Register);
      break;
    case Chipset:
      std::snprintf(T, sizeof T, "chipset 0x%llX", (unsigned long long)Address);
      break;
  }
  return T;
}

// The saved index registers and the log position describe the same moment and must be taken
// together. Accesses logged earlier do not count as boot writes.
void S3ResumeModel::CapturePowerOn() {
  PciBus().CapturePowerOn();
  IndexAtLogStart_.clear();
  for (const PciFunctionModel *F : PciBus().Functions())
    IndexAtLogStart_[FunctionKey(F->Bus, F->Device, F->Function)] = F->Index;
  BootLogStart_ = Board().Cpu.Mmio.size();
}

// The registers that the board's processor wrote since it last powered up: the processor
// model's log, with the index registers followed as the accesses set them.
std::set<DeviceRegister> S3ResumeModel::BootWrites() const {
  std::set<DeviceRegister> Out;
  std::map<uint32_t, uint32_t> Index = IndexAtLogStart_;
  const std::vector<MmioAccess> &Log = Board().Cpu.Mmio;
  for (size_t i = BootLogStart_; i < Log.size(); i++) {
    const MmioAccess &A = Log[i];
    if (!A.Write || (InEcamWindow(A.Address) && !PciBus().Window.Decodes)) continue;
    for (const DeviceRegister &R : RegistersAt(A.Address, A.Width, Index)) Out.insert(R);
    if (InEcamWindow(A.Address) && A.Width == 4) {
      PciConfigAddress P = DecodeEcamAddress(A.Address);
      const PciFunctionModel *F = PciBus().Find(P.Bus, P.Device, P.Function);
      if (F && F->HasIndexedRegisters && P.Register == kIndexRegister)
        Index[FunctionKey(P.Bus, P.Device, P.Function)] = uint32_t(A.Value);
    }
  }
  return Out;
}

// An indexed register costs about four times what a configuration register does to capture,
// restore and compare (it lies in a tree, not an array): it is counted so, so that the budget's
// end comes within the same time whatever the devices hold.
constexpr uint64_t kIndexedRegisterUnits = 4;

const ResumeRecord &S3ResumeModel::SuspendAndResume() {
  // The work this resume costs, counted before it is done: three captures of every register
  // and every unit the script writes.
  uint64_t Work = 3 * std::size(ChipsetRegisterModel::kAddresses);
  for (const PciFunctionModel *F : PciBus().Functions())
    Work += 3 * (4096 / 4 + kIndexedRegisterUnits * F->IndexedFile.size());
  for (const BootScriptEntry &E : S3SaveState().Script()) Work += 1 + E.Count;
  // Past the budget the run ends: no resume is done or kept.
  static const ResumeRecord kNone;
  if (!Board().SpendResumeWork(Work)) return kNone;
  Resumes_.emplace_back();
  ResumeRecord &R = Resumes_.back();
  RegisterValues Before = CaptureRegisters();
  std::set<DeviceRegister> Boot = BootWrites();

  PciBus().PowerOn();
  ChipsetRegisters().PowerOn();
  R.FunctionsPoweredOn = PciBus().Functions().size();
  RegisterValues PowerOn = CaptureRegisters();

  Executor X(R);
  for (const BootScriptEntry &E : S3SaveState().Script()) X.Run(E);
  RegisterValues After = CaptureRegisters();

  // Every register captured before suspend or after resume, in order, each once.
  std::vector<DeviceRegister> All;
  All.reserve(After.size());
  for (size_t i = 0, j = 0; i < Before.size() || j < After.size();) {
    if (j == After.size() || (i < Before.size() && Before[i].first < After[j].first))
      All.push_back(Before[i++].first);
    else if (i == Before.size() || After[j].first < Before[i].first)
      All.push_back(After[j++].first);
    else
      All.push_back(Before[i++].first), j++;
  }
  // Registers taken in order, so the written ones are found by walking each set along.
  size_t AtBefore = 0, AtPowerOn = 0, AtAfter = 0;
  auto InOrder = [](const std::set<DeviceRegister> &Set, std::set<DeviceRegister>::const_iterator &It,
                    const DeviceRegister &R) {
    while (It != Set.end() && *It < R) ++It;
    return It != Set.end() && *It == R;
  };
  auto AtBoot = Boot.cbegin(), AtScript = X.Written().cbegin();
  for (const DeviceRegister &Register : All) {
    RegisterOutcome O;
    O.Register = Register;
    O.BeforeSuspend = ValueIn(Before, AtBefore, Register);
    O.PowerOn = ValueIn(PowerOn, AtPowerOn, Register);
    O.AfterResume = ValueIn(After, AtAfter, Register);
    O.BootWrote = InOrder(Boot, AtBoot, Register);
    O.ScriptWrote = InOrder(X.Written(), AtScript, Register);
    bool ResumeOnly = O.ScriptWrote && !O.BootWrote && O.AfterResume != O.PowerOn;
    if ((O.ScriptWrote || ResumeOnly || O.AfterResume != O.BeforeSuspend) && !Board().Keep(1)) break;
    if (O.ScriptWrote) R.Written.push_back(O);
    if (ResumeOnly)
      R.ResumeOnly.push_back(O);
    else if (O.AfterResume != O.BeforeSuspend)
      R.NotRestored.push_back(O);
  }
  // The board runs on from here as freshly powered up.
  BootLogStart_ = Board().Cpu.Mmio.size();
  IndexAtLogStart_.clear();
  for (const PciFunctionModel *F : PciBus().Functions())
    IndexAtLogStart_[FunctionKey(F->Bus, F->Device, F->Function)] = F->Index;
  return R;
}

}  // namespace vp
