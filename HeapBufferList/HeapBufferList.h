// HeapBufferList/ holds the heap buffer list.
//
// The heap buffer list: hand-off heap buffers moved into pool and shared with other drivers.
#pragma once
#include "../Firmware/Hob.h"
#include "HeapBufferListInterface.h"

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
