// The driver's entry: builds the platform configuration record in ACPI NVS memory, fills it
// from Setup, mirrors Setup into PCDs, attaches the data table and publishes the record.
#include "PlatformConfig.h"
#include "../Firmware/Guids.h"
#include "../S3EntryPoints/DeviceConfig.h"
#include "../S3EntryPoints/SmiScript.h"
#include "PcdMirror.h"
#include "SetupConfig.h"

// Builds one packed record that serves as both data block and call table for other drivers. The
// entry routine saves the service pointers first, because the Setup reader relies on them, then
// allocates and clears the record before anything is stored in it. Setup values reach the record
// and the PCDs only if the variable could be read; without them the record is still published,
// marked as lacking Setup data. Installing the protocol comes last, so a consumer that finds the
// record sees it complete.
EXTERN_C_BEGIN

MODULE_GLOBAL EFI_SYSTEM_TABLE *mEntrySystemTable;
MODULE_GLOBAL EFI_BOOT_SERVICES *mEntryBootServices;
MODULE_GLOBAL EFI_RUNTIME_SERVICES *mEntryRuntimeServices;
MODULE_GLOBAL EFI_HANDLE mEntryImageHandle;
MODULE_GLOBAL PLATFORM_CONFIG_RECORD *mPlatformConfigRecord;

const UINT8 mPlatformDataTableTemplate[PLATFORM_DATA_TABLE_SIZE] = {
    0x00, 0x00, 0xB0, 0xAC,  //
    0x02, 0x78, 0x00, 0x19, 0x02, 0x79, 0x00, 0x19, 0x02, 0x58, 0x00, 0x18, 0x02, 0x59, 0x00, 0x18, 0x02, 0x5A,
    0x00, 0x18, 0x02, 0x5B, 0x00, 0x18, 0x02, 0x5C, 0x00, 0x0F, 0x02, 0x5D, 0x00, 0x10, 0x02, 0x5E, 0x00, 0x11,
    0x02, 0x5F, 0x00, 0x12, 0x02, 0x60, 0x00, 0x00, 0x02, 0x61, 0x00, 0x00, 0x02, 0x62, 0x00, 0x00, 0x02, 0x63,
    0x00, 0x00, 0x02, 0x65, 0x00, 0x1E, 0x02, 0x66, 0x00, 0x1F, 0x02, 0x68, 0x00, 0x0C, 0x02, 0x69, 0x00, 0x00,
    0x02, 0x6A, 0x00, 0x1C, 0x02, 0x6B, 0x00, 0x00, 0x02, 0x6C, 0x00, 0x0D, 0x02, 0x6D, 0x00, 0x00, 0x02, 0x6E,
    0x00, 0x00, 0x02, 0x6F, 0x00, 0x00, 0x02, 0x70, 0x00, 0x01, 0x02, 0x71, 0x00, 0x00,  //
    0xFF, 0xFF, 0xFF, 0xFF,
};

namespace {

// Addresses are stored as 64-bit integers at offset 5 + 8 * slot, so slot 7 lies at 61. The slot
// order is a contract with consumers. The addresses point into this image, which must stay loaded
// while the slots can be called.
VOID StoreEntryPoints(PLATFORM_CONFIG_RECORD *Record) {
  Record->EntryPoint[PLATFORM_SLOT_RECORD_SMI_SCRIPT] = (UINT64)(UINTN)&RecordSmiScript;
  Record->EntryPoint[PLATFORM_SLOT_CLEAR_INDEXED_BIT] = (UINT64)(UINTN)&ClearIndexedBitEntry;
  Record->EntryPoint[PLATFORM_SLOT_EMPTY_2] = (UINT64)(UINTN)&EmptyEntryPoint;
  Record->EntryPoint[PLATFORM_SLOT_RECORD_PCI_REGISTERS] = (UINT64)(UINTN)&RecordPciRegistersAndSmi;
  Record->EntryPoint[PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS] = (UINT64)(UINTN)&ProgramSubsystemIdsEntry;
  Record->EntryPoint[PLATFORM_SLOT_SET_INDEXED_BIT] = (UINT64)(UINTN)&SetIndexedBitEntry;
  Record->EntryPoint[PLATFORM_SLOT_EMPTY_6] = (UINT64)(UINTN)&EmptyEntryPoint;
  Record->EntryPoint[PLATFORM_SLOT_GET_PLATFORM_CONFIG] = (UINT64)(UINTN)&GetPlatformConfig;
}

// Config must hold Setup data, since its other fields are not filled when SetupMissing is 1.
// RecordDword313 is not set here and keeps its cleared value.
VOID CopySetupFields(PLATFORM_CONFIG_DATA *Data, const SETUP_CONFIG *Config) {
  Data->RecordByte136 = Config->RecordByte136;
  Data->RecordByte310 = Config->RecordByte310;
  Data->RecordByte436 = Config->RecordByte436;
  Data->RecordByte523 = Config->RecordByte523;
  Data->RecordByte786 = Config->RecordByte786;
  Data->RecordByte790 = Config->RecordByte790;
  Data->RecordByte791 = Config->RecordByte791;
  Data->RecordByte792 = Config->RecordByte792;
  Data->RecordByte989 = Config->RecordByte989;
}

}  // namespace

