// The S3 save-table library as other modules and SMM see it: the PCD tokens of the shared block
// and the message buffer, the save table's fields, the shared block and the message to SMM (in
// the shipped header, Include/PlatformConfigDxe.h), the MSR the library requires and its stop codes.
#pragma once
#include "../Firmware/Uefi.h"
#include "../Include/PlatformConfigDxe.h"

// Bit 0 of this MSR must be set whenever the library starts.
#define QEL_S3_REQUIRED_MSR 0xC0010058u

// Stop codes (module 9).
// ready-to-boot: the S3 save table's signature is not "QS3T"; the table is not closed
#define QEL_S3_STOP_SIGNATURE 0x90672u
// ready-to-boot: the UINT32 at the table's BoundaryOffset is not 0x01558844; the table is not closed
#define QEL_S3_STOP_BOUNDARY 0x90677u
// ready-to-boot: PCD 716 holds no message buffer (0); nothing is sent to SMM
#define QEL_S3_STOP_NO_COMM_BUFFER 0x90821u
// ready-to-boot: no SMM Communication protocol; nothing is sent to SMM
#define QEL_S3_STOP_NO_SMM_COMMUNICATION 0x90835u
// start-up: bit 0 of MSR 0xC0010058 is clear
#define QEL_S3_STOP_MSR 0x90869u
// start-up: no pool for the 16-byte shared block
#define QEL_S3_STOP_NO_POOL 0x90875u
// start-up: the ready-to-lock event could not be created
#define QEL_S3_STOP_LOCK_EVENT 0x90898u
// start-up: creating the ready-to-boot event did not return EFI_SUCCESS
#define QEL_S3_STOP_CLOSE_EVENT 0x90915u
// after a failed entry: closing the ready-to-lock event failed
#define QEL_S3_STOP_CLOSE_LOCK_EVENT 0x90941u
// after a failed entry: closing the ready-to-boot event failed
#define QEL_S3_STOP_CLOSE_CLOSE_EVENT 0x90946u
