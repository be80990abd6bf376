#include "PciBus.h"

#include "Platform.h"

namespace vp {
namespace {

// The bus sits above the device and the device above the function, so the map's numeric order is
// the order Functions promises. Device 20 function 3 on bus 0 has the key 0xA3.
uint32_t Key(uint8_t Bus, uint8_t Device, uint8_t Function) {
  return (uint32_t(Bus) << 8) | (uint32_t(Device & 0x1F) << 3) | (Function & 7);
}

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t AllOnes(int Width) { return Width >= 8 ? ~0ull : ((1ull << (8 * Width)) - 1); }

}  // namespace

// Each function has 4 KiB, each device 32 KiB and each bus 1 MiB: bus 0, device 20, function 3,
// register 0x10 is at 0xE00A3010.
uint64_t EcamAddressOf(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register) {
  return kEcamBase + (uint64_t(Bus) << 20) + (uint64_t(Device & 0x1F) << 15) + (uint64_t(Function & 7) << 12) +
         (Register & 0xFFF);
}

// Assembles the bytes in little-endian order and wraps at the end of the space, so 0xFFE takes
// bytes 0xFFE, 0xFFF, 0 and 1. Read does not wrap.
uint32_t PciFunctionModel::Get32(uint16_t Register) const {
  uint32_t Value = 0;
  for (int i = 0; i < 4; i++) Value |= uint32_t(Config[(Register + i) & 0xFFF]) << (8 * i);
  return Value;
}

void PciFunctionModel::Set32(uint16_t Register, uint32_t Value) {
  for (int i = 0; i < 4; i++) Config[(Register + i) & 0xFFF] = uint8_t(Value >> (8 * i));
}

uint64_t PciFunctionModel::Read(uint16_t Register, int Width) const {
  // Only a 4-byte access at exactly 0x4C reaches the indexed file. Narrower reads there see the
  // Config bytes, which a 4-byte data write leaves untouched.
  if (HasIndexedRegisters && Width == 4 && Register == kDataRegister) {
    auto It = IndexedFile.find(Index);
    return It == IndexedFile.end() ? 0 : It->second;
  }
  uint64_t Value = 0;
  for (int i = 0; i < Width; i++) {
    // Bytes beyond the end of the configuration space read as ones.
    uint64_t Byte = Register + i < 4096 ? Config[Register + i] : 0xFF;
    Value |= Byte << (8 * i);
  }
  return Value;
}

void PciFunctionModel::Write(uint16_t Register, int Width, uint64_t Value) {
  if (HasIndexedRegisters && Width == 4 && Register == kDataRegister) {
    IndexedFile[Index] = uint32_t(Value);
    return;
  }
  // There is no return here, so the index is also stored in Config and can be read back from 0x48.
  if (HasIndexedRegisters && Width == 4 && Register == kIndexRegister) Index = uint32_t(Value);
  // Bytes beyond the space are dropped: a 4-byte write at 0xFFE stores two.
  for (int i = 0; i < Width && Register + i < 4096; i++) Config[Register + i] = uint8_t(Value >> (8 * i));
}

bool InEcamWindow(uint64_t Address) { return Address >= kEcamBase && Address - kEcamBase < kEcamSize; }

PciConfigAddress DecodeEcamAddress(uint64_t Address) {
  uint64_t Offset = Address - kEcamBase;
  return {uint8_t(Offset >> 20), uint8_t((Offset >> 15) & 0x1F), uint8_t((Offset >> 12) & 7), uint16_t(Offset & 0xFFF)};
}

PciConfigAddress DecodePciAddress(uint64_t Address) {
  // A non-zero register number in the upper half replaces the one in the low byte. 0x00100148 is
  // device 16, function 1, register 0x48; with 0x100 in the upper half the register is 0x100.
  uint16_t Extended = uint16_t(Address >> 32);
  return {uint8_t(Address >> 24), uint8_t(Address >> 16), uint8_t(Address >> 8),
          Extended != 0 ? uint16_t(Extended & 0xFFF) : uint16_t(Address & 0xFF)};
}

std::vector<const PciFunctionModel *> PciBusModel::Functions() const {
  std::vector<const PciFunctionModel *> Out;
  for (const auto &[Key, F] : Functions_) Out.push_back(&F);
  return Out;
}

void PciBusModel::CapturePowerOn() { PowerOn_ = Functions_; }

// Replaces the whole map, so functions added since the capture disappear and removed ones return.
// Pointers and references from Find, AddFunction or Functions must not be used afterwards. Without
// an earlier capture the bus becomes empty.
void PciBusModel::PowerOn() { Functions_ = PowerOn_; }

void PciBusModel::AttachTo(ProcessorModel &Cpu) {
  MmioDevice Mmio;
  Mmio.Name = "ECAM";
  Mmio.Base = kEcamBase;
  Mmio.Size = kEcamSize;
  Mmio.Read = [this](uint64_t Address, int Width) -> uint64_t {
    PciConfigAddress P = DecodeEcamAddress(Address);
    if (!WindowReaches(P.Bus, P.Device, P.Function)) {
      uint64_t Pattern = Window.UnmappedReads | (uint64_t(Window.UnmappedReads) << 32);
      return Pattern & AllOnes(Width);
    }
    return ConfigRead(P.Bus, P.Device, P.Function, P.Register, Width);
  };
  Mmio.Write = [this](uint64_t Address, int Width, uint64_t Value) {
    if (!Window.Decodes) return;
    PciConfigAddress P = DecodeEcamAddress(Address);
    ConfigWrite(P.Bus, P.Device, P.Function, P.Register, Width, Value);
  };
  Cpu.AddMmioDevice(std::move(Mmio));
}

PciFunctionModel &PciBusModel::AddFunction(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t VendorId,
                                           uint16_t DeviceId) {
  PciFunctionModel &F = Functions_[Key(Bus, Device, Function)];
  // Adding a function that is already present resets it completely, indexed registers included.
  // The returned reference stays valid while other functions are added or removed.
  F = PciFunctionModel();
  F.Bus = Bus;
  F.Device = Device & 0x1F;
  F.Function = Function & 7;
  F.Set32(0x00, uint32_t(VendorId) | (uint32_t(DeviceId) << 16));
  return F;
}

void PciBusModel::RemoveFunction(uint8_t Bus, uint8_t Device, uint8_t Function) {
  Functions_.erase(Key(Bus, Device, Function));
}

PciFunctionModel *PciBusModel::Find(uint8_t Bus, uint8_t Device, uint8_t Function) {
  auto It = Functions_.find(Key(Bus, Device, Function));
  return It == Functions_.end() ? nullptr : &It->second;
}

const PciFunctionModel *PciBusModel::Find(uint8_t Bus, uint8_t Device, uint8_t Function) const {
  auto It = Functions_.find(Key(Bus, Device, Function));
  return It == Functions_.end() ? nullptr : &It->second;
}

void PciBusModel::PopulateDefault() {
  struct Entry {
    uint8_t Device, Function;
    bool Indexed;
  };
  // Device 16 function 1 gets the device ID 0x0100 + 0x81 = 0x0181.
  static const Entry kDevices[] = {{16, 0, true},  {16, 1, true},  {17, 0, false}, {18, 2, false},
                                   {20, 0, false}, {20, 3, false}, {20, 4, false}, {20, 6, false}};
  for (const Entry &E : kDevices) {
    PciFunctionModel &F =
        AddFunction(0, E.Device, E.Function, 0x1E5A, uint16_t(0x0100 + ((E.Device << 3) | E.Function)));
    F.HasIndexedRegisters = E.Indexed;
    if (E.Indexed) F.IndexedFile[4] = 0x00000300;
  }
}

uint64_t PciBusModel::ConfigRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, int Width) const {
  const PciFunctionModel *F = Find(Bus, Device, Function);
  return F ? F->Read(Register & 0xFFF, Width) : AllOnes(Width);
}

void PciBusModel::ConfigWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, int Width,
                              uint64_t Value) {
  if (PciFunctionModel *F = Find(Bus, Device, Function)) F->Write(Register & 0xFFF, Width, Value);
}

std::vector<EcamAccess> PciBusModel::Accesses() const {
  std::vector<EcamAccess> Out;
  for (const MmioAccess &A : Board().Cpu.Mmio) {
    if (!InEcamWindow(A.Address)) continue;
    PciConfigAddress P = DecodeEcamAddress(A.Address);
    Out.push_back({A.Address, P.Bus, P.Device, P.Function, P.Register, A.Width, A.Write, A.Value});
  }
  return Out;
}

}  // namespace vp