EFI_STATUS PlatformConfigEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Only the first call stores the pointers; a later call keeps those already saved.
  if (mEntrySystemTable == NULL) {
    mEntrySystemTable = SystemTable;
    mEntryBootServices = SystemTable->BootServices;
    mEntryRuntimeServices = SystemTable->RuntimeServices;
    mEntryImageHandle = ImageHandle;
  }

  // ACPI NVS memory is reserved from the operating system and preserved across S3 sleep, unlike
  // boot services memory.
  EFI_STATUS Status = mEntryBootServices->AllocatePool(EfiACPIMemoryNVS, sizeof(PLATFORM_CONFIG_RECORD),
                                                       (VOID **)&mPlatformConfigRecord);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PLATFORM_CONFIG_RECORD *Record = mPlatformConfigRecord;
  // Pool memory arrives with undefined contents, so clearing makes the reserved bytes and any
  // field not written later read as 0.
  mEntryBootServices->SetMem(Record, sizeof(PLATFORM_CONFIG_RECORD), 0);
  StoreEntryPoints(Record);

  SETUP_CONFIG Config;
  // Sets SetupMissing to 1 before its hooks run; MapSetupToConfig resets it to 0 only when it
  // receives data.
  ReadSetupConfig(&Config);
  Record->SetupMissing = Config.SetupMissing;
  if (Config.SetupMissing == 0) {
    CopySetupFields(&Record->ConfigData, &Config);
    MirrorConfigToPcds(&Config);
  }

  VOID *Table = NULL;
  Status = mEntryBootServices->AllocatePool(EfiACPIMemoryNVS, PLATFORM_DATA_TABLE_SIZE, &Table);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The record refers to this NVS copy, not to the template inside the driver image.
  mEntryBootServices->CopyMem(Table, mPlatformDataTableTemplate, PLATFORM_DATA_TABLE_SIZE);
  Record->ConfigData.PlatformDataTable = (UINT64)(UINTN)Table;

  // A NULL handle asks the firmware to create a new one for the protocol. The interface pointer is
  // the record itself, so consumers read it in place.
  EFI_HANDLE Handle = NULL;
  return mEntryBootServices->InstallProtocolInterface(&Handle, &gPlatformConfigProtocolGuid, EFI_NATIVE_INTERFACE,
                                                      Record);
}

// Works from the Record argument, not from mPlatformConfigRecord. Without Setup data it returns
// with Destination untouched, and since no status is returned, a caller can tell only by
// presetting the block or reading SetupMissing. Copying field by field also leaves the caller's
// reserved bytes and PlatformDataTable as they were.
VOID EFIAPI GetPlatformConfig(const PLATFORM_CONFIG_RECORD *Record, PLATFORM_CONFIG_DATA *Destination) {
  if (Record->SetupMissing != 0) {
    return;
  }
  const PLATFORM_CONFIG_DATA *Source = &Record->ConfigData;
  Destination->RecordByte136 = Source->RecordByte136;
  Destination->RecordByte310 = Source->RecordByte310;
  Destination->RecordDword313 = Source->RecordDword313;
  Destination->RecordByte436 = Source->RecordByte436;
  Destination->RecordByte523 = Source->RecordByte523;
  Destination->RecordByte786 = Source->RecordByte786;
  Destination->RecordByte790 = Source->RecordByte790;
  Destination->RecordByte791 = Source->RecordByte791;
  Destination->RecordByte792 = Source->RecordByte792;
  Destination->RecordByte989 = Source->RecordByte989;
}

EXTERN_C_END
