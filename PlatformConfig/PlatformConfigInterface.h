// The platform configuration record as its consumers see it: the 1511-byte record published as
// PLATFORM_CONFIG_PROTOCOL, its configuration block (also the layout of slot 7's destination),
// the data table's size and the entry-point slots.
#pragma once
#include "../Firmware/Base.h"

#define PLATFORM_CONFIG_RECORD_SIZE 1511
#define PLATFORM_CONFIG_DATA_SIZE 1441
#define PLATFORM_DATA_TABLE_SIZE 112
#define PLATFORM_CONFIG_ENTRY_POINT_COUNT 8

#pragma pack(push, 1)

// The configuration block of the record; a caller of GetPlatformConfig passes a block of the
// same layout. Fields are named after their offset in the record.
struct PLATFORM_CONFIG_DATA {
  UINT8 Reserved0[67];
  UINT8 RecordByte136;
  UINT64 PlatformDataTable;  // address of the record's copy of the data table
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
};

struct PLATFORM_CONFIG_RECORD {
  UINT8 Reserved0;
  UINT32 Reserved1;
  UINT64 EntryPoint[PLATFORM_CONFIG_ENTRY_POINT_COUNT];  // routine addresses, slots 0 to 7
  PLATFORM_CONFIG_DATA ConfigData;
  UINT8 SetupMissing;
};

#pragma pack(pop)

static_assert(sizeof(PLATFORM_CONFIG_DATA) == PLATFORM_CONFIG_DATA_SIZE);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte136) == 67);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, PlatformDataTable) == 68);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte310) == 241);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordDword313) == 244);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte436) == 367);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte523) == 454);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte786) == 717);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte790) == 721);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte791) == 722);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte792) == 723);
static_assert(OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte989) == 920);

static_assert(sizeof(PLATFORM_CONFIG_RECORD) == PLATFORM_CONFIG_RECORD_SIZE);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, Reserved1) == 1);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint) == 5);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint) + 7 * sizeof(UINT64) == 61);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) == 69);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) + OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte136) == 136);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) + OFFSET_OF(PLATFORM_CONFIG_DATA, PlatformDataTable) ==
              137);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) + OFFSET_OF(PLATFORM_CONFIG_DATA, RecordDword313) == 313);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) + OFFSET_OF(PLATFORM_CONFIG_DATA, RecordByte989) == 989);
static_assert(OFFSET_OF(PLATFORM_CONFIG_RECORD, SetupMissing) == 1510);

// The record's entry-point slots.
#define PLATFORM_SLOT_RECORD_SMI_SCRIPT 0
#define PLATFORM_SLOT_CLEAR_INDEXED_BIT 1
#define PLATFORM_SLOT_EMPTY_2 2
#define PLATFORM_SLOT_RECORD_PCI_REGISTERS 3
#define PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS 4
#define PLATFORM_SLOT_SET_INDEXED_BIT 5
#define PLATFORM_SLOT_EMPTY_6 6
#define PLATFORM_SLOT_GET_PLATFORM_CONFIG 7
