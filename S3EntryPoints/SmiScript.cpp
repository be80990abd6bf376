// Slots 0 and 3: they record only; no register is changed now.
#include "SmiScript.h"
#include "../Entry/Processor.h"
#include "BootScript.h"

// Both entry points append to the S3 boot script: masked updates of chipset registers, PCI values
// read now, and commands for the SMI port. The first notes in mSmiScriptRecorded that it recorded
// the chipset script, and the second adds that script itself when the flag is clear. Replay
// follows recording order, so each SMI command must stay behind the register entries it follows
// here.
EXTERN_C_BEGIN

MODULE_GLOBAL BOOLEAN mSmiScriptRecorded;

// The count is fixed by the macro: removing a row without lowering it leaves a zeroed element that
// the save loop would still process.
const PCI_REGISTER_SAVE_ENTRY mPciRegisterSaveTable[PCI_REGISTER_SAVE_COUNT] = {
    {EFI_PCI_ADDRESS(0, 0x11, 0, 0x2C), EfiPciWidthUint32}, {EFI_PCI_ADDRESS(0, 0x14, 0, 0x2C), EfiPciWidthUint32},
    {EFI_PCI_ADDRESS(0, 0x12, 2, 0x10), EfiPciWidthUint32}, {EFI_PCI_ADDRESS(0, 0x12, 2, 0x2C), EfiPciWidthUint32},
    {EFI_PCI_ADDRESS(0, 0x14, 3, 0x2C), EfiPciWidthUint32}, {EFI_PCI_ADDRESS(0, 0x14, 4, 0x2C), EfiPciWidthUint32},
    {EFI_PCI_ADDRESS(0, 0x10, 0, 0x10), EfiPciWidthUint32}, {EFI_PCI_ADDRESS(0, 0x10, 0, 0x2C), EfiPciWidthUint32},
    {EFI_PCI_ADDRESS(0, 0x14, 6, 0x2C), EfiPciWidthUint32},
};

namespace {

// Replay stores (old & DataMask) | Data, so the mask names the bits to keep. For 0xFED802B0, an
// old value of 0x00C00000 is masked to 0 and becomes 0x00400000.
struct CHIPSET_SCRIPT_ENTRY {
  UINT64 Address;
  UINT32 Data;
  UINT32 DataMask;
};

// Read-modify-write entries on the chipset registers; the two on 0xFED80298 stay separate.
const CHIPSET_SCRIPT_ENTRY kChipsetScript[] = {
    {0xFED80288, 0x00000800, 0xFFFFFFFF},  // bit 11 set
    {0xFED802B0, 0x00400000, 0xFF3FFFFF},  // bits 23:22 = 01b
    {0xFED80298, 0x00000000, 0x7FFFFFFF},  // bit 31 cleared
    {0xFED80298, 0x10000000, 0xFFFFFFFF},  // bit 28 set
};

// Uses mS3SaveState unchecked; callers must have found it non-NULL.
VOID RecordSmiCommand(UINT8 Command) {
  mS3SaveState->Write(mS3SaveState, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, (UINT64)SMI_COMMAND_PORT,
                      (UINTN)1, &Command);
}

// The chipset script: four read-modify-write entries, then software SMI 0xB3.
VOID RecordChipsetScript(VOID) {
  for (const CHIPSET_SCRIPT_ENTRY &Entry : kChipsetScript) {
    UINT32 Data = Entry.Data;
    UINT32 DataMask = Entry.DataMask;
    mS3SaveState->Write(mS3SaveState, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint32, Entry.Address,
                        &Data, &DataMask);
  }
  RecordSmiCommand(SMI_COMMAND_SLOT0);
}

}  // namespace

VOID EFIAPI RecordSmiScript(VOID) {
  LocateS3SaveState();
  // Cleared before the interface test, so an early return leaves slot 3 to record the script.
  mSmiScriptRecorded = FALSE;
  if (mS3SaveState == NULL) {
    return;
  }
  RecordChipsetScript();
  mSmiScriptRecorded = TRUE;
}

VOID EFIAPI RecordPciRegistersAndSmi(VOID) {
  LocatePciRootBridgeIo();
  LocateS3SaveState();
  if (mPciRootBridgeIo == NULL || mS3SaveState == NULL) {
    ReportPlatformStatusCode(EFI_PROGRESS_CODE, PLATFORM_HALT_PROGRESS_CODE, 0, NULL, NULL);
    HaltForever();
  }
  for (const PCI_REGISTER_SAVE_ENTRY &Entry : mPciRegisterSaveTable) {
    // Eight zeroed bytes hold one value of up to 64 bits; a 32-bit read fills the low four, and
    // the entry below takes the same width.
    UINT64 Buffer = 0;
    EFI_STATUS Status = mPciRootBridgeIo->Pci.Read(mPciRootBridgeIo, Entry.Width, Entry.Address, 1, &Buffer);
    // A value that was never read must not be replayed on resume.
    if (EFI_ERROR(Status)) {
      continue;
    }
    // The cast works because both width enumerations number their 8- to 64-bit values alike.
    mS3SaveState->Write(mS3SaveState, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, (EFI_BOOT_SCRIPT_WIDTH)Entry.Width,
                        Entry.Address, (UINTN)1, &Buffer);
  }
  // Keeps the chipset script and its SMI 0xB3 from being recorded twice; either way 0xB3 precedes
  // 0xB4.
  if (!mSmiScriptRecorded) {
    RecordChipsetScript();
  }
  RecordSmiCommand(SMI_COMMAND_SLOT3);
}

EXTERN_C_END
