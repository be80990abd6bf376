// The chipset registers that the boot script sets on resume: three 32-bit memory-mapped
// registers at 0xFED80288, 0xFED802B0 and 0xFED80298. Each holds a value (the board's
// starting value, then whatever is written) and a power-on value, which it takes again when
// the board powers up after S3. Accesses of 8, 16 or 32 bits inside a register reach its bytes.
#pragma once
#include <cstdint>
#include <vector>

namespace vp {

struct ChipsetRegister {
  uint64_t Address = 0;
  uint32_t Value = 0;
  uint32_t PowerOn = 0;
};

class ProcessorModel;

class ChipsetRegisterModel {
 public:
  static constexpr uint64_t kAddresses[] = {0xFED80288, 0xFED802B0, 0xFED80298};
  static bool IsRegister(uint64_t Address);

  // Every register at 0, its power-on value 0.
  ChipsetRegisterModel();

  // Maps the registers into a processor model (the board does, Devices.h).
  void AttachTo(ProcessorModel &Cpu);
  // The board's starting value; the power-on value follows it unless SetPowerOn gives another.
  void SetValue(uint64_t Address, uint32_t Value);
  void SetPowerOn(uint64_t Address, uint32_t Value);
  ChipsetRegister *Find(uint64_t Address);
  const std::vector<ChipsetRegister> &Registers() const { return Registers_; }
  // Every register back to its power-on value.
  void PowerOn();

  uint64_t Read(uint64_t Address, int Width) const;
  void Write(uint64_t Address, int Width, uint64_t Value);

 private:
  std::vector<ChipsetRegister> Registers_;
  std::vector<bool> PowerOnGiven_;
};

// The board's registers (Devices.h).
ChipsetRegisterModel &ChipsetRegisters();

}  // namespace vp
