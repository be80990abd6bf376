// The heap buffer list: finds the HOB list, moves the heap buffers marked for migration out of
// their GUID HOBs into pool, keeps them on one list published as HEAP_BUFFER_LIST_PROTOCOL
// (or adopts the list another driver published first) and looks buffers up by handle.
#include "HeapBufferList.h"
#include "../Entry/Entry.h"
#include "../Entry/FatalStop.h"
#include "../Entry/Helpers.h"
#include "../Firmware/Guids.h"

EXTERN_C_BEGIN

MODULE_GLOBAL VOID *mHobListCache;
// Zero at load, so that the image carries no initialised data; set up with its revision when the
// driver builds its own list.
MODULE_GLOBAL HEAP_BUFFER_LIST_PROTOCOL mHeapBufferListProtocol;
MODULE_GLOBAL LIST_ENTRY *mHeapBufferListHead;
// The handle of this image's published list; NULL while it is unpublished or adopted.
MODULE_GLOBAL EFI_HANDLE mHeapBufferListHandle;

namespace {
constexpr UINT32 kStopNoRuntimePool = HEAP_BUFFER_STOP_NO_RUNTIME_POOL;
constexpr UINT32 kStopNoBootPool = HEAP_BUFFER_STOP_NO_BOOT_POOL;
constexpr UINT32 kStopNotPublished = HEAP_BUFFER_STOP_NOT_PUBLISHED;
constexpr UINT8 kMigrate = 1;
constexpr UINT64 kOwnListRevision = 1;  // the Revision of the driver's own instance
}  // namespace

VOID *FindHobList(VOID) {
  if (mHobListCache != NULL) {
    return mHobListCache;
  }
  EFI_CONFIGURATION_TABLE *Table = mSystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    if (GuidEquals(Table[Index].VendorGuid, gEfiHobListGuid)) {
      mHobListCache = Table[Index].VendorTable;
      return mHobListCache;
    }
  }
  return NULL;
}

EFI_STATUS CreateHeapBufferNode(const HEAP_BUFFER_HEADER *Header, HEAP_BUFFER_NODE **Node) {
  UINTN Size = (UINTN)Header->Size + sizeof(HEAP_BUFFER_NODE);
  HEAP_BUFFER_NODE *Block = NULL;
  if (Header->PoolSelector == HEAP_BUFFER_POOL_RUNTIME) {
    if (EFI_ERROR(mBootServices->AllocatePool(EfiRuntimeServicesData, Size, (VOID **)&Block))) {
      Block = NULL;
    }
    if (Block == NULL) {
      FatalStop(kStopNoRuntimePool);
      return EFI_UNSUPPORTED;
    }
  } else {
    Block = (HEAP_BUFFER_NODE *)AllocateBootPool(Size);
    if (Block == NULL) {
      FatalStop(kStopNoBootPool);
      return EFI_UNSUPPORTED;
    }
  }
  *Node = Block;
  CopyBytes(&Block->Header, Header, sizeof(HEAP_BUFFER_HEADER));

  // Append at the tail, so that the list keeps the HOB order.
  LIST_ENTRY *Head = mHeapBufferListHead;
  Block->Link.ForwardLink = Head;
  Block->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &Block->Link;
  Head->BackLink = &Block->Link;
  return EFI_SUCCESS;
}

