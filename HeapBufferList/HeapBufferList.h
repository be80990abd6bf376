// HeapBufferList/ holds the heap buffer list.
//
// The heap buffer list: hand-off heap buffers moved into pool and shared with other drivers.
#pragma once
#include "../Firmware/Hob.h"
#include "../Firmware/Uefi.h"

#define HEAP_BUFFER_SIGNATURE 0x50414548u  // "HEAP"
#define HEAP_BUFFER_POOL_RUNTIME 8

struct HEAP_BUFFER_HEADER {
  UINT32 Signature;
  UINT32 Handle;
  UINT32 Size;
  UINT8 PoolSelector;
  UINT8 Migrate;
  UINT8 Reserved[2];
};
static_assert(sizeof(HEAP_BUFFER_HEADER) == 16);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, Handle) == 4);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, Size) == 8);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, PoolSelector) == 12);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, Migrate) == 13);

struct HEAP_BUFFER_NODE {
  LIST_ENTRY Link;
  HEAP_BUFFER_HEADER Header;
  UINT8 Data[];
};
static_assert(sizeof(HEAP_BUFFER_NODE) == 32);
static_assert(OFFSET_OF(HEAP_BUFFER_NODE, Header) == 16);
static_assert(OFFSET_OF(HEAP_BUFFER_NODE, Data) == 32);

struct HEAP_BUFFER_LIST_PROTOCOL {
  UINT64 Revision;
  LIST_ENTRY BufferList;
};
static_assert(sizeof(HEAP_BUFFER_LIST_PROTOCOL) == 24);
static_assert(OFFSET_OF(HEAP_BUFFER_LIST_PROTOCOL, BufferList) == 8);

struct HEAP_BUFFER_LOOKUP {
  UINT32 Handle;
  UINT32 Size;
  VOID *Data;
};
static_assert(sizeof(HEAP_BUFFER_LOOKUP) == 16);

#define HEAP_BUFFER_FOUND 0u
#define HEAP_BUFFER_NOT_FOUND 2u

EXTERN_C_BEGIN

extern VOID *mHobListCache;
extern HEAP_BUFFER_LIST_PROTOCOL mHeapBufferListProtocol;
extern LIST_ENTRY *mHeapBufferListHead;
extern EFI_HANDLE mHeapBufferListHandle;

VOID *FindHobList(VOID);
VOID InitHeapBufferList(VOID);
VOID MigrateHeapBuffers(VOID);
EFI_STATUS CreateHeapBufferNode(const HEAP_BUFFER_HEADER *Header, HEAP_BUFFER_NODE **Node);
UINT32 LocateHeapBuffer(HEAP_BUFFER_LOOKUP *Lookup);
VOID UninstallHeapBufferList(VOID);

EXTERN_C_END
