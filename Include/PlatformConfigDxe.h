/** @file
  PlatformConfigDxe: what other firmware modules use of the driver.

  - PLATFORM_CONFIG_PROTOCOL: its interface is the 1511-byte PLATFORM_CONFIG_RECORD, with its
    configuration block, its data table and its eight entry points;
  - HEAP_BUFFER_LIST_PROTOCOL: the heap buffers moved from the heap-buffer HOBs, and their header;
  - the S3 save table's fields that the driver checks, the block the S3 save-table library shares
    through PCD 715, and the message it sends to SMM at ready-to-boot;
  - the subsystem-ID list that PCD 27 points at, and the driver's fixed PCD token numbers.

  Plain C; include it after <Uefi.h> (it uses the UEFI base types, EFI_GUID, LIST_ENTRY, EFIAPI and
  OFFSET_OF). Every layout is pinned by static assertions. The driver is built from this header.
**/
#ifndef PLATFORM_CONFIG_DXE_H_
#define PLATFORM_CONFIG_DXE_H_

#ifdef __cplusplus
#define PLATFORM_CONFIG_STATIC_ASSERT(Expression, Message) static_assert(Expression, Message)
#else
#define PLATFORM_CONFIG_STATIC_ASSERT(Expression, Message) _Static_assert(Expression, Message)
#endif

// ---- GUIDs ----------------------------------------------------------------------------------

// FDBF9134-F2DD-49E1-BFC4-F57888F5B091: the interface is the PLATFORM_CONFIG_RECORD itself.
#define PLATFORM_CONFIG_PROTOCOL_GUID \
  { 0xFDBF9134, 0xF2DD, 0x49E1, { 0xBF, 0xC4, 0xF5, 0x78, 0x88, 0xF5, 0xB0, 0x91 } }
// AF62673D-DEDA-43AE-8F03-9C2D89FD78DA: the interface is a HEAP_BUFFER_LIST_PROTOCOL.
#define HEAP_BUFFER_LIST_PROTOCOL_GUID \
  { 0xAF62673D, 0xDEDA, 0x43AE, { 0x8F, 0x03, 0x9C, 0x2D, 0x89, 0xFD, 0x78, 0xDA } }
// D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C: the GUID HOBs that carry a heap buffer (a
// HEAP_BUFFER_HEADER, then the buffer's bytes).
#define HEAP_BUFFER_HOB_GUID \
  { 0xD97D161A, 0x16CD, 0x4ADA, { 0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C } }
// 5C4061F0-D051-4F43-BC23-5E5E89B3CEC0: the header GUID of QEL_S3_CLOSE_TABLE_MESSAGE.
#define QEL_S3_LIB_SMM_COMM_GUID \
  { 0x5C4061F0, 0xD051, 0x4F43, { 0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0 } }
// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9: vendor GUID of the platform's Setup variable, which the
// driver reads once at start-up into a buffer of PLATFORM_SETUP_VARIABLE_SIZE bytes.
#define PLATFORM_SETUP_VARIABLE_GUID \
  { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } }
#define PLATFORM_SETUP_VARIABLE_NAME L"Setup"
#define PLATFORM_SETUP_VARIABLE_SIZE 681

// ---- PLATFORM_CONFIG_PROTOCOL: the platform configuration record ------------------------------

#define PLATFORM_CONFIG_RECORD_SIZE 1511
#define PLATFORM_CONFIG_DATA_SIZE 1441
#define PLATFORM_DATA_TABLE_SIZE 112
#define PLATFORM_CONFIG_ENTRY_POINT_COUNT 8

#pragma pack(push, 1)

// The configuration block of the record (record offset 69); a caller of slot 7 passes a block of
// the same layout. Fields are named after their offset in the record; every byte not named is 0.
typedef struct PLATFORM_CONFIG_DATA {
  UINT8 Reserved0[67];
  UINT8 RecordByte136;
  UINT64 PlatformDataTable;  // address of the record's PLATFORM_DATA_TABLE (not copied by slot 7)
  UINT8 Reserved1[165];
  UINT8 RecordByte310;
  UINT8 Reserved2[2];
  UINT32 RecordDword313;
  UINT8 Reserved3[119];
  UINT8 RecordByte436;
  UINT8 Reserved4[86];
  UINT8 RecordByte523;
  UINT8 Reserved5[262];
  UINT8 RecordByte786;
  UINT8 Reserved6[3];
  UINT8 RecordByte790;
  UINT8 RecordByte791;
  UINT8 RecordByte792;
  UINT8 Reserved7[196];
  UINT8 RecordByte989;
  UINT8 Reserved8[520];
} PLATFORM_CONFIG_DATA;

