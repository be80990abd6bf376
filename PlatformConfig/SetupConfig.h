// The Setup reader: the Setup variable read once and handed to the Setup hooks, which pack
// the options the driver needs into the configuration image.
#pragma once
#include "../Firmware/SystemTable.h"
#include "PlatformConfigInterface.h"

#define SETUP_VARIABLE_SIZE PLATFORM_SETUP_VARIABLE_SIZE

// The configuration image. Fields are named after the record offset or the (first) PCD token
// they feed. When SetupMissing is 1 no other field has a value.
struct SETUP_CONFIG {
  UINT8 SetupMissing;
  UINT8 Pcd809;
  UINT8 RecordByte136;
  UINT8 RecordByte310;
  UINT32 Pcd225;
  UINT64 Pcd781;      // PCD 781's value; PCD781_UNCHANGED (0xFF): the token is left as it is
  UINT8 PcdFlags758;  // eight one-bit flags, PCDs 758 to 765
  UINT8 PcdFlags785;  // eight one-bit flags, PCDs 785 to 792
  UINT8 PcdPairs771;  // four two-bit fields, PCDs 771 to 774
  UINT8 PcdPairs775;  // four two-bit fields, PCDs 775 to 778
  UINT8 Pcd752;
  UINT8 Pcd784;
  UINT8 Pcd756;
  UINT8 Pcd793;
  UINT8 Pcd766;
  UINT8 Pcd755;
  UINT8 Pcd799;
  UINT8 Pcd800;
  UINT8 Pcd757;
  UINT8 Pcd753;
  UINT8 Pcd797;
  UINT8 Pcd783;
  UINT8 RecordByte436;
  UINT8 RecordByte523;
  UINT8 Pcd802;
  UINT8 Pcd741;
  UINT8 Pcd742;
  UINT8 RecordByte786;
  UINT8 Pcd811;
  UINT8 Pcd728;
  UINT8 RecordByte790;
  UINT8 RecordByte791;
  UINT8 RecordByte792;
  UINT8 RecordByte989;
};

// A Setup hook: runtime services, the image being filled, the Setup data (NULL when the
// variable could not be read) and a reserved value, always 0.
typedef VOID(EFIAPI *SETUP_HOOK)(EFI_RUNTIME_SERVICES *RuntimeServices, SETUP_CONFIG *Config, const UINT8 *SetupData,
                                 UINT64 Reserved);

EXTERN_C_BEGIN

// MapSetupToConfig, EmptyEntryPoint, then NULL, which ends the list.
extern SETUP_HOOK mSetupHooks[3];

VOID ReadSetupConfig(SETUP_CONFIG *Config);
VOID EFIAPI MapSetupToConfig(EFI_RUNTIME_SERVICES *RuntimeServices, SETUP_CONFIG *Config, const UINT8 *SetupData,
                             UINT64 Reserved);
// Ignores its arguments and returns at once: the second Setup hook and record slots 2 and 6.
VOID EFIAPI EmptyEntryPoint(EFI_RUNTIME_SERVICES *RuntimeServices, SETUP_CONFIG *Config, const UINT8 *SetupData,
                            UINT64 Reserved);

EXTERN_C_END
