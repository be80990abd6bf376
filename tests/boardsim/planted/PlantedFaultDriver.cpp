// Drivers with one planted memory fault each, for the memory checker's check of itself. The first
// five faults have an image each, chosen by a define; the others share one image
// (PLANT_BY_PCD), which plants the fault that PCD token kChoiceToken names (PlantedFault below),
// so that each case costs a board, not an image. Without a define the driver uses a pool block
// correctly and returns. Some faults go through a platform service (the PCI root bridge's read,
// S3 Save State's write, CopyMem); two use memory that a service filled, which is no fault at
// all. The board's guest stack is 1 MiB, and the entry is called with its return address 0x108
// bytes below the stack's top.
#include "../../../Firmware/Guids.h"
#include "../../../Firmware/Protocols.h"
#include "../../../Firmware/SystemTable.h"

EXTERN_C_BEGIN

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void *_AddressOfReturnAddress(void);

// An absolute address, so that the image carries base relocations and can be loaded anywhere.
static VOID *volatile mEntryAddress = (VOID *)&ImageEntry;

#define BLOCK_SIZE 16

#if defined(PLANT_BY_PCD)
static const UINTN kChoiceToken = 0x9000;
enum PlantedFault {
  kPciReadIntoCode = 1,
  kPciReadIntoFreedBlock,
  kPciReadPastBlock,  // 16 bytes past the block's end
  kPciReadIntoSystemTable,
  kS3WriteUninitialised,
  kS3WriteFreed,
  kS3WritePastEnd,
  kCopyMemPastBlock,
  kWritePastStack,         // the first byte past the guest stack's top
  kReadBelowStack,         // the 8 bytes below the guest stack
  kReadPastPageStartBlock, // 8 bytes read from a 4-byte block that starts a page
  kPciReadFillsBlock,      // no fault: the block is filled by the read, then read
  kGetVariableWarningFillsBlock,  // no fault: Setup (BLOCK_SIZE bytes) fills it, with a warning
};

// A read of PCI register 0 of device 0:0.0 into Buffer, Count units of 32 bits.
static EFI_STATUS PciRead(EFI_BOOT_SERVICES *Services, VOID *Buffer, UINTN Count) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = NULL;
  if (EFI_ERROR(Services->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, NULL, (VOID **)&Io))) return EFI_NOT_FOUND;
  return Io->Pci.Read(Io, EfiPciWidthUint32, 0, Count, Buffer);
}

// A boot-script write of port 0x80 with the 32-bit value at Buffer.
static EFI_STATUS S3Write(EFI_BOOT_SERVICES *Services, const volatile VOID *Buffer) {
  EFI_S3_SAVE_STATE_PROTOCOL *S3 = NULL;
  if (EFI_ERROR(Services->LocateProtocol(&gEfiS3SaveStateProtocolGuid, NULL, (VOID **)&S3))) return EFI_NOT_FOUND;
  return S3->Write(S3, (UINTN)EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, (UINT32)EfiBootScriptWidthUint32, (UINT64)0x80,
                   (UINTN)1, (const VOID *)Buffer);
}

static UINT32 Choice(EFI_BOOT_SERVICES *Services) {
  PCD_PROTOCOL *Pcd = NULL;
  if (EFI_ERROR(Services->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **)&Pcd))) return 0;
  return Pcd->Get32(kChoiceToken);
}

