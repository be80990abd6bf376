/*
 * Emulates line status and the transmit holding register, and hooks them into a processor model.
 * AttachTo registers port or memory callbacks that turn an address into a register number for
 * ReadRegister and WriteRegister. Both use ReadsSinceRestart_, which a status read advances and a
 * transmitted byte may reset.
 */
#include "Uart16550.h"

#include "ProcessorModel.h"

namespace vp {

namespace {
constexpr unsigned kTransmitHolding = 0;
constexpr unsigned kLineStatus = 5;
constexpr unsigned kRegisters = 8;
}  // namespace

uint8_t Uart16550::ReadRegister(unsigned Register) {
  if (Register != kLineStatus) return 0;
  Capture.StatusReads++;
  ReadsSinceRestart_++;
  // With ReadyAtRead 3, reads 1 and 2 show BusyStatus and read 3 onward ReadyStatus, until the
  // count restarts.
  bool Ready = Schedule.ReadyAtRead != 0 && ReadsSinceRestart_ >= Schedule.ReadyAtRead;
  return Ready ? Schedule.ReadyStatus : Schedule.BusyStatus;
}

void Uart16550::WriteRegister(unsigned Register, uint8_t Value) {
  if (Register != kTransmitHolding) return;
  Capture.TransmitterWrites++;
  Capture.Transmitted.push_back(Value);
  if (Schedule.RestartAfterWrite) ReadsSinceRestart_ = 0;
}

void Uart16550::AttachTo(ProcessorModel &Cpu) {
  ReadsSinceRestart_ = 0;
  if (!MemoryMapped_) {
    IoDevice Device;
    Device.Name = "uart16550";
    Device.Base = static_cast<uint16_t>(Base_);
    Device.Count = kRegisters;
    Device.Read = [this](uint16_t Port, int) { return uint32_t(ReadRegister(Port - static_cast<uint16_t>(Base_))); };
    Device.Write = [this](uint16_t Port, int, uint32_t Value) {
      WriteRegister(Port - static_cast<uint16_t>(Base_), static_cast<uint8_t>(Value));
    };
    Cpu.AddIoDevice(std::move(Device));
    return;
  }
  MmioDevice Device;
  Device.Name = "uart16550";
  Device.Base = Base_;
  Device.Size = kRegisters * 4;
  Device.Read = [this](uint64_t Address, int) -> uint64_t {
    uint64_t Offset = Address - Base_;
    // Base + 20 is register 5, the line status; base + 21 falls between registers and reads 0.
    return Offset % 4 == 0 ? ReadRegister(unsigned(Offset / 4)) : 0;
  };
  Device.Write = [this](uint64_t Address, int, uint64_t Value) {
    uint64_t Offset = Address - Base_;
    if (Offset % 4 == 0) WriteRegister(unsigned(Offset / 4), static_cast<uint8_t>(Value));
  };
  Cpu.AddMmioDevice(std::move(Device));
}

}  // namespace vp
