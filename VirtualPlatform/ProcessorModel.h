// The processor and bus model: port and memory-mapped accesses routed to device models and
// logged in order with their widths, MSRs, debug and control registers, the CPUID escape
// probe and a time-stamp counter that advances on every reading.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FatalStopObserver.h"
#include "S3SaveLib/QelS3SaveLibInterface.h"

namespace vp {

struct PortAccess {
  uint16_t Port;
  uint8_t Width;  // bytes: 1, 2 or 4
  bool Write;
  uint32_t Value;
};

struct MmioAccess {
  uint64_t Address;
  uint8_t Width;  // bytes: 1, 2 or 4
  bool Write;
  uint64_t Value;
};

struct MsrWrite {
  uint32_t Index;
  uint64_t Value;
};

struct CpuidCall {
  uint32_t Eax, Ebx, Ecx;
};

struct IoDevice {
  std::string Name;
  uint16_t Base = 0;
  uint16_t Count = 0;
  std::function<uint32_t(uint16_t Port, int Width)> Read;               // may be empty: all ones
  std::function<void(uint16_t Port, int Width, uint32_t Value)> Write;  // may be empty
};

struct MmioDevice {
  std::string Name;
  uint64_t Base = 0;
  uint64_t Size = 0;
  std::function<uint64_t(uint64_t Address, int Width)> Read;
  std::function<void(uint64_t Address, int Width, uint64_t Value)> Write;
};

// General registers of the last OUT to the debug port (EAX, EBX, ECX, EDX).
struct DebugPortRegisters {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

// What the CPUID escape probe answers: the full new EAX, whose low 16 bits are SI.
struct ProbeModel {
  bool Answers = false;    // SI set by the environment (low 16 bits non-zero)
  uint32_t UpperBits = 0;  // bits 31:16 of the answer
};

class ProcessorModel {
 public:
  void Reset();

  // Accesses as the driver makes them (the host seam and the emulator both land here).
  uint32_t IoRead(uint16_t Port, int Width);
  void IoWrite(uint16_t Port, int Width, uint32_t Value);
  uint64_t MmioRead(uint64_t Address, int Width);
  void MmioWrite(uint64_t Address, int Width, uint64_t Value);
  uint64_t ReadMsr(uint32_t Index);
  void WriteMsr(uint32_t Index, uint64_t Value);
  uint64_t ReadTimeStamp();
  void Pause();
  // CPUID: the escape probe leaf answers from the probe model; other leaves read zero.
  void Cpuid(uint32_t &Eax, uint32_t &Ebx, uint32_t &Ecx, uint32_t &Edx, uint16_t &Si);

  void AddIoDevice(IoDevice Device);
  void AddMmioDevice(MmioDevice Device);
  const MmioDevice *FindMmioDevice(uint64_t Address) const;
  const IoDevice *FindIoDevice(uint16_t Port) const;
  const std::vector<MmioDevice> &MmioDevices() const { return MmioDevices_; }

  // Checked after every access the driver makes; returning true ends the driver's run.
  std::function<bool()> StopWhen;
  // Called after every access; for observers that build their own logs.
  void CheckStop();

  std::vector<PortAccess> Ports;
  std::vector<MmioAccess> Mmio;
  std::vector<MsrWrite> MsrWrites;
  std::vector<CpuidCall> CpuidCalls;
  // Absent MSRs read 0. The boot phase before DXE leaves the PCI configuration window enabled
  // at 0xE0000000 (256 buses, enable bit 0 set).
  std::map<uint32_t, uint64_t> Msrs = {{QEL_S3_REQUIRED_MSR, 0xE0000021}};
  uint64_t Dr2 = 0, Dr3 = 0, Dr7 = 0x400, Cr4 = 0;
  // CR4's defined bits (0 to 14, 16 to 25): a move to CR4 that sets any other faults.
  static constexpr uint64_t kCr4Defined = 0x3FF7FFFull;
  ProbeModel Probe;
  DebugPortRegisters TransferRegisters;
  uint64_t Tsc = 0;
  uint64_t TscStep = 1;
  uint64_t PauseCount = 0;
  bool Halted = false;
  uint64_t Accesses = 0;
  // The fatal stops seen in the port writes and the escape probe.
  FatalStopObserver FatalStops;

  std::vector<uint32_t> PortWrites(uint16_t Port) const;

 private:
  std::vector<IoDevice> IoDevices_;
  std::vector<MmioDevice> MmioDevices_;
};

constexpr uint32_t kEscapeProbeLeaf = 0xBACCD00B;

}  // namespace vp
