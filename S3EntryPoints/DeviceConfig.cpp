// Slots 1, 4 and 5: subsystem IDs written live and recorded for resume; the indexed register
// bit of device 16, functions 0 and 1, changed live only.
#include "DeviceConfig.h"
#include "../Entry/Helpers.h"
#include "../Entry/Processor.h"
#include "BootScript.h"

EXTERN_C_BEGIN

namespace {

constexpr UINT8 kBus = 0;
constexpr UINT16 kIdRegister = 0x00;
constexpr UINT16 kSubsystemIdRegister = 0x2C;
constexpr UINT16 kSubsystemIdControlRegister = 0x40;  // device 17.0: bit 0 is set around the 0x2C write
constexpr UINT64 kControlledKey = (0x11 << 3) | 0;    // device 17, function 0

// The devices whose subsystem IDs may be programmed, in search order.
const UINT64 kAllowedKeys[] = {0x88, 0xA0, 0x92, 0xA3, 0x80, 0xA6};

// Used when PCD 27 reads 0: every allowed device takes its own IDs.
const SUBSYSTEM_ID_ENTRY kBuiltInList[] = {
    {0x88, SUBSYSTEM_IDS_COPY_OWN, 0}, {0xA0, SUBSYSTEM_IDS_COPY_OWN, 0}, {0x92, SUBSYSTEM_IDS_COPY_OWN, 0},
    {0xA3, SUBSYSTEM_IDS_COPY_OWN, 0}, {0x80, SUBSYSTEM_IDS_COPY_OWN, 0}, {0xA6, SUBSYSTEM_IDS_COPY_OWN, 0},
    {SUBSYSTEM_ID_LIST_END, 0, 0},
};

// Device 16, functions 0 and 1.
const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS kIndexedDevices[] = {
    {0, 0, 16, 0, 0},
    {0, 1, 16, 0, 0},
};

BOOLEAN IsAllowedKey(UINT64 Key) {
  for (UINT64 Allowed : kAllowedKeys) {
    if (Key == Allowed) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID ProgramOneDevice(UINT8 Device, UINT8 Function, UINT32 SubsystemIds) {
  if (SubsystemIds == SUBSYSTEM_IDS_COPY_OWN) {
    UINT32 Ids = MmioRead32(EcamAddress(kBus, Device, Function, kIdRegister));
    EcamWrite32AndRecord(mS3SaveState, kBus, Device, Function, kSubsystemIdRegister, Ids);
    return;
  }
  if ((((UINT64)Device << 3) | Function) == kControlledKey) {
    UINT8 Orig = MmioRead8(EcamAddress(kBus, Device, Function, kSubsystemIdControlRegister));
    EcamWrite8AndRecord(mS3SaveState, kBus, Device, Function, kSubsystemIdControlRegister, (UINT8)(Orig | 0x01));
    EcamWrite32AndRecord(mS3SaveState, kBus, Device, Function, kSubsystemIdRegister, SubsystemIds);
    EcamWrite8AndRecord(mS3SaveState, kBus, Device, Function, kSubsystemIdControlRegister, Orig);
    return;
  }
  EcamWrite32AndRecord(mS3SaveState, kBus, Device, Function, kSubsystemIdRegister, SubsystemIds);
}

}  // namespace

// Without an S3 Save State interface the writes are still made live; nothing is recorded.
VOID ProgramSubsystemIds(VOID) {
  LocateS3SaveState();
  UINT32 ListAddress = GetPcdProtocol()->Get32(PCD_SUBSYSTEM_ID_LIST);
  const SUBSYSTEM_ID_ENTRY *Entry = ListAddress != 0 ? (const SUBSYSTEM_ID_ENTRY *)(UINTN)ListAddress : kBuiltInList;
  for (UINTN Taken = 0; Taken < SUBSYSTEM_ID_LIST_MAX_ENTRIES && Entry->Key != SUBSYSTEM_ID_LIST_END;
       Taken++, Entry++) {
    if (!IsAllowedKey(Entry->Key)) {
      continue;
    }
    ProgramOneDevice((UINT8)((Entry->Key >> 3) & 0x1F), (UINT8)(Entry->Key & 7), Entry->SubsystemIds);
  }
}

VOID SetIndexedRegisterBit(BOOLEAN Enable) {
  for (const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS &Pci : kIndexedDevices) {
    if (MmioRead32(EcamAddress(Pci.Bus, Pci.Device, Pci.Function, kIdRegister)) == 0xFFFFFFFF) {
      continue;  // function absent
    }
    UINTN Index = EcamAddress(Pci.Bus, Pci.Device, Pci.Function, INDEXED_INDEX_REGISTER);
    UINTN Data = EcamAddress(Pci.Bus, Pci.Device, Pci.Function, INDEXED_DATA_REGISTER);
    MmioWrite32(Index, INDEXED_REGISTER);
    UINT32 Value = MmioRead32(Data);
    MmioWrite32(Index, INDEXED_REGISTER);
    MmioWrite32(Data, (Value & ~INDEXED_BIT_MASK) | ((UINT32)Enable << 8));
  }
}

VOID EFIAPI ClearIndexedBitEntry(VOID) { SetIndexedRegisterBit(FALSE); }

VOID EFIAPI ProgramSubsystemIdsEntry(VOID) {
  ProgramSubsystemIds();
  SetIndexedRegisterBit(TRUE);
}

VOID EFIAPI SetIndexedBitEntry(VOID) { SetIndexedRegisterBit(TRUE); }

EXTERN_C_END
