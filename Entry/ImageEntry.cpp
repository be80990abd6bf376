// The image entry: the start-up steps in their fixed order, the driver entry, and the tear-down
// after a failed driver entry.
#include "Entry.h"
#include "../DebugOutput/DebugOutput.h"
#include "../HeapBufferList/HeapBufferList.h"
#include "../PlatformConfig/PlatformConfig.h"
#include "../S3SaveLib/QelS3SaveLib.h"

// Brings the driver up, runs its main entry and takes it down again if that entry fails. The
// start-up steps fill the service-table globals that shared helpers call through, so they must run
// before any other part of the driver.
EXTERN_C_BEGIN

MODULE_GLOBAL EFI_HANDLE mImageHandle;
MODULE_GLOBAL EFI_SYSTEM_TABLE *mSystemTable;
MODULE_GLOBAL EFI_BOOT_SERVICES *mBootServices;
MODULE_GLOBAL EFI_RUNTIME_SERVICES *mRuntimeServices;

EFI_STATUS RunStartupSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  // AllocateBootPool and GetPcdProtocol dereference mBootServices, which is null until this
  // assignment; the calls below must therefore stay after it.
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;

  FindHobList();
  InitHeapBufferList();
  DebugOutputConstructor();
  return QelS3SaveLibConstructor(ImageHandle, SystemTable);
}

VOID RunTeardownSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The library's constructor ran last at start-up, so its destructor runs first here.
  QelS3SaveLibDestructor(ImageHandle, SystemTable);
  UninstallHeapBufferList();
}

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunStartupSteps(ImageHandle, SystemTable);
  EFI_STATUS Status = PlatformConfigEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunTeardownSteps(ImageHandle, SystemTable);
  }
  return Status;
}

EXTERN_C_END
