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

// The boot-script opcodes the board's S3 Save State takes, and through them the resume's replay
// and the report: where each writes and which operands follow the opcode in a Write call.
enum class BootScriptSpace { Io, Memory, PciConfig };
struct BootScriptOpCode {
  uint64_t OpCode;
  const char *Name;
  BootScriptSpace Space;
  // Width, Address, Data, Mask: the unit read, masked and OR-ed with the data. Otherwise
  // Width, Address, Count, Buffer: Count units written from the buffer.
  bool ReadWrite;
};
inline constexpr BootScriptOpCode kBootScriptOpCodes[] = {
    {EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, "IO_WRITE", BootScriptSpace::Io, false},
    {EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, "IO_READ_WRITE", BootScriptSpace::Io, true},
    {EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, "MEM_WRITE", BootScriptSpace::Memory, false},
    {EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, "MEM_READ_WRITE", BootScriptSpace::Memory, true},
    {EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, "PCI_CONFIG_WRITE", BootScriptSpace::PciConfig, false},
    {EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, "PCI_CONFIG_READ_WRITE", BootScriptSpace::PciConfig, true},
};
// The opcode's row; null for an opcode the board does not take.
const BootScriptOpCode *FindBootScriptOpCode(uint64_t OpCode);
// Whether the entry carries data and mask (rather than a count and a buffer).
bool IsReadWriteOpCode(uint64_t OpCode);
// The row's name; "OPCODE_<n>" for an opcode the board does not take.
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