// The fault chosen; Block is initialised unless the fault reads it uninitialised or a service
// fills it.
static UINT8 Plant(UINT32 Fault, EFI_SYSTEM_TABLE *SystemTable, volatile UINT8 *Block, volatile UINT8 *StackTop) {
  EFI_BOOT_SERVICES *Services = SystemTable->BootServices;
  UINT8 Sum = 0;
  if (Fault != kS3WriteUninitialised && Fault != kPciReadFillsBlock && Fault != kGetVariableWarningFillsBlock) {
    for (UINTN Index = 0; Index < BLOCK_SIZE; Index++) Block[Index] = (UINT8)Index;
  }
  switch (Fault) {
    case kPciReadIntoCode:
      PciRead(Services, mEntryAddress, 1);
      break;
    case kPciReadIntoFreedBlock:
      Services->FreePool((VOID *)Block);
      PciRead(Services, (VOID *)Block, 1);
      break;
    case kPciReadPastBlock:
      PciRead(Services, (VOID *)(Block + BLOCK_SIZE + 16), 1);
      break;
    case kPciReadIntoSystemTable:
      PciRead(Services, SystemTable, 1);
      break;
    case kS3WriteUninitialised:
      S3Write(Services, Block);
      break;
    case kS3WriteFreed:
      Services->FreePool((VOID *)Block);
      S3Write(Services, Block);
      break;
    case kS3WritePastEnd:
      S3Write(Services, Block + BLOCK_SIZE);
      break;
    case kCopyMemPastBlock: {
      UINT64 Copy = 0;
      Services->CopyMem(&Copy, (VOID *)(Block + BLOCK_SIZE - 4), sizeof Copy);  // 4 bytes past the end
      Sum += (UINT8)Copy;
      break;
    }
    case kWritePastStack:
      *StackTop = 1;
      break;
    case kReadBelowStack:
      Sum += (UINT8) * (volatile UINT64 *)(StackTop - 0x100000 - 8);
      break;
    case kReadPastPageStartBlock: {
      // Small blocks until one starts a page.
      volatile UINT8 *Small = NULL;
      for (int Tries = 0; Tries < 512; Tries++) {
        if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, 4, (VOID **)&Small))) return 0;
        if (((UINTN)Small & 0xFFF) == 0) break;
      }
      for (UINTN Index = 0; Index < 4; Index++) Small[Index] = 0;
      Sum += (UINT8) * (volatile UINT64 *)Small;
      break;
    }
    case kPciReadFillsBlock:
      if (EFI_ERROR(PciRead(Services, (VOID *)Block, BLOCK_SIZE / 4))) return 0;
      for (UINTN Index = 0; Index < BLOCK_SIZE; Index++) Sum += Block[Index];
      break;
    case kGetVariableWarningFillsBlock: {
      UINTN Size = BLOCK_SIZE;
      static const CHAR16 kSetup[] = u"Setup";
      if (SystemTable->RuntimeServices->GetVariable(kSetup, &gSetupVariableGuid, NULL, &Size, (VOID *)Block) !=
          EFI_WARN_STALE_DATA)
        return 0;
      for (UINTN Index = 0; Index < BLOCK_SIZE; Index++) Sum += Block[Index];
      break;
    }
    default:
      break;
  }
  return Sum;
}
#endif

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Services = SystemTable->BootServices;
  volatile UINT8 *Block = NULL;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, BLOCK_SIZE, (VOID **)&Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 Sum = 0;
#if defined(PLANT_BY_PCD)
  Sum += Plant(Choice(Services), SystemTable, Block, (volatile UINT8 *)_AddressOfReturnAddress() + 0x108);
#else
#if !defined(PLANT_UNINITIALISED_READ)
  for (UINTN Index = 0; Index < BLOCK_SIZE; Index++) {
    Block[Index] = (UINT8)Index;
  }
#endif
#if defined(PLANT_READ_PAST_POOL)
  Sum += Block[16];  // one byte past the end of the block
#elif defined(PLANT_USE_AFTER_FREE)
  Services->FreePool((VOID *)Block);
  Sum += Block[3];
#elif defined(PLANT_DOUBLE_FREE)
  Services->FreePool((VOID *)Block);
  Services->FreePool((VOID *)Block);
#elif defined(PLANT_WRITE_CODE)
  *(volatile UINT8 *)mEntryAddress = 0xC3;
#elif defined(PLANT_UNINITIALISED_READ)
  Sum += Block[8];  // the pool's fill, never written
#else
  Sum += Block[15];
  Services->FreePool((VOID *)Block);
#endif
#endif
  return Sum == 0xFF || mEntryAddress == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EXTERN_C_END
