// Suspend to S3 and resume on the virtual board. At suspend the device models lose their
// state and take their power-on values again: every PCI function's configuration space, the
// indexed register files behind 0x48/0x4C, and the chipset registers. The resume then replays
// the boot script that S3 Save State recorded, entry by entry as a boot-script executor does,
// straight into the device models; it runs no driver code. What comes out is compared with
// the board just before the suspend.
#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "S3SaveState.h"

namespace vp {

// One register of the board's devices, named as a person looks for it.
struct DeviceRegister {
  enum Kind { PciConfig, PciIndexed, Chipset } Type = PciConfig;
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint32_t Register = 0;  // configuration offset (of a 32-bit register) or the indexed register's index
  uint64_t Address = 0;   // chipset registers: the physical address

  static DeviceRegister Config(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register);
  static DeviceRegister Indexed(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Index);
  static DeviceRegister AtChipset(uint64_t Address);

  // "0:17.0 reg 0x2C", "0:16.0 indexed reg 0x4", "chipset 0xFED80288".
  std::string Name() const;
  auto operator<=>(const DeviceRegister &) const = default;
};

// One unit that the replay wrote.
struct ReplayedWrite {
  DeviceRegister Register;  // for writes that reached a device register
  std::string Target;       // what was written: a register's name, "port 0x80", "memory 0x..."
  uint64_t Before = 0;      // value read first (read-write entries, device registers)
  uint64_t Value = 0;       // value written
  bool IsRegister = false;
};

struct ReplayedEntry {
  BootScriptEntry Entry;
  std::vector<ReplayedWrite> Writes;
  std::optional<uint64_t> Smi;  // software SMI command raised through port 0xB2
  std::string Note;             // why an entry or a unit did nothing
};

// A register whose value after resume is worth a look.
struct RegisterOutcome {
  DeviceRegister Register;
  uint32_t BeforeSuspend = 0;
  uint32_t PowerOn = 0;
  uint32_t AfterResume = 0;
  bool BootWrote = false;    // boot wrote it live before the suspend
  bool ScriptWrote = false;  // the replay wrote it
};

struct ResumeRecord {
  size_t FunctionsPoweredOn = 0;
  std::vector<ReplayedEntry> Script;
  std::vector<uint64_t> Smis;  // in the order the replay raised them
  // Every register the replay wrote, in register order.
  std::vector<RegisterOutcome> Written;
  // Value after resume differs from just before suspend (apart from the settings below).
  std::vector<RegisterOutcome> NotRestored;
  // Changed by the script from its power-on value although boot never wrote it: a setting
  // that takes effect only on resume.
  std::vector<RegisterOutcome> ResumeOnly;
};

class S3ResumeModel {
 public:
  // The device models as they are now are the board's power-on state (the chipset registers
  // keep the power-on values they were given).
  void CapturePowerOn();
  // Suspends the board, powers it up again and replays the recorded boot script.
  const ResumeRecord &SuspendAndResume();
  const std::vector<ResumeRecord> &Resumes() const { return Resumes_; }

 private:
  std::set<DeviceRegister> BootWrites() const;
  std::vector<ResumeRecord> Resumes_;
  // Where the processor model's log of the current power cycle starts, and the index register
  // of each indexed function then.
  size_t BootLogStart_ = 0;
  std::map<uint32_t, uint32_t> IndexAtLogStart_;
};

// The board's S3 resume (Devices.h).
S3ResumeModel &S3Resume();

}  // namespace vp
