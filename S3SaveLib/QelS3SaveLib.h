// S3SaveLib/ holds the S3 save-table library.
//
// The S3 save-table library: shared private data, the ready-to-lock and ready-to-boot events.
//
// Several modules share one 16-byte block whose address stands in PCD token 715. The first
// module to start creates it and owns two events: at the SMM ready-to-lock point it marks the
// block locked; at ready-to-boot it checks the save table that other modules built, writes its
// terminator, tells SMM where the block is and frees the table.
#pragma once
#include "../Firmware/SystemTable.h"
#include "QelS3SaveLibInterface.h"

// QelS3TableCheck's result for a table that fails a test.
#define QEL_S3_TABLE_CHECK_FAILED 7u

EXTERN_C_BEGIN

// The block in use, created or adopted.
extern QEL_S3_LIB_PRIVATE_DATA *mQelS3LibPrivateData;
// The events, when this module created them.
extern EFI_EVENT mQelS3BootScriptLockEvent;
extern EFI_EVENT mQelS3CloseTableEvent;
// Set when the lock notification has closed its own event.
extern BOOLEAN mQelS3BootScriptLockEventClosed;
// Set when this module created the block in use (rather than adopting it from token 715).
extern BOOLEAN mQelS3LibPrivateDataCreated;

EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID QelS3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID *Context);
VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context);
// 0 when the table of mQelS3LibPrivateData passes its tests, QEL_S3_TABLE_CHECK_FAILED otherwise.
UINT32 QelS3TableCheck(VOID);

EXTERN_C_END