// The record: byte-packed, so the 64-bit entry points lie at odd offsets. Read-only for its
// consumers; it lives in EfiACPIMemoryNVS memory.
typedef struct PLATFORM_CONFIG_RECORD {
  UINT8 Reserved0;
  UINT32 Reserved1;
  UINT64 EntryPoint[PLATFORM_CONFIG_ENTRY_POINT_COUNT];  // routine addresses, slots 0 to 7
  PLATFORM_CONFIG_DATA ConfigData;
  UINT8 SetupMissing;  // 1: the Setup variable could not be read, ConfigData holds only the table address
} PLATFORM_CONFIG_RECORD;

#pragma pack(pop)

PLATFORM_CONFIG_STATIC_ASSERT(sizeof(PLATFORM_CONFIG_DATA) == PLATFORM_CONFIG_DATA_SIZE, "configuration block size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte136) == 67, "block offset 67");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, PlatformDataTable) == 68, "block offset 68");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte310) == 241, "block offset 241");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordDword313) == 244, "block offset 244");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte436) == 367, "block offset 367");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte523) == 454, "block offset 454");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte786) == 717, "block offset 717");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte790) == 721, "block offset 721");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte791) == 722, "block offset 722");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte792) == 723, "block offset 723");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte989) == 920, "block offset 920");

PLATFORM_CONFIG_STATIC_ASSERT(sizeof(PLATFORM_CONFIG_RECORD) == PLATFORM_CONFIG_RECORD_SIZE, "record size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, Reserved1) == 1, "record offset 1");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint) == 5, "slot 0 at record offset 5");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[7]) == 61, "slot 7 at record offset 61");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) == 69, "record offset 69");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte136) == 136, "record offset 136");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.PlatformDataTable) == 137,
                              "record offset 137");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte310) == 310, "record offset 310");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordDword313) == 313, "record offset 313");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte436) == 436, "record offset 436");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte523) == 523, "record offset 523");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte786) == 786, "record offset 786");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte790) == 790, "record offset 790");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte791) == 791, "record offset 791");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte792) == 792, "record offset 792");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte989) == 989, "record offset 989");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_CONFIG_RECORD, SetupMissing) == 1510, "record offset 1510");

// The data table the record points at (ConfigData.PlatformDataTable): a header entry 0xACB00000,
// 26 entries of (0x02, index, 0x00, value) and an end entry 0xFFFFFFFF.
typedef struct PLATFORM_DATA_TABLE_ENTRY {
  UINT8 Kind;  // 0x02
  UINT8 Index;
  UINT8 Reserved;
  UINT8 Value;
} PLATFORM_DATA_TABLE_ENTRY;

#define PLATFORM_DATA_TABLE_HEADER 0xACB00000u
#define PLATFORM_DATA_TABLE_ENTRY_COUNT 26
#define PLATFORM_DATA_TABLE_END 0xFFFFFFFFu

typedef struct PLATFORM_DATA_TABLE {
  UINT32 Header;
  PLATFORM_DATA_TABLE_ENTRY Entry[PLATFORM_DATA_TABLE_ENTRY_COUNT];
  UINT32 End;
} PLATFORM_DATA_TABLE;

