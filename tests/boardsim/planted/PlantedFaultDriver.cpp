// Drivers with one planted memory fault each, for the memory checker's check of itself. One image
// per fault, chosen by a define; without one the driver uses a pool block correctly and returns.
#include "../../../Firmware/SystemTable.h"

EXTERN_C_BEGIN

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// An absolute address, so that the image carries base relocations and can be loaded anywhere.
static VOID *volatile mEntryAddress = (VOID *)&ImageEntry;

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Services = SystemTable->BootServices;
  volatile UINT8 *Block = NULL;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, 16, (VOID **)&Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 Sum = 0;
#if !defined(PLANT_UNINITIALISED_READ)
  for (UINTN Index = 0; Index < 16; Index++) {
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
  return Sum == 0xFF || mEntryAddress == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EXTERN_C_END
