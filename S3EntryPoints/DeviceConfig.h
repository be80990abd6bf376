// Slots 1, 4 and 5 of the record: the subsystem IDs of bus-0 devices and the indexed register
// bit of device 16. (Slots 2 and 6 hold EmptyEntryPoint, PlatformConfig/SetupConfig.h.)
#pragma once
#include "../Firmware/Protocols.h"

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

EXTERN_C_BEGIN

VOID ProgramSubsystemIds(VOID);
VOID SetIndexedRegisterBit(BOOLEAN Enable);

VOID EFIAPI ClearIndexedBitEntry(VOID);
VOID EFIAPI ProgramSubsystemIdsEntry(VOID);
VOID EFIAPI SetIndexedBitEntry(VOID);

EXTERN_C_END
