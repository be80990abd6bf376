// The record's entry points as the platform sees them: the ECAM window they write through, the
// progress code before slot 3 halts, the software SMI commands of slots 0 and 3, the
// subsystem-ID list other firmware lays down (with its PCD token) and the indexed register
// that slots 1 and 5 change.
#pragma once
#include "../Firmware/Base.h"

// The PCI configuration window of segment 0, fixed on this platform.
#define ECAM_BASE 0xE0000000ull

// The progress code reported before slot 3 halts for want of its protocols: computing unit,
// chipset subclass, subclass-specific operation 2.
#define PLATFORM_HALT_PROGRESS_CODE 0x00061002u

// Written to the SMI command port by the boot script on resume.
#define SMI_COMMAND_PORT 0xB2
#define SMI_COMMAND_SLOT0 0xB3
#define SMI_COMMAND_SLOT3 0xB4

// Device key: (Device << 3) | Function of a device on bus 0.
#define SUBSYSTEM_ID_LIST_END 0xFFFFFFFFFFFFFFFFull
// Entries taken at most from a list that other firmware laid down: one whose terminator is lost
// ends there instead of walking on through memory.
#define SUBSYSTEM_ID_LIST_MAX_ENTRIES 256
// SubsystemIds value asking for the device's own vendor and device ID.
#define SUBSYSTEM_IDS_COPY_OWN 0xFFFFFFFFu
// The PCD token holding the 32-bit address of the subsystem-ID list; 0 selects the built-in list.
#define PCD_SUBSYSTEM_ID_LIST 27

// One entry of a subsystem-ID list; other firmware may lay such lists down, so the layout is fixed.
struct SUBSYSTEM_ID_ENTRY {
  UINT64 Key;
  UINT32 SubsystemIds;  // vendor ID in bits 0-15, subsystem ID in bits 16-31
  UINT32 Reserved;
};
static_assert(sizeof(SUBSYSTEM_ID_ENTRY) == 16);
static_assert(OFFSET_OF(SUBSYSTEM_ID_ENTRY, Key) == 0);
static_assert(OFFSET_OF(SUBSYSTEM_ID_ENTRY, SubsystemIds) == 8);
static_assert(OFFSET_OF(SUBSYSTEM_ID_ENTRY, Reserved) == 12);

// Indexed register 4, bit 8, behind index register 0x48 and data register 0x4C.
#define INDEXED_INDEX_REGISTER 0x48
#define INDEXED_DATA_REGISTER 0x4C
#define INDEXED_REGISTER 4
#define INDEXED_BIT_MASK 0x00000100u
