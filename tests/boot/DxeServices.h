// The DXE services table (found in the configuration table) and the boot-service slots a loader
// of firmware volumes uses, in their standard layouts.
#pragma once
#include "../../Firmware/SystemTable.h"

typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// The volume must already be in memory. The drivers found in it are started by a later Dispatch
// call, and the new handle comes back through the last parameter.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

// Each service is one 8-byte pointer after the 24-byte header, so a slot lies at 24 + 8 * index.
// Dispatch has index 13: 24 + 104 = 128. The untyped slots hold the places of the typed ones and
// cannot be dropped or reordered.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE AddMemorySpace;
  EFI_UNUSED_SERVICE AllocateMemorySpace;
  EFI_UNUSED_SERVICE FreeMemorySpace;
  EFI_UNUSED_SERVICE RemoveMemorySpace;
  EFI_UNUSED_SERVICE GetMemorySpaceDescriptor;
  EFI_UNUSED_SERVICE SetMemorySpaceAttributes;
  EFI_UNUSED_SERVICE GetMemorySpaceMap;
  EFI_UNUSED_SERVICE AddIoSpace;
  EFI_UNUSED_SERVICE AllocateIoSpace;
  EFI_UNUSED_SERVICE FreeIoSpace;
  EFI_UNUSED_SERVICE RemoveIoSpace;
  EFI_UNUSED_SERVICE GetIoSpaceDescriptor;
  EFI_UNUSED_SERVICE GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_UNUSED_SERVICE Schedule;
  EFI_UNUSED_SERVICE Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  EFI_UNUSED_SERVICE SetMemorySpaceCapabilities;
};
static_assert(sizeof(EFI_DXE_SERVICES) == 168);
static_assert(OFFSET_OF(EFI_DXE_SERVICES, AddMemorySpace) == 24);
static_assert(OFFSET_OF(EFI_DXE_SERVICES, GetIoSpaceMap) == 120);
static_assert(OFFSET_OF(EFI_DXE_SERVICES, Dispatch) == 128);
static_assert(OFFSET_OF(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 152);

// The low byte, 0x44, is 'D', so on little-endian x64 the text lies in memory in reading order.
#define EFI_DXE_SERVICES_SIGNATURE 0x565245535f455844ULL  // "DXE_SERV"

// Boot services the driver leaves untyped (EFI_UNUSED_SERVICE), typed for the loader.
typedef enum : UINT32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 } EFI_ALLOCATE_TYPE;
// Memory is read as well as written: with AllocateMaxAddress it carries the highest acceptable
// address in and the allocated base out.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *OldInterface, VOID *NewInterface);
// BufferSize counts bytes, not handles. It holds the buffer's room on entry and the size needed on
// return.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// Callers cast these slots to the types above, which switches off the compiler's signature check;
// the offsets at least pin each cast to the right slot.
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 136);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateHandle) == 176);

EXTERN_C_BEGIN
extern const EFI_GUID gEfiDxeServicesTableGuid;  // 05AD34BA-6F02-4214-952E-4DA0398E2BB9
EXTERN_C_END
