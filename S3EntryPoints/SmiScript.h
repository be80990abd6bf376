// Slots 0 and 3 of the record: the chipset script with its software SMIs, and the saved PCI
// registers.
#pragma once
#include "../Firmware/Protocols.h"
#include "S3EntryPointsInterface.h"

// One PCI register whose current value slot 3 records for replay on resume.
struct PCI_REGISTER_SAVE_ENTRY {
  UINT64 Address;                               // Pci.Read address form
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width;  // also the width of the boot-script entry
};
static_assert(sizeof(PCI_REGISTER_SAVE_ENTRY) == 16);
static_assert(OFFSET_OF(PCI_REGISTER_SAVE_ENTRY, Width) == 8);

#define PCI_REGISTER_SAVE_COUNT 9

EXTERN_C_BEGIN

extern BOOLEAN mSmiScriptRecorded;
extern const PCI_REGISTER_SAVE_ENTRY mPciRegisterSaveTable[PCI_REGISTER_SAVE_COUNT];

VOID EFIAPI RecordSmiScript(VOID);
VOID EFIAPI RecordPciRegistersAndSmi(VOID);

EXTERN_C_END
