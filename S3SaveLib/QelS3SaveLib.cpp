// The S3 save-table library: adopting or creating the shared block, its two events and their
// notifications, the table check and the message that hands the block to SMM.
#include "QelS3SaveLib.h"
#include "../DebugOutput/DebugOutput.h"
#include "../Entry/Entry.h"
#include "../Entry/FatalStop.h"
#include "../Entry/Helpers.h"
#include "../Entry/Processor.h"
#include "../Firmware/Guids.h"
#include "../Firmware/Protocols.h"

EXTERN_C_BEGIN

MODULE_GLOBAL QEL_S3_LIB_PRIVATE_DATA *mQelS3LibPrivateData;
MODULE_GLOBAL EFI_EVENT mQelS3BootScriptLockEvent;
MODULE_GLOBAL EFI_EVENT mQelS3CloseTableEvent;
MODULE_GLOBAL BOOLEAN mQelS3BootScriptLockEventClosed;
MODULE_GLOBAL BOOLEAN mQelS3LibPrivateDataCreated;

namespace {

// The table is built by other modules: its offsets need not be aligned.
typedef UINT16 __attribute__((aligned(1))) QEL_UNALIGNED_UINT16;
typedef UINT32 __attribute__((aligned(1))) QEL_UNALIGNED_UINT32;

// Reads from memory every time: a failed test is repeated on what memory holds after a stop
// that returned.
UINT32 ReadSignature(const QEL_S3_SAVE_TABLE *Table) { return *(const volatile UINT32 *)&Table->Signature; }

UINT32 ReadBoundaryMarker(const QEL_S3_SAVE_TABLE *Table) {
  UINT64 Offset = *(const volatile UINT64 *)&Table->BoundaryOffset;
  return *(const volatile QEL_UNALIGNED_UINT32 *)((const UINT8 *)Table + Offset);
}

EFI_EVENT ReadEvent(const EFI_EVENT *Event) { return *(EFI_EVENT const volatile *)Event; }

}  // namespace

EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 Existing = GetPcdProtocol()->Get64(QEL_S3_PRIVATE_DATA_PCD_TOKEN);

  // Checked whether the block is adopted or created.
  if ((ReadMsr(QEL_S3_REQUIRED_MSR) & 1) == 0) {
    FatalStop(QEL_S3_STOP_MSR);
  }

  // Another module created the block and owns its events.
  if (Existing != 0) {
    mQelS3LibPrivateData = (QEL_S3_LIB_PRIVATE_DATA *)Existing;
    return EFI_SUCCESS;
  }

  DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3LibPrivateData allocation\n");
  QEL_S3_LIB_PRIVATE_DATA *PrivateData =
      (QEL_S3_LIB_PRIVATE_DATA *)AllocateClearedPool(EfiRuntimeServicesData, sizeof(QEL_S3_LIB_PRIVATE_DATA));
  if (PrivateData == NULL) {
    FatalStop(QEL_S3_STOP_NO_POOL);
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3LibPrivateData allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }
  PrivateData->Table = NULL;
  PrivateData->Locked = 0;
  PrivateData->Closed = 0;
  // Set before the lock notification can run: it marks this block.
  mQelS3LibPrivateData = PrivateData;
  mQelS3LibPrivateDataCreated = TRUE;
  GetPcdProtocol()->Set64(QEL_S3_PRIVATE_DATA_PCD_TOKEN, (UINT64)PrivateData);

  // The signal runs the notification once now (we are below TPL_CALLBACK), so a ready-to-lock
  // protocol that is already installed is seen at once; later installs signal the event.
  EFI_EVENT LockEvent = NULL;
  VOID *Registration = NULL;
  mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveBootScriptLockCallBack, NULL, &LockEvent);
  mBootServices->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, LockEvent, &Registration);
  mBootServices->SignalEvent(LockEvent);

  mQelS3BootScriptLockEvent = LockEvent;
  if (mQelS3BootScriptLockEvent == NULL) {
    FatalStop(QEL_S3_STOP_LOCK_EVENT);
    if (ReadEvent(&mQelS3BootScriptLockEvent) == NULL) {
      DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3SaveLib create BootScriptLock Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }

  EFI_STATUS Status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveCloseTableCallBack, NULL,
                                                   &gEfiEventReadyToBootGuid, &mQelS3CloseTableEvent);
  if (Status != EFI_SUCCESS) {
    FatalStop(QEL_S3_STOP_CLOSE_EVENT);
    // A warning counts as success.
    if (EFI_ERROR(Status)) {
      DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3SaveLib create CloseTable Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

// Closes the events this module still holds. A block it created has nobody to lock or close it
// once the image is gone, so token 715 is cleared (if it still names the block) and the next
// module that hosts the library creates its own block and events; the block stays allocated.
VOID QelS3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (mQelS3LibPrivateDataCreated &&
      GetPcdProtocol()->Get64(QEL_S3_PRIVATE_DATA_PCD_TOKEN) == (UINT64)mQelS3LibPrivateData) {
    GetPcdProtocol()->Set64(QEL_S3_PRIVATE_DATA_PCD_TOKEN, 0);
  }
  if (mQelS3BootScriptLockEvent != NULL && !mQelS3BootScriptLockEventClosed) {
    if (EFI_ERROR(mBootServices->CloseEvent(mQelS3BootScriptLockEvent))) {
      FatalStop(QEL_S3_STOP_CLOSE_LOCK_EVENT);
    }
  }
  if (mQelS3CloseTableEvent != NULL) {
    if (EFI_ERROR(mBootServices->CloseEvent(mQelS3CloseTableEvent))) {
      FatalStop(QEL_S3_STOP_CLOSE_CLOSE_EVENT);
      return;
    }
  }
}

// Runs once at creation and on every install of the ready-to-lock protocol; acts once.
VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = NULL;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;  // the ready-to-lock point has not come yet
  }
  if (Event != NULL) {
    if (!EFI_ERROR(mBootServices->CloseEvent(Event))) {
      mQelS3BootScriptLockEventClosed = TRUE;
    }
  }
  mQelS3LibPrivateData->Locked = 1;
}

