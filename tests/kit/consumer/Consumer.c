/* A platform module's use of the shipped header, compiled against it and the test's <Uefi.h>
   alone. The layout a consumer relies on is checked from the consumer's side: the record offsets
   of every field it reads, the slots' places, the sizes of what it lays down for the driver. */
#include <Uefi.h>
#include "PlatformConfigDxe.h"

#define CHECK(Expression) _Static_assert(Expression, #Expression)

CHECK(sizeof(PLATFORM_CONFIG_RECORD) == 1511);
CHECK(sizeof(PLATFORM_CONFIG_DATA) == 1441);
CHECK(sizeof(PLATFORM_DATA_TABLE) == 112);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_RECORD_SMI_SCRIPT]) == 5);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_CLEAR_INDEXED_BIT]) == 13);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_EMPTY_2]) == 21);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_RECORD_PCI_REGISTERS]) == 29);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS]) == 37);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_SET_INDEXED_BIT]) == 45);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_EMPTY_6]) == 53);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint[PLATFORM_SLOT_GET_PLATFORM_CONFIG]) == 61);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) == 69);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte136) == 136);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.PlatformDataTable) == 137);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte310) == 310);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordDword313) == 313);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte436) == 436);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte523) == 523);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte786) == 786);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte790) == 790);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte791) == 791);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte792) == 792);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData.RecordByte989) == 989);
CHECK(OFFSET_OF(PLATFORM_CONFIG_RECORD, SetupMissing) == 1510);
CHECK(sizeof(HEAP_BUFFER_NODE) == 32 && OFFSET_OF(HEAP_BUFFER_NODE, Data) == 32);
CHECK(sizeof(HEAP_BUFFER_LIST_PROTOCOL) == 24 && OFFSET_OF(HEAP_BUFFER_LIST_PROTOCOL, BufferList) == 8);
CHECK(OFFSET_OF(QEL_S3_SAVE_TABLE, BoundaryOffset) == 0x20 && OFFSET_OF(QEL_S3_SAVE_TABLE, EndOffset) == 0x28);
CHECK(sizeof(QEL_S3_LIB_PRIVATE_DATA) == 16 && OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Table) == 8);
CHECK(sizeof(QEL_S3_CLOSE_TABLE_MESSAGE) == 40 && OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, PrivateData) == 32);
CHECK(sizeof(SUBSYSTEM_ID_ENTRY) == 16);

const EFI_GUID gConsumerPlatformConfigProtocolGuid = PLATFORM_CONFIG_PROTOCOL_GUID;
const EFI_GUID gConsumerHeapBufferListProtocolGuid = HEAP_BUFFER_LIST_PROTOCOL_GUID;
const EFI_GUID gConsumerHeapBufferHobGuid = HEAP_BUFFER_HOB_GUID;
const EFI_GUID gConsumerSmmCommGuid = QEL_S3_LIB_SMM_COMM_GUID;
const EFI_GUID gConsumerSetupVariableGuid = PLATFORM_SETUP_VARIABLE_GUID;

/* What platform code does with a located record: call the slots, read its options. */
UINT8 ConsumerUseRecord(const PLATFORM_CONFIG_RECORD *Record, PLATFORM_CONFIG_DATA *Block) {
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_RECORD_SMI_SCRIPT, PLATFORM_RECORD_SMI_SCRIPT)();
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_RECORD_PCI_REGISTERS, PLATFORM_RECORD_PCI_REGISTERS_AND_SMI)();
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS, PLATFORM_PROGRAM_SUBSYSTEM_IDS)();
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_CLEAR_INDEXED_BIT, PLATFORM_CLEAR_INDEXED_BIT)();
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_SET_INDEXED_BIT, PLATFORM_SET_INDEXED_BIT)();
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_EMPTY_2, PLATFORM_EMPTY_ENTRY_POINT)();
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_GET_PLATFORM_CONFIG, PLATFORM_GET_PLATFORM_CONFIG)(Record, Block);
  const PLATFORM_DATA_TABLE *Table = (const PLATFORM_DATA_TABLE *)(UINTN)Record->ConfigData.PlatformDataTable;
  return Record->SetupMissing != 0 ? 0 : (UINT8)(Block->RecordByte136 + Table->Entry[0].Value);
}

/* What a module that builds the S3 save table lays down for the driver's check at ready-to-boot. */
VOID ConsumerFillSaveTable(QEL_S3_LIB_PRIVATE_DATA *Shared, QEL_S3_SAVE_TABLE *Table, UINT64 Boundary, UINT64 End) {
  Table->Signature = QEL_S3_SAVE_TABLE_SIGNATURE;
  Table->BoundaryOffset = Boundary;
  Table->EndOffset = End;
  *(UINT32 *)((UINT8 *)Table + Boundary) = QEL_S3_SAVE_TABLE_BOUNDARY_MARKER;
  Shared->Table = Table;
}

/* A walk of the heap buffer list to the buffer of one handle. */
const UINT8 *ConsumerFindHeapBuffer(const HEAP_BUFFER_LIST_PROTOCOL *List, UINT32 Handle) {
  const LIST_ENTRY *Link;
  for (Link = List->BufferList.ForwardLink; Link != &List->BufferList; Link = Link->ForwardLink) {
    const HEAP_BUFFER_NODE *Node = (const HEAP_BUFFER_NODE *)Link;
    if (Node->Header.Signature == HEAP_BUFFER_SIGNATURE && Node->Header.Handle == Handle) {
      return Node->Data;
    }
  }
  return NULL;
}
