// The PCI configuration window (ECAM) at 0xE0000000 and the device models behind it: one
// 4 KiB configuration space per present function, all ones for absent functions (through the
// window: what the board says an unmapped window reads), and, on
// functions that have one, an indexed register file behind an index register (0x48) and a
// data register (0x4C). The processor model logs every access with its width; Accesses()
// decodes that log for the window.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "S3EntryPoints/S3EntryPointsInterface.h"

namespace vp {

// The window and the index/data pair where the driver's interface places them.
constexpr uint64_t kEcamBase = ECAM_BASE;
constexpr uint64_t kEcamSize = 0x10000000ull;  // buses 0 to 255
constexpr uint16_t kIndexRegister = INDEXED_INDEX_REGISTER;
constexpr uint16_t kDataRegister = INDEXED_DATA_REGISTER;

uint64_t EcamAddressOf(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register);

// The device registers a PCI address (the PCI_CONFIG_WRITE and Pci.Read form) names.
struct PciConfigAddress {
  uint8_t Bus, Device, Function;
  uint16_t Register;
};
PciConfigAddress DecodePciAddress(uint64_t Address);
// Whether a physical address falls in the window, and the function and register it reaches
// there (for an address in the window).
bool InEcamWindow(uint64_t Address);
PciConfigAddress DecodeEcamAddress(uint64_t Address);

struct PciFunctionModel {
  uint8_t Bus = 0, Device = 0, Function = 0;
  std::array<uint8_t, 4096> Config{};
  // Index/data pair: 32-bit accesses to 0x48 select a register of IndexedFile, 32-bit accesses
  // to 0x4C read or write it. Other accesses reach the plain configuration bytes.
  bool HasIndexedRegisters = false;
  uint32_t Index = 0;
  std::map<uint32_t, uint32_t> IndexedFile;  // absent registers read 0

  uint64_t Read(uint16_t Register, int Width) const;
  void Write(uint16_t Register, int Width, uint64_t Value);
  // Plain configuration bytes, without the index/data behaviour.
  uint32_t Get32(uint16_t Register) const;
  uint8_t Get8(uint16_t Register) const { return Config[Register & 0xFFF]; }
  void Set32(uint16_t Register, uint32_t Value);
  void Set8(uint16_t Register, uint8_t Value) { Config[Register & 0xFFF] = Value; }
};

// One access through the window, decoded.
struct EcamAccess {
  uint64_t Address = 0;
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint16_t Register = 0;
  uint8_t Width = 0;  // bytes
  bool Write = false;
  uint64_t Value = 0;
};

class ProcessorModel;

class PciBusModel {
 public:
  // Maps the window into a processor model (the board does, Devices.h).
  void AttachTo(ProcessorModel &Cpu);

  // The window at 0xE0000000: whether it reaches the functions (on a board whose configuration
  // space lies elsewhere it does not, while configuration accesses through the root bridge still
  // do), and what a read of it gives where no function answers, cut to the read's width.
  struct WindowSettings {
    bool Decodes = true;
    uint32_t UnmappedReads = 0xFFFFFFFF;
  };
  WindowSettings Window;
  bool WindowReaches(uint8_t Bus, uint8_t Device, uint8_t Function) const {
    return Window.Decodes && Find(Bus, Device, Function) != nullptr;
  }

  // A present function with its vendor and device ID in register 0x00.
  PciFunctionModel &AddFunction(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t VendorId, uint16_t DeviceId);
  void RemoveFunction(uint8_t Bus, uint8_t Device, uint8_t Function);
  PciFunctionModel *Find(uint8_t Bus, uint8_t Device, uint8_t Function);
  const PciFunctionModel *Find(uint8_t Bus, uint8_t Device, uint8_t Function) const;
  // The board's bus-0 devices: 16.0 and 16.1 (with indexed registers), 17.0, 18.2, 20.0,
  // 20.3, 20.4 and 20.6, vendor ID 0x1E5A and device ID 0x0100 + (Device << 3 | Function).
  void PopulateDefault();

  // Configuration accesses as a device sees them (all ones for an absent function).
  uint64_t ConfigRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, int Width) const;
  void ConfigWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, int Width, uint64_t Value);

  // The processor model's accesses that fell into the window, in order.
  std::vector<EcamAccess> Accesses() const;

  // Every present function, ordered by bus, device and function.
  std::vector<const PciFunctionModel *> Functions() const;
  // The functions as they are now become the power-on state, which PowerOn brings back:
  // configuration bytes, index register and indexed register file alike.
  void CapturePowerOn();
  void PowerOn();

 private:
  std::map<uint32_t, PciFunctionModel> Functions_;
  std::map<uint32_t, PciFunctionModel> PowerOn_;
};

// The board's bus (Devices.h).
PciBusModel &PciBus();

}  // namespace vp