VOID MigrateHeapBuffers(VOID) {
  UINT8 *Hob = (UINT8 *)FindHobList();
  if (Hob == NULL) {
    return;  // no HOB list: nothing to move
  }
  // Each HOB is read through copies: a length that is not a multiple of 8 leaves the HOBs after
  // it unaligned, and they are still read byte for byte, never through a misaligned structure.
  for (;;) {
    EFI_HOB_GENERIC_HEADER Generic;
    CopyBytes(&Generic, Hob, sizeof(Generic));
    if (Generic.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return;
    }
    // A HOB shorter than its own header cannot lead to the next one: the list ends here.
    if (Generic.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return;
    }
    // Nothing is read past a HOB: one too short for a heap buffer's headers, or whose header
    // claims more data than the HOB holds, is passed over and its buffer is not moved.
    if (Generic.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Generic.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(HEAP_BUFFER_HEADER)) {
      EFI_GUID Name;
      CopyBytes(&Name, Hob + OFFSET_OF(EFI_HOB_GUID_TYPE, Name), sizeof(Name));
      if (GuidEquals(Name, gHeapBufferHobGuid)) {
        HEAP_BUFFER_HEADER Header;
        CopyBytes(&Header, Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(Header));
        UINTN Holds = Generic.HobLength - sizeof(EFI_HOB_GUID_TYPE) - sizeof(HEAP_BUFFER_HEADER);
        if (Header.Signature == HEAP_BUFFER_SIGNATURE && Header.Migrate == kMigrate && Header.Size <= Holds) {
          HEAP_BUFFER_NODE *Node = NULL;
          if (!EFI_ERROR(CreateHeapBufferNode(&Header, &Node)) && Header.Size != 0) {
            CopyBytes(Node->Data, Hob + sizeof(EFI_HOB_GUID_TYPE) + sizeof(HEAP_BUFFER_HEADER), Header.Size);
          }
        }
      }
    }
    Hob += Generic.HobLength;
  }
}

VOID InitHeapBufferList(VOID) {
  HEAP_BUFFER_LIST_PROTOCOL *Published = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gHeapBufferListProtocolGuid, NULL, (VOID **)&Published);
  // A list published with a NULL interface has no head to use: it counts as not found.
  if (!EFI_ERROR(Status) && Published != NULL) {
    // Another driver has moved the buffers already: use its list.
    mHeapBufferListHead = &Published->BufferList;
    return;
  }

  mHeapBufferListProtocol.Revision = kOwnListRevision;
  mHeapBufferListProtocol.BufferList.ForwardLink = &mHeapBufferListProtocol.BufferList;
  mHeapBufferListProtocol.BufferList.BackLink = &mHeapBufferListProtocol.BufferList;
  mHeapBufferListHead = &mHeapBufferListProtocol.BufferList;

  MigrateHeapBuffers();

  // Published only once filled, so that whoever finds it sees the whole list.
  EFI_HANDLE Handle = NULL;
  Status = mBootServices->InstallProtocolInterface(&Handle, &gHeapBufferListProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &mHeapBufferListProtocol);
  if (!EFI_ERROR(Status)) {
    mHeapBufferListHandle = Handle;  // a warning installs it too
  }
  if (Status != EFI_SUCCESS) {
    FatalStop(kStopNotPublished);
  }
}

// The tear-down after a failed driver entry: the firmware unloads the image, and with it the
// published instance and its list head, so the instance must not stay installed for others to
// walk. A list adopted from another driver is that driver's and is left alone.
VOID UninstallHeapBufferList(VOID) {
  if (mHeapBufferListHandle == NULL) {
    return;
  }
  mBootServices->UninstallProtocolInterface(mHeapBufferListHandle, &gHeapBufferListProtocolGuid,
                                            &mHeapBufferListProtocol);
  mHeapBufferListHandle = NULL;
}

// Called only after start-up step 3, once the list in use is fixed.
UINT32 LocateHeapBuffer(HEAP_BUFFER_LOOKUP *Lookup) {
  UINT32 Handle = Lookup->Handle;
  LIST_ENTRY *Head = mHeapBufferListHead;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    HEAP_BUFFER_NODE *Node = (HEAP_BUFFER_NODE *)Link;
    if (Node->Header.Handle == Handle && Node->Header.Signature == HEAP_BUFFER_SIGNATURE) {
      Lookup->Data = Node->Data;
      Lookup->Size = Node->Header.Size;
      return HEAP_BUFFER_FOUND;
    }
  }
  Lookup->Data = NULL;
  Lookup->Size = 0;
  return HEAP_BUFFER_NOT_FOUND;
}

EXTERN_C_END
