// Placeholder until the heap buffer list lands.
#include "HeapBufferList.h"

EXTERN_C_BEGIN
MODULE_GLOBAL VOID *mHobListCache;
MODULE_GLOBAL HEAP_BUFFER_LIST_PROTOCOL mHeapBufferListProtocol = {1, {NULL, NULL}};
MODULE_GLOBAL LIST_ENTRY *mHeapBufferListHead;

VOID *FindHobList(VOID) { return mHobListCache; }
VOID InitHeapBufferList(VOID) {}
VOID MigrateHeapBuffers(VOID) {}
EFI_STATUS CreateHeapBufferNode(const HEAP_BUFFER_HEADER *, HEAP_BUFFER_NODE **) { return EFI_UNSUPPORTED; }
UINT32 LocateHeapBuffer(HEAP_BUFFER_LOOKUP *Lookup) {
  Lookup->Size = 0;
  Lookup->Data = NULL;
  return HEAP_BUFFER_NOT_FOUND;
}
EXTERN_C_END
