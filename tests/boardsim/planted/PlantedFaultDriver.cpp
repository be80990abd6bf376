// Drivers with one planted memory fault each, for the memory checker's check of itself. One image
// per fault, chosen by a define; without one the driver uses a pool block correctly and returns.
// Some faults go through a platform service (the PCI root bridge's read, S3 Save State's write,
// CopyMem); some use memory that a service filled, which is no fault at all. The board's guest
// stack is 1 MiB, and the entry is called with its return address 0x108 bytes below the top.
#include "../../../Firmware/Guids.h"
#include "../../../Firmware/Protocols.h"
#include "../../../Firmware/SystemTable.h"

EXTERN_C_BEGIN

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void *_AddressOfReturnAddress(void);

// An absolute address, so that the image carries base relocations and can be loaded anywhere.
static VOID *volatile mEntryAddress = (VOID *)&ImageEntry;

#define BLOCK_SIZE 16

// A read of PCI register 0 of device 0:0.0 into Buffer, Count units of 32 bits.
[[maybe_unused]] static EFI_STATUS PciRead(EFI_BOOT_SERVICES *Services, VOID *Buffer, UINTN Count) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = NULL;
  if (EFI_ERROR(Services->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, NULL, (VOID **)&Io))) return EFI_NOT_FOUND;
  return Io->Pci.Read(Io, EfiPciWidthUint32, 0, Count, Buffer);
}

// A boot-script write of port 0x80 with the 32-bit value at Buffer.
[[maybe_unused]] static EFI_STATUS S3Write(EFI_BOOT_SERVICES *Services, const volatile VOID *Buffer) {
  EFI_S3_SAVE_STATE_PROTOCOL *S3 = NULL;
  if (EFI_ERROR(Services->LocateProtocol(&gEfiS3SaveStateProtocolGuid, NULL, (VOID **)&S3))) return EFI_NOT_FOUND;
  return S3->Write(S3, (UINTN)EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, (UINT32)EfiBootScriptWidthUint32, (UINT64)0x80,
                   (UINTN)1, (const VOID *)Buffer);
}

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Services = SystemTable->BootServices;
  volatile UINT8 *Block = NULL;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, BLOCK_SIZE, (VOID **)&Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 Sum = 0;
  volatile UINT8 *StackTop = (volatile UINT8 *)_AddressOfReturnAddress() + 0x108;
  (void)StackTop;
#if !defined(PLANT_UNINITIALISED_READ) && !defined(PLANT_S3_WRITE_UNINITIALISED) && \
    !defined(PLANT_PCI_READ_FILLS_BLOCK) && !defined(PLANT_GET_VARIABLE_WARNING_FILLS_BLOCK)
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
#elif defined(PLANT_PCI_READ_INTO_CODE)
  PciRead(Services, mEntryAddress, 1);
#elif defined(PLANT_PCI_READ_INTO_FREED_BLOCK)
  Services->FreePool((VOID *)Block);
  PciRead(Services, (VOID *)Block, 1);
#elif defined(PLANT_PCI_READ_PAST_BLOCK)
  PciRead(Services, (VOID *)(Block + BLOCK_SIZE + 16), 1);  // 16 bytes past the block's end
#elif defined(PLANT_PCI_READ_INTO_SYSTEM_TABLE)
  PciRead(Services, SystemTable, 1);
#elif defined(PLANT_S3_WRITE_UNINITIALISED)
  S3Write(Services, Block);  // the pool's fill, never written
#elif defined(PLANT_S3_WRITE_FREED)
  Services->FreePool((VOID *)Block);
  S3Write(Services, Block);
#elif defined(PLANT_S3_WRITE_PAST_END)
  S3Write(Services, Block + BLOCK_SIZE);
#elif defined(PLANT_WRITE_PAST_STACK)
  *StackTop = 1;  // the first byte past the guest stack's top
#elif defined(PLANT_READ_BELOW_STACK)
  Sum += (UINT8) * (volatile UINT64 *)(StackTop - 0x100000 - 8);  // the 8 bytes below the stack
#elif defined(PLANT_READ_PAST_PAGE_START_BLOCK)
  // Small blocks until one starts a page; then 8 bytes read from its 4.
  volatile UINT8 *Small = NULL;
  for (int Tries = 0; Tries < 512; Tries++) {
    if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, 4, (VOID **)&Small))) return EFI_OUT_OF_RESOURCES;
    if (((UINTN)Small & 0xFFF) == 0) break;
  }
  for (UINTN Index = 0; Index < 4; Index++) Small[Index] = 0;
  Sum += (UINT8) * (volatile UINT64 *)Small;
#elif defined(PLANT_COPY_MEM_PAST_BLOCK)
  UINT64 Copy = 0;
  Services->CopyMem(&Copy, (VOID *)(Block + BLOCK_SIZE - 4), sizeof Copy);  // 4 bytes past the end
  Sum += (UINT8)Copy;
#elif defined(PLANT_PCI_READ_FILLS_BLOCK)
  // Not a fault: the read fills the whole block, which is then read.
  if (EFI_ERROR(PciRead(Services, (VOID *)Block, BLOCK_SIZE / 4))) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < BLOCK_SIZE; Index++) Sum += Block[Index];
#elif defined(PLANT_GET_VARIABLE_WARNING_FILLS_BLOCK)
  // Not a fault: Setup (BLOCK_SIZE bytes on the board) fills the block, with a warning.
  UINTN Size = BLOCK_SIZE;
  static const CHAR16 kSetup[] = u"Setup";
  if (SystemTable->RuntimeServices->GetVariable(kSetup, &gSetupVariableGuid, NULL, &Size, (VOID *)Block) !=
      EFI_WARN_STALE_DATA)
    return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < BLOCK_SIZE; Index++) Sum += Block[Index];
#else
  Sum += Block[15];
  Services->FreePool((VOID *)Block);
#endif
  return Sum == 0xFF || mEntryAddress == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EXTERN_C_END
