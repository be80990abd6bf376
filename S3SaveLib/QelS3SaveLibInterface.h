// The S3 save-table library as other modules and SMM see it: the PCD tokens of the shared block
// and the message buffer, the save table's fields, the shared block, the message to SMM, the
// MSR the library requires and its stop codes.
#pragma once
#include "../Firmware/Uefi.h"

// Dynamic PCD tokens: the block's address (0 while none exists) and the SMM message buffer.
#define QEL_S3_PRIVATE_DATA_PCD_TOKEN 715
#define QEL_S3_COMM_BUFFER_PCD_TOKEN 716

#define QEL_S3_SAVE_TABLE_SIGNATURE 0x54335351u  // "QS3T"
#define QEL_S3_SAVE_TABLE_BOUNDARY_MARKER 0x01558844u
#define QEL_S3_SAVE_TABLE_TERMINATOR ((UINT16)0xFFFF)
#define QEL_S3_CLOSE_TABLE_COMMAND 1u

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

// The fields of the save table this library uses; the rest belongs to the modules that build it.
struct QEL_S3_SAVE_TABLE {
  UINT32 Signature;
  UINT8 Reserved[0x1C];
  UINT64 BoundaryOffset;  // from the table's start: a UINT32 boundary marker
  UINT64 EndOffset;       // from the table's start: where the UINT16 terminator goes
};
static_assert(sizeof(QEL_S3_SAVE_TABLE) == 0x30);
static_assert(OFFSET_OF(QEL_S3_SAVE_TABLE, Signature) == 0);
static_assert(OFFSET_OF(QEL_S3_SAVE_TABLE, BoundaryOffset) == 0x20);
static_assert(OFFSET_OF(QEL_S3_SAVE_TABLE, EndOffset) == 0x28);

// Shared with other modules and with SMM: the layout is fixed.
struct QEL_S3_LIB_PRIVATE_DATA {
  UINT8 Locked;
  UINT8 Closed;
  UINT8 Reserved[6];
  QEL_S3_SAVE_TABLE *Table;  // set by the modules that build the table
};
static_assert(sizeof(QEL_S3_LIB_PRIVATE_DATA) == 16);
static_assert(OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Locked) == 0);
static_assert(OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Closed) == 1);
static_assert(OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Table) == 8);

// The message to SMM at ready-to-boot: a communicate header and 16 bytes of data.
struct QEL_S3_CLOSE_TABLE_MESSAGE {
  EFI_GUID HeaderGuid;  // gQelS3LibSmmCommGuid
  UINTN MessageLength;  // 16: the data after the header
  UINT32 Command;       // QEL_S3_CLOSE_TABLE_COMMAND
  UINT32 Reserved;      // 0
  UINT64 PrivateData;   // address of the shared block
};
static_assert(sizeof(QEL_S3_CLOSE_TABLE_MESSAGE) == 40);
static_assert(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, HeaderGuid) == 0);
static_assert(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, MessageLength) == 16);
static_assert(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, Command) == 24);
static_assert(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, Reserved) == 28);
static_assert(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, PrivateData) == 32);

