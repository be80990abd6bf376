// The Setup reader and the mapping of Setup bytes into the configuration image.
#include "SetupConfig.h"
#include "../Entry/Helpers.h"
#include "../Firmware/Guids.h"
#include "EntryServices.h"

EXTERN_C_BEGIN

MODULE_GLOBAL SETUP_HOOK mSetupHooks[3] = {MapSetupToConfig, EmptyEntryPoint, NULL};

namespace {

const CHAR16 kSetupVariableName[] = u"Setup";

// Bit i of the result is bit 0 of Data[i], for Count bytes.
UINT8 PackFlags(const UINT8 *Data, UINTN Count) {
  UINT8 Packed = 0;
  for (UINTN i = 0; i < Count; i++) {
    Packed |= (UINT8)((Data[i] & 1) << i);
  }
  return Packed;
}

// Bits 2i and 2i + 1 of the result are bits 0 and 1 of Data[i], for four bytes.
UINT8 PackPairs(const UINT8 *Data) {
  UINT8 Packed = 0;
  for (UINTN i = 0; i < 4; i++) {
    Packed |= (UINT8)((Data[i] & 3) << (2 * i));
  }
  return Packed;
}

UINT64 ReadLe64(const UINT8 *Data) {
  UINT64 Value = 0;
  for (UINTN i = 8; i-- > 0;) {
    Value = (Value << 8) | Data[i];
  }
  return Value;
}

}  // namespace

// The buffer is cleared first, so that bytes beyond a short variable read as 0.
VOID ReadSetupConfig(SETUP_CONFIG *Config) {
  UINT8 Buffer[SETUP_VARIABLE_SIZE];
  ZeroBytes(Buffer, sizeof(Buffer));
  UINTN DataSize = sizeof(Buffer);
  EFI_STATUS Status =
      mEntryRuntimeServices->GetVariable(kSetupVariableName, &gSetupVariableGuid, NULL, &DataSize, Buffer);
  Config->SetupMissing = 1;
  const UINT8 *SetupData = EFI_ERROR(Status) ? NULL : Buffer;
  for (UINTN i = 0; mSetupHooks[i] != NULL; i++) {
    mSetupHooks[i](mEntryRuntimeServices, Config, SetupData, 0);
  }
}

VOID EFIAPI MapSetupToConfig(EFI_RUNTIME_SERVICES *RuntimeServices, SETUP_CONFIG *Config, const UINT8 *SetupData,
                             UINT64 Reserved) {
  if (SetupData == NULL) {
    return;
  }
  Config->SetupMissing = 0;
  Config->Pcd809 = SetupData[255];
  Config->RecordByte136 = SetupData[260];
  Config->RecordByte310 = SetupData[228];
  Config->Pcd225 = SetupData[180];
  // The 64-bit value at 669 feeds PCD 781: 0xFF leaves the token unchanged, any other value
  // loses its low byte. The flags of bytes 204 to 211 have a field of their own, so that they
  // reach PCDs 758 to 765 whatever that value is.
  UINT64 Value669 = ReadLe64(SetupData + 669);
  Config->Pcd781 = Value669 == 0xFF ? 0xFF : (Value669 & ~(UINT64)0xFF);
  Config->PcdFlags758 = PackFlags(SetupData + 204, 8);
  Config->PcdFlags785 = PackFlags(SetupData + 212, 8);
  Config->PcdPairs771 = PackPairs(SetupData + 220);
  Config->PcdPairs775 = PackPairs(SetupData + 224);
  Config->Pcd752 = SetupData[230];
  Config->Pcd784 = SetupData[231];
  Config->Pcd756 = SetupData[232];
  Config->Pcd793 = SetupData[233];
  Config->Pcd766 = SetupData[234];
  Config->Pcd755 = SetupData[235];
  Config->Pcd799 = SetupData[236];
  Config->Pcd800 = SetupData[237];
  Config->Pcd757 = SetupData[238];
  Config->Pcd753 = SetupData[239];
  Config->Pcd797 = SetupData[240];
  Config->Pcd783 = SetupData[241];
  Config->RecordByte436 = SetupData[259];
  Config->RecordByte523 = SetupData[195];
  Config->Pcd802 = SetupData[196];
  Config->Pcd741 = SetupData[256];
  Config->Pcd742 = SetupData[257];
  Config->RecordByte786 = SetupData[242];
  Config->Pcd811 = SetupData[243];
  Config->Pcd728 = SetupData[244];
  Config->RecordByte790 = SetupData[245];
  Config->RecordByte791 = SetupData[246];
  Config->RecordByte792 = SetupData[247];
  Config->RecordByte989 = SetupData[258];
}

VOID EFIAPI EmptyEntryPoint(EFI_RUNTIME_SERVICES *RuntimeServices, SETUP_CONFIG *Config, const UINT8 *SetupData,
                            UINT64 Reserved) {}

EXTERN_C_END
