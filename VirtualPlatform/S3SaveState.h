// The S3 Save State protocol as the board's firmware provides it: every Write call decoded
// per opcode and kept in order, as the boot script the resume path would replay.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Firmware/Protocols.h"
#include "ProtocolModel.h"

namespace vp {

// One Write call. Fields an opcode does not take stay 0.
struct BootScriptEntry {
  uint64_t OpCode = 0;
  uint32_t Width = 0;               // EFI_BOOT_SCRIPT_WIDTH
  uint64_t Address = 0;             // I/O port, physical address or PCI address
  uint64_t Count = 0;               // IO/MEM/PCI writes
  uint64_t Value = 0;               // writes: the first unit of the buffer
  std::vector<uint8_t> Buffer;      // writes: Count units of Width bytes, as copied in
  uint64_t Data = 0;                // read-write: the value OR-ed in
  uint64_t Mask = 0;                // read-write: the mask AND-ed with the value read
  EFI_STATUS Status = EFI_SUCCESS;  // what Write answered
  bool Recorded = false;            // the entry went into the boot script
  const char *Refusal = "";         // why it did not, when it did not
  int FaultRule = -1;               // the fault rule that answered (Platform::Faults), if one did
};

std::string OpCodeName(uint64_t OpCode);
// Bytes of one unit of a boot-script width (1, 2, 4, 8), 0 for an unknown width.
unsigned BootScriptWidthBytes(uint32_t Width);

class S3SaveStateModel : public ProtocolModel<S3SaveStateModel, EFI_S3_SAVE_STATE_PROTOCOL, BootScriptEntry> {
 public:
  // Builds the interface in the arena and installs it as another component would.
  EFI_S3_SAVE_STATE_PROTOCOL *Install();
  // The entries that went into the boot script, in order (Calls() holds every Write call).
  std::vector<BootScriptEntry> Script() const;
};

// The board's instance (Devices.h).
S3SaveStateModel &S3SaveState();

}  // namespace vp
