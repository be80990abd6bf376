/*
 * Carries out the driver's port, memory, MSR, time-stamp and CPUID accesses against attached
 * devices, the arena and stored values. Log records are first charged to the board's budget
 * through Keep; once that is used up, accesses still work but are no longer recorded. The access
 * methods finish with CheckStop, which may end the run and not return, so state and logs must be
 * updated before it.
 */
#include "ProcessorModel.h"

#include <cstring>

#include "Arena.h"
#include "Platform.h"
#include "Run.h"

namespace vp {

// Replaces the whole object, so attached devices, StopWhen, logs and changed MSRs are all dropped;
// devices must be attached again afterwards.
void ProcessorModel::Reset() { *this = ProcessorModel(); }

void ProcessorModel::CheckStop() {
  Accesses++;
  if (StopWhen && StopWhen()) AbortRun("stopped by the processor model");
}

void ProcessorModel::AddIoDevice(IoDevice Device) { IoDevices_.push_back(std::move(Device)); }
void ProcessorModel::AddMmioDevice(MmioDevice Device) { MmioDevices_.push_back(std::move(Device)); }

// Searches from the newest device back, so a later one overrides an earlier one where they
// overlap. Only the first port of an access is checked: with Base 0x3F8 and Count 8, port 0x3FF
// matches (offset 7) and 0x400 does not.
const IoDevice *ProcessorModel::FindIoDevice(uint16_t Port) const {
  for (auto It = IoDevices_.rbegin(); It != IoDevices_.rend(); ++It)
    if (Port >= It->Base && Port - It->Base < It->Count) return &*It;
  return nullptr;
}

const MmioDevice *ProcessorModel::FindMmioDevice(uint64_t Address) const {
  // Comparing the offset with Size avoids computing Base + Size, which could wrap at the top of
  // the address space.
  for (auto It = MmioDevices_.rbegin(); It != MmioDevices_.rend(); ++It)
    if (Address >= It->Base && Address - It->Base < It->Size) return &*It;
  return nullptr;
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
// 0xFFFF.
static uint32_t WidthMask(int Width) { return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1); }

uint32_t ProcessorModel::IoRead(uint16_t Port, int Width) {
  // A port nobody claims reads as all ones, 0xFF for one byte.
  uint32_t Value = WidthMask(Width);
  if (const IoDevice *Device = FindIoDevice(Port); Device && Device->Read)
    Value = Device->Read(Port, Width) & WidthMask(Width);
  if (Board().Keep(1)) Ports.push_back({Port, (uint8_t)Width, false, Value});
  CheckStop();
  return Value;
}

void ProcessorModel::IoWrite(uint16_t Port, int Width, uint32_t Value) {
  Value &= WidthMask(Width);
  // Logged before the device acts, so accesses its handler makes come later in the log.
  if (Board().Keep(1)) Ports.push_back({Port, (uint8_t)Width, true, Value});
  if (const IoDevice *Device = FindIoDevice(Port); Device && Device->Write) Device->Write(Port, Width, Value);
  FatalStops.OnPortWrite(Port, Width, Value);
  CheckStop();
}

uint64_t ProcessorModel::MmioRead(uint64_t Address, int Width) {
  // Starts at zero because the copy from the arena fills only Width bytes.
  uint64_t Value = 0;
  if (const MmioDevice *Device = FindMmioDevice(Address)) {
    Value = Device->Read ? Device->Read(Address, Width) : ~0ull;
  } else if (Arena::Get().Contains(Address, Width)) {
    std::memcpy(&Value, reinterpret_cast<const void *>(Address), Width);
  } else {
    AbortRunAt("memory read outside the board's memory", Address);
  }
  Value &= Width >= 8 ? ~0ull : ((1ull << (8 * Width)) - 1);
  if (Board().Keep(1)) Mmio.push_back({Address, (uint8_t)Width, false, Value});
  CheckStop();
  return Value;
}

void ProcessorModel::MmioWrite(uint64_t Address, int Width, uint64_t Value) {
  // Logged before the address is checked, so a write outside the board's memory is recorded before
  // it ends the run. A refused read is not.
  if (Board().Keep(1)) Mmio.push_back({Address, (uint8_t)Width, true, Value});
  if (const MmioDevice *Device = FindMmioDevice(Address)) {
    if (Device->Write) Device->Write(Address, Width, Value);
  } else if (Arena::Get().Contains(Address, Width)) {
    std::memcpy(reinterpret_cast<void *>(Address), &Value, Width);
  } else {
    AbortRunAt("memory write outside the board's memory", Address);
  }
  CheckStop();
}

uint64_t ProcessorModel::ReadMsr(uint32_t Index) {
  auto It = Msrs.find(Index);
  // Uses the lookup result rather than indexing, so reading an absent MSR adds no entry.
  uint64_t Value = It == Msrs.end() ? 0 : It->second;
  CheckStop();
  return Value;
}

void ProcessorModel::WriteMsr(uint32_t Index, uint64_t Value) {
  Msrs[Index] = Value;
  if (Board().Keep(1)) MsrWrites.push_back({Index, Value});
  CheckStop();
}

uint64_t ProcessorModel::ReadTimeStamp() {
  // Advances before returning: from 0 with step 1, the first reading is 1.
  Tsc += TscStep;
  CheckStop();
  return Tsc;
}

void ProcessorModel::Pause() {
  PauseCount++;
  CheckStop();
}

void ProcessorModel::Cpuid(uint32_t &Eax, uint32_t &Ebx, uint32_t &Ecx, uint32_t &Edx, uint16_t &Si) {
  if (Board().Keep(1)) CpuidCalls.push_back({Eax, Ebx, Ecx});
  // Kept because Eax is overwritten before FatalStops needs the leaf.
  uint32_t Leaf = Eax;
  if (Eax == kEscapeProbeLeaf && Probe.Answers) {
    Eax = Probe.UpperBits << 16;
    Si = 1;
  } else {
    Eax = Probe.UpperBits << 16;
  }
  Ebx = Ecx = Edx = 0;
  FatalStops.OnCpuid(Leaf, Si);
  CheckStop();
}

std::vector<uint32_t> ProcessorModel::PortWrites(uint16_t Port) const {
  std::vector<uint32_t> Values;
  for (const PortAccess &Access : Ports)
    if (Access.Write && Access.Port == Port) Values.push_back(Access.Value);
  return Values;
}

}  // namespace vp
