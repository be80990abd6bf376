// The record's entry points as the platform sees them: the ECAM window they write through, the
// progress code before slot 3 halts, the software SMI commands of slots 0 and 3, the
// subsystem-ID list other firmware lays down (with its PCD token, in the shipped header,
// Include/PlatformConfigDxe.h) and the indexed register that slots 1 and 5 change.
#pragma once
#include "../Firmware/Uefi.h"
#include "../Include/PlatformConfigDxe.h"

// The PCI configuration window of segment 0, fixed on this platform.
#define ECAM_BASE 0xE0000000ull

// The progress code reported before slot 3 halts for want of its protocols: computing unit,
// chipset subclass, subclass-specific operation 2.
#define PLATFORM_HALT_PROGRESS_CODE 0x00061002u

// Written to the SMI command port by the boot script on resume.
#define SMI_COMMAND_PORT 0xB2
#define SMI_COMMAND_SLOT0 0xB3
#define SMI_COMMAND_SLOT3 0xB4

// Indexed register 4, bit 8, behind index register 0x48 and data register 0x4C.
#define INDEXED_INDEX_REGISTER 0x48
#define INDEXED_DATA_REGISTER 0x4C
#define INDEXED_REGISTER 4
#define INDEXED_BIT_MASK 0x00000100u
