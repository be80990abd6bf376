// A 16550-type UART model, in I/O space (register n at port base + n) or memory-mapped with
// 4-byte register spacing (register n at base + 4n). Its line status follows a readiness
// schedule that a test sets; it captures what it transmits. The board has one at COM1 among its
// devices (Devices.h); a test may make others, which the board attaches as well
// (Platform::Attach) after each reset. The object must outlive its attachment.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vp {

class ProcessorModel;

struct UartSchedule {
  // The first status read (counted from 1) that shows ReadyStatus; earlier reads show
  // BusyStatus. 0: never ready.
  uint64_t ReadyAtRead = 1;
  // Count status reads anew after each transmitted byte (a FIFO that fills with every byte).
  bool RestartAfterWrite = false;
  uint8_t ReadyStatus = 0x60;  // transmit holding register empty, transmitter empty
  uint8_t BusyStatus = 0x00;
};

struct UartCapture {
  std::vector<uint8_t> Transmitted;
  uint64_t StatusReads = 0;        // all line status reads
  uint64_t TransmitterWrites = 0;  // all writes of the transmit holding register
  std::string Text() const { return std::string(Transmitted.begin(), Transmitted.end()); }
};

class Uart16550 {
 public:
  explicit Uart16550(uint64_t Base = 0x3F8, bool MemoryMapped = false) : Base_(Base), MemoryMapped_(MemoryMapped) {}
  // Maps the registers into a processor model; the schedule counts afresh.
  void AttachTo(ProcessorModel &Cpu);
  // Starts counting status reads for the schedule anew.
  void RestartSchedule() { ReadsSinceRestart_ = 0; }

  UartSchedule Schedule;
  UartCapture Capture;

  uint64_t Base() const { return Base_; }
  bool MemoryMapped() const { return MemoryMapped_; }

 private:
  uint8_t ReadRegister(unsigned Register);
  void WriteRegister(unsigned Register, uint8_t Value);
  uint64_t Base_;
  bool MemoryMapped_;
  uint64_t ReadsSinceRestart_ = 0;
};

}  // namespace vp
