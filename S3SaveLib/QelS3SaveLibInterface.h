// The S3 save-table library as other modules and SMM see it: the PCD tokens of the shared block
// and the message buffer, the save table's fields, the shared block and the message to SMM (in
// the shipped header, Include/PlatformConfigDxe.h), the MSR the library requires and its stop codes.
#pragma once
#include "../Firmware/Uefi.h"
#include "../Include/PlatformConfigDxe.h"

// Bit 0 of this MSR must be set whenever the library starts.
#define QEL_S3_REQUIRED_MSR 0xC0010058u

// Stop codes (module 9).
#define QEL_S3_STOP_SIGNATURE 0x90672u
#define QEL_S3_STOP_BOUNDARY 0x90677u
#define QEL_S3_STOP_NO_COMM_BUFFER 0x90821u
#define QEL_S3_STOP_NO_SMM_COMMUNICATION 0x90835u
#define QEL_S3_STOP_MSR 0x90869u
#define QEL_S3_STOP_NO_POOL 0x90875u
#define QEL_S3_STOP_LOCK_EVENT 0x90898u
#define QEL_S3_STOP_CLOSE_EVENT 0x90915u
#define QEL_S3_STOP_CLOSE_LOCK_EVENT 0x90941u
#define QEL_S3_STOP_CLOSE_CLOSE_EVENT 0x90946u
