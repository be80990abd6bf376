// The EFI system table and the boot and runtime service tables, in their standard layouts.
#pragma once
#include "Uefi.h"

// Lays out the tables through which the driver reaches the firmware. The image entry receives the
// system table, and RunStartupSteps stores its boot and runtime service pointers in globals for
// the rest of the driver. Services are called through fixed offsets, so field order and size are a
// binary contract: one shifted entry would send calls to a different service. The static
// assertions stop the build when a checked offset or size moves. The function types carry EFIAPI,
// which keeps calls on the Microsoft x64 convention in host builds too.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

// Returns the level in force before the call. The caller keeps it and hands it to RestoreTPL;
// NewTpl must not be below the current level.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// The memory arrives uninitialised, which is why AllocateClearedPool zeroes it, and it stays
// allocated until it is passed to FreePool.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// NotifyContext is handed to NotifyFunction as a bare pointer, so what it points to must live as
// long as the event.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// A null *Handle on entry asks the firmware to create a handle and store it there. The firmware
// records the Interface pointer, not a copy, so the structure must outlive the installation.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// The event reports installations made after registration. An interface that is already present
// needs a separate lookup.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// With a null Registration, as GetPcdProtocol passes, the first interface found for the GUID is
// returned.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, const VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset; swapped arguments can still compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);
// DataSize holds the buffer size on entry and the variable's size on return. If the buffer is too
// small, the call fails with the needed size in DataSize.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);

// Services the driver never calls are declared as untyped slots; only their place matters.
typedef VOID *EFI_UNUSED_SERVICE;

// The 24-byte header and 44 pointers make 24 + 44 * 8 = 376 bytes.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_UNUSED_SERVICE AllocatePages;
  EFI_UNUSED_SERVICE FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Still takes a slot: without it RegisterProtocolNotify would move from offset 168 to 160.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_UNUSED_SERVICE Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RestoreTPL) == 32);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SignalEvent) == 104);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
// Thirty-seven slots follow the header before this one: 24 + 37 * 8 = 320.
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SetMem) == 360);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// Unlike boot services, these stay callable after ExitBootServices. The header and 14 pointers
// make 24 + 14 * 8 = 136 bytes.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_UNUSED_SERVICE ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_UNUSED_SERVICE GetNextVariableName;
  EFI_UNUSED_SERVICE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_UNUSED_SERVICE ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 72);

// One entry of the array at ConfigurationTable. The array has no end marker, so a search must stop
// after NumberOfTableEntries; the hand-off block list is published this way under gEfiHobListGuid.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(OFFSET_OF(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, because the handle after it is aligned to 8; ConsoleInHandle is
  // therefore at offset 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// The text reads from the lowest byte up, as it lies in little-endian memory: 0x49 is the first
// letter, I, and 0x54 the last, T.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL      // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL     // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL  // "RUNTSERV"

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