UINT32 QelS3TableCheck(VOID) {
  QEL_S3_SAVE_TABLE *Table = mQelS3LibPrivateData->Table;
  if (ReadSignature(Table) != QEL_S3_SAVE_TABLE_SIGNATURE) {
    FatalStop(QEL_S3_STOP_SIGNATURE);
    if (ReadSignature(Table) != QEL_S3_SAVE_TABLE_SIGNATURE) {
      DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3Lib table Signature check fail\n");
      return QEL_S3_TABLE_CHECK_FAILED;
    }
  }
  if (ReadBoundaryMarker(Table) != QEL_S3_SAVE_TABLE_BOUNDARY_MARKER) {
    FatalStop(QEL_S3_STOP_BOUNDARY);
    if (ReadBoundaryMarker(Table) != QEL_S3_SAVE_TABLE_BOUNDARY_MARKER) {
      DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3Lib table boundary check fail\n");
      return QEL_S3_TABLE_CHECK_FAILED;
    }
  }
  return 0;
}

// Ready-to-boot: terminate the table, tell SMM where the block is, free the table.
VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context) {
  if (Event != NULL) {
    mBootServices->CloseEvent(Event);  // the close is made once
  }
  DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3SaveCloseTableCallBack\n");

  QEL_S3_SAVE_TABLE *Table = mQelS3LibPrivateData->Table;
  if (Table == NULL) {
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, "mQelS3LibPrivateData is NULL\n");
    return;
  }
  if (QelS3TableCheck() != 0) {
    return;
  }
  *(QEL_UNALIGNED_UINT16 *)((UINT8 *)Table + Table->EndOffset) = QEL_S3_SAVE_TABLE_TERMINATOR;

  QEL_S3_CLOSE_TABLE_MESSAGE *Message =
      (QEL_S3_CLOSE_TABLE_MESSAGE *)GetPcdProtocol()->Get64(QEL_S3_COMM_BUFFER_PCD_TOKEN);
  if (Message == NULL) {
    FatalStop(QEL_S3_STOP_NO_COMM_BUFFER);
    return;
  }
  ZeroBytes(Message, sizeof(QEL_S3_CLOSE_TABLE_MESSAGE));
  CopyBytes(&Message->HeaderGuid, &gQelS3LibSmmCommGuid, sizeof(EFI_GUID));
  Message->MessageLength = sizeof(QEL_S3_CLOSE_TABLE_MESSAGE) - OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, Command);
  Message->Command = QEL_S3_CLOSE_TABLE_COMMAND;
  Message->PrivateData = (UINT64)mQelS3LibPrivateData;

  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = NULL;
  if (mBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **)&SmmCommunication) !=
      EFI_SUCCESS) {
    FatalStop(QEL_S3_STOP_NO_SMM_COMMUNICATION);
  }
  if (*(EFI_SMM_COMMUNICATION_PROTOCOL *const volatile *)&SmmCommunication == NULL) {
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  UINTN CommSize = sizeof(QEL_S3_CLOSE_TABLE_MESSAGE);
  SmmCommunication->Communicate(SmmCommunication, Message, &CommSize);

  mQelS3LibPrivateData->Closed = 1;
  mBootServices->FreePool(Table);
}

EXTERN_C_END
