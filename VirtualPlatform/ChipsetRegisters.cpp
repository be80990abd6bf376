/*
 * Holds the register values behind the processor's memory-mapped accesses and serves them byte by
 * byte, lowest byte first. The constructor makes one entry for each address and a flag at the same
 * index in PowerOnGiven_; no method changes either size later, so pointers from Find stay valid.
 * AttachTo leads processor accesses to Read and Write, while SetValue and SetPowerOn prepare the
 * state that PowerOn restores.
 */
#include "ChipsetRegisters.h"

#include "Platform.h"

namespace vp {

// Only a register's first address counts: 0xFED80288 does, 0xFED80289 does not.
bool ChipsetRegisterModel::IsRegister(uint64_t Address) {
  for (uint64_t A : kAddresses)
    if (Address == A) return true;
  return false;
}

ChipsetRegisterModel::ChipsetRegisterModel() {
  for (uint64_t A : kAddresses) Registers_.push_back({A, 0, 0});
  PowerOnGiven_.assign(Registers_.size(), false);
}

ChipsetRegister *ChipsetRegisterModel::Find(uint64_t Address) {
  for (ChipsetRegister &R : Registers_)
    if (R.Address == Address) return &R;
  return nullptr;
}

void ChipsetRegisterModel::SetValue(uint64_t Address, uint32_t Value) {
  for (size_t i = 0; i < Registers_.size(); i++) {
    if (Registers_[i].Address != Address) continue;
    Registers_[i].Value = Value;
    // The flag makes the order of SetValue and SetPowerOn irrelevant to the power-on value.
    if (!PowerOnGiven_[i]) Registers_[i].PowerOn = Value;
  }
}

void ChipsetRegisterModel::SetPowerOn(uint64_t Address, uint32_t Value) {
  for (size_t i = 0; i < Registers_.size(); i++) {
    if (Registers_[i].Address != Address) continue;
    Registers_[i].PowerOn = Value;
    PowerOnGiven_[i] = true;
  }
}

void ChipsetRegisterModel::PowerOn() {
  for (ChipsetRegister &R : Registers_) R.Value = R.PowerOn;
}

// Each byte is looked up separately, so an access may run past a register's end. With 0x12345678
// at 0xFED80288, a 16-bit read at 0xFED8028B gives 0xFF12.
uint64_t ChipsetRegisterModel::Read(uint64_t Address, int Width) const {
  uint64_t Value = 0;
  for (int i = 0; i < Width; i++) {
    uint64_t Byte = 0xFF;  // between the registers: all ones
    for (const ChipsetRegister &R : Registers_)
      if (Address + i >= R.Address && Address + i < R.Address + 4)
        Byte = (R.Value >> (8 * (Address + i - R.Address))) & 0xFF;
    Value |= Byte << (8 * i);
  }
  return Value;
}

void ChipsetRegisterModel::Write(uint64_t Address, int Width, uint64_t Value) {
  for (int i = 0; i < Width; i++) {
    for (ChipsetRegister &R : Registers_) {
      if (Address + i < R.Address || Address + i >= R.Address + 4) continue;
      unsigned Shift = 8 * unsigned(Address + i - R.Address);
      // Replaces one byte and keeps the other three: writing 0xAB at 0xFED80289 over 0x11223344
      // has Shift 8 and gives 0x1122AB44. Bytes outside the registers are dropped.
      R.Value = (R.Value & ~(0xFFu << Shift)) | (uint32_t((Value >> (8 * i)) & 0xFF) << Shift);
    }
  }
}

void ChipsetRegisterModel::AttachTo(ProcessorModel &Cpu) {
  for (const ChipsetRegister &R : Registers_) {
    MmioDevice Device;
    Device.Name = "chipset register";
    Device.Base = R.Address;
    Device.Size = 4;
    // The handlers keep a pointer to this model, so it must stay in place as long as the processor
    // model uses them.
    Device.Read = [this](uint64_t Address, int Width) { return Read(Address, Width); };
    Device.Write = [this](uint64_t Address, int Width, uint64_t Value) { Write(Address, Width, Value); };
    Cpu.AddMmioDevice(std::move(Device));
  }
}

}  // namespace vp