PLATFORM_CONFIG_STATIC_ASSERT(sizeof(PLATFORM_DATA_TABLE_ENTRY) == 4, "data table entry size");
PLATFORM_CONFIG_STATIC_ASSERT(sizeof(PLATFORM_DATA_TABLE) == PLATFORM_DATA_TABLE_SIZE, "data table size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_DATA_TABLE, Entry) == 4, "data table entries");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(PLATFORM_DATA_TABLE, End) == 108, "data table end");

// The entry-point slots (index into EntryPoint). Call them on the boot processor, while boot
// services run, and before the SMM ready-to-lock point: from then on the firmware keeps the S3
// boot script as it stands and what the slots record is not replayed on resume.
#define PLATFORM_SLOT_RECORD_SMI_SCRIPT 0
#define PLATFORM_SLOT_CLEAR_INDEXED_BIT 1
#define PLATFORM_SLOT_EMPTY_2 2
#define PLATFORM_SLOT_RECORD_PCI_REGISTERS 3
#define PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS 4
#define PLATFORM_SLOT_SET_INDEXED_BIT 5
#define PLATFORM_SLOT_EMPTY_6 6
#define PLATFORM_SLOT_GET_PLATFORM_CONFIG 7

// Slot 0: records in the S3 boot script the chipset registers at 0xFED80288, 0xFED802B0 and
// 0xFED80298 and the software SMI 0xB3 (port 0xB2); changes nothing now.
typedef VOID(EFIAPI *PLATFORM_RECORD_SMI_SCRIPT)(VOID);
// Slot 1: clears bit 8 of indexed register 4 (index 0x48, data 0x4C) of bus 0, device 16,
// functions 0 and 1, in the live hardware only.
typedef VOID(EFIAPI *PLATFORM_CLEAR_INDEXED_BIT)(VOID);
// Slots 2 and 6: return at once.
typedef VOID(EFIAPI *PLATFORM_EMPTY_ENTRY_POINT)(VOID);
// Slot 3: records the chipset registers, the values of nine PCI configuration registers as they
// read now, and the software SMI 0xB4; halts after a progress code when the S3 Save State or
// PCI Root Bridge I/O protocol is missing.
typedef VOID(EFIAPI *PLATFORM_RECORD_PCI_REGISTERS_AND_SMI)(VOID);
// Slot 4: writes register 0x2C of the listed bus-0 devices from the subsystem-ID list (PCD 27)
// and records the writes.
typedef VOID(EFIAPI *PLATFORM_PROGRAM_SUBSYSTEM_IDS)(VOID);
// Slot 5: sets that bit, in the live hardware only.
typedef VOID(EFIAPI *PLATFORM_SET_INDEXED_BIT)(VOID);
// Slot 7: copies the record's options into Destination (nothing when SetupMissing is 1).
typedef VOID(EFIAPI *PLATFORM_GET_PLATFORM_CONFIG)(const PLATFORM_CONFIG_RECORD *Record,
                                                   PLATFORM_CONFIG_DATA *Destination);

// The routine of a slot, as a pointer of type Type: e.g.
//   PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_GET_PLATFORM_CONFIG, PLATFORM_GET_PLATFORM_CONFIG)(Record, &Block);
#define PLATFORM_CONFIG_SLOT(Record, Slot, Type) ((Type)(UINTN)(Record)->EntryPoint[(Slot)])

// ---- The subsystem-ID list (PCD 27) -----------------------------------------------------------

// PCD 27 holds the 32-bit address of a list of these entries, ended by an entry whose Key is
// SUBSYSTEM_ID_LIST_END; 0 selects the driver's built-in list. At most 256 entries are taken.
typedef struct SUBSYSTEM_ID_ENTRY {
  UINT64 Key;           // (Device << 3) | Function of a device on bus 0
  UINT32 SubsystemIds;  // vendor ID in bits 0-15, subsystem ID in bits 16-31; SUBSYSTEM_IDS_COPY_OWN
  UINT32 Reserved;
} SUBSYSTEM_ID_ENTRY;

#define SUBSYSTEM_ID_LIST_END 0xFFFFFFFFFFFFFFFFull
#define SUBSYSTEM_ID_LIST_MAX_ENTRIES 256
// SubsystemIds value asking for the device's own vendor and device ID.
#define SUBSYSTEM_IDS_COPY_OWN 0xFFFFFFFFu

PLATFORM_CONFIG_STATIC_ASSERT(sizeof(SUBSYSTEM_ID_ENTRY) == 16, "subsystem-ID entry size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(SUBSYSTEM_ID_ENTRY, SubsystemIds) == 8, "subsystem-ID entry ids");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(SUBSYSTEM_ID_ENTRY, Reserved) == 12, "subsystem-ID entry reserved");

// ---- HEAP_BUFFER_LIST_PROTOCOL --------------------------------------------------------------

#define HEAP_BUFFER_SIGNATURE 0x50414548u  // "HEAP"
// PoolSelector of a buffer kept in EfiRuntimeServicesData pool; any other value: EfiBootServicesData.
#define HEAP_BUFFER_POOL_RUNTIME 8

// The header that a heap-buffer HOB carries before the buffer's bytes, kept in the node.
typedef struct HEAP_BUFFER_HEADER {
  UINT32 Signature;  // HEAP_BUFFER_SIGNATURE
  UINT32 Handle;     // what the buffer is looked up by
  UINT32 Size;       // bytes of the buffer
  UINT8 PoolSelector;
  UINT8 Migrate;  // 0: the buffer stays in its HOB
  UINT8 Reserved[2];
} HEAP_BUFFER_HEADER;

// A node of the list: the link, the header, then the buffer's bytes.
typedef struct HEAP_BUFFER_NODE {
  LIST_ENTRY Link;
  HEAP_BUFFER_HEADER Header;
  UINT8 Data[];
} HEAP_BUFFER_NODE;

typedef struct HEAP_BUFFER_LIST_PROTOCOL {
  UINT64 Revision;
  LIST_ENTRY BufferList;  // head of a list of HEAP_BUFFER_NODE.Link
} HEAP_BUFFER_LIST_PROTOCOL;

PLATFORM_CONFIG_STATIC_ASSERT(sizeof(HEAP_BUFFER_HEADER) == 16, "heap buffer header size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_HEADER, Handle) == 4, "heap buffer header handle");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_HEADER, Size) == 8, "heap buffer header size field");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_HEADER, PoolSelector) == 12, "heap buffer header pool");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_HEADER, Migrate) == 13, "heap buffer header migrate");
PLATFORM_CONFIG_STATIC_ASSERT(sizeof(HEAP_BUFFER_NODE) == 32, "heap buffer node size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_NODE, Header) == 16, "heap buffer node header");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_NODE, Data) == 32, "heap buffer node data");
PLATFORM_CONFIG_STATIC_ASSERT(sizeof(HEAP_BUFFER_LIST_PROTOCOL) == 24, "heap buffer list protocol size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(HEAP_BUFFER_LIST_PROTOCOL, BufferList) == 8, "heap buffer list head");

// ---- The S3 save-table library ----------------------------------------------------------------

// Dynamic PCD tokens: the shared block's address (0 while none exists) and the address of a
// buffer of at least 40 bytes for the SMM message, which the platform sets before ready-to-boot.
#define QEL_S3_PRIVATE_DATA_PCD_TOKEN 715
#define QEL_S3_COMM_BUFFER_PCD_TOKEN 716

#define QEL_S3_SAVE_TABLE_SIGNATURE 0x54335351u  // "QS3T"
#define QEL_S3_SAVE_TABLE_BOUNDARY_MARKER 0x01558844u
#define QEL_S3_SAVE_TABLE_TERMINATOR ((UINT16)0xFFFF)
#define QEL_S3_CLOSE_TABLE_COMMAND 1u

// The fields of the S3 save table that the driver checks and closes; the modules that build the
// table own the rest.
typedef struct QEL_S3_SAVE_TABLE {
  UINT32 Signature;  // QEL_S3_SAVE_TABLE_SIGNATURE
  UINT8 Reserved[0x1C];
  UINT64 BoundaryOffset;  // from the table's start: a UINT32 QEL_S3_SAVE_TABLE_BOUNDARY_MARKER
  UINT64 EndOffset;       // from the table's start: where the driver writes the UINT16 terminator
} QEL_S3_SAVE_TABLE;

// The block shared through PCD 715 by every module that hosts the library, and with SMM.
typedef struct QEL_S3_LIB_PRIVATE_DATA {
  UINT8 Locked;  // 1 from the SMM ready-to-lock point on
  UINT8 Closed;  // 1 once the table has been handed to SMM (and freed)
  UINT8 Reserved[6];
  QEL_S3_SAVE_TABLE *Table;  // set by the modules that build the table
} QEL_S3_LIB_PRIVATE_DATA;

// The message to SMM at ready-to-boot, in PCD 716's buffer: a communicate header and 16 bytes of data.
typedef struct QEL_S3_CLOSE_TABLE_MESSAGE {
  EFI_GUID HeaderGuid;  // QEL_S3_LIB_SMM_COMM_GUID
  UINTN MessageLength;  // 16: the data after the header
  UINT32 Command;       // QEL_S3_CLOSE_TABLE_COMMAND
  UINT32 Reserved;      // 0
  UINT64 PrivateData;   // address of the QEL_S3_LIB_PRIVATE_DATA
} QEL_S3_CLOSE_TABLE_MESSAGE;

PLATFORM_CONFIG_STATIC_ASSERT(sizeof(QEL_S3_SAVE_TABLE) == 0x30, "save table size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_SAVE_TABLE, Signature) == 0, "save table signature");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_SAVE_TABLE, BoundaryOffset) == 0x20, "save table boundary offset");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_SAVE_TABLE, EndOffset) == 0x28, "save table end offset");
PLATFORM_CONFIG_STATIC_ASSERT(sizeof(QEL_S3_LIB_PRIVATE_DATA) == 16, "shared block size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Locked) == 0, "shared block locked");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Closed) == 1, "shared block closed");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Table) == 8, "shared block table");
PLATFORM_CONFIG_STATIC_ASSERT(sizeof(QEL_S3_CLOSE_TABLE_MESSAGE) == 40, "SMM message size");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, HeaderGuid) == 0, "SMM message GUID");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, MessageLength) == 16, "SMM message length");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, Command) == 24, "SMM message command");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, Reserved) == 28, "SMM message reserved");
PLATFORM_CONFIG_STATIC_ASSERT(OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, PrivateData) == 32, "SMM message block");

// ---- PCD 27 ------------------------------------------------------------------------------------
// The PCD token holding the 32-bit address of the subsystem-ID list; 0 selects the built-in list.
#define PCD_SUBSYSTEM_ID_LIST 27

#endif
