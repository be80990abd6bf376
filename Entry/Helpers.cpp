// Pool, memory and PCD helpers.
#include "Helpers.h"
#include "../Firmware/Guids.h"
#include "Entry.h"

EXTERN_C_BEGIN

MODULE_GLOBAL PCD_PROTOCOL *mPcdProtocol;

VOID *AllocateBootPool(UINTN Size) {
  VOID *Buffer = NULL;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID *AllocateClearedPool(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID *Buffer = NULL;
  if (EFI_ERROR(mBootServices->AllocatePool(PoolType, Size, &Buffer))) {
    return NULL;
  }
  if (Buffer != NULL && Size != 0) {
    ZeroBytes(Buffer, Size);
  }
  return Buffer;
}

// Copies forward in 8-byte units unless the source starts below the destination and the two
// ranges overlap; then single bytes are copied backward so that no source byte is overwritten
// before it is read.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  UINTN Dst = (UINTN)Destination;
  UINTN Src = (UINTN)Source;
  if (Length == 0) {
    return Destination;
  }
  if (Src >= Dst || Src + Length - 1 < Dst) {
    UINTN Units = Length / 8;
    UINTN i = 0;
    for (; i < Units; i++) {
      UINT64 Unit;
      __builtin_memcpy(&Unit, (const UINT8 *)Source + i * 8, 8);
      __builtin_memcpy((UINT8 *)Destination + i * 8, &Unit, 8);
    }
    for (i *= 8; i < Length; i++) {
      ((UINT8 *)Destination)[i] = ((const UINT8 *)Source)[i];
    }
  } else {
    for (UINTN i = Length; i-- > 0;) {
      ((UINT8 *)Destination)[i] = ((const UINT8 *)Source)[i];
    }
  }
  return Destination;
}

VOID *ZeroBytes(VOID *Buffer, UINTN Length) {
  UINTN Units = Length / 8;
  UINTN i = 0;
  const UINT64 Zero = 0;
  for (; i < Units; i++) {
    __builtin_memcpy((UINT8 *)Buffer + i * 8, &Zero, 8);
  }
  for (i *= 8; i < Length; i++) {
    ((UINT8 *)Buffer)[i] = 0;
  }
  return Buffer;
}

PCD_PROTOCOL *GetPcdProtocol(VOID) {
  if (mPcdProtocol == NULL) {
    mBootServices->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **)&mPcdProtocol);
  }
  return mPcdProtocol;
}

EXTERN_C_END
