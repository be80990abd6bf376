// Firmware/ holds our declarations of the UEFI and PI tables, protocols and GUIDs that the driver uses.
//
// UEFI and PI base definitions: status values, GUIDs, lists, memory types, task priorities.
#pragma once
#include "Base.h"

// Fixes the binary layout and numeric values that this driver shares with firmware, so sizes,
// offsets and constants must not drift. Status codes are machine-word integers whose top bit
// separates errors from success and warnings. The static_asserts stop the build if a structure's
// size, or a checked offset, changes.
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

#define EFI_ERROR_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(Code) ((EFI_STATUS)(EFI_ERROR_BIT | (Code)))
#define ENCODE_WARNING(Code) ((EFI_STATUS)(Code))
// The signed cast turns the top bit into the sign: EFI_NOT_FOUND, 0x800000000000000E, is negative
// and counts as an error, while EFI_WARN_STALE_DATA, 5, does not. Code that must treat warnings as
// failures has to compare with EFI_SUCCESS instead.
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Lists are circular around a head entry that carries no data. An empty head points to itself both
// ways, so a walk ends on reaching the head again, not on NULL.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

// The fixed UINT32 base keeps the enum at 4 bytes whatever values it lists.
typedef enum : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

typedef enum : UINT32 { EFI_NATIVE_INTERFACE = 0 } EFI_INTERFACE_TYPE;

typedef enum : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 } EFI_LOCATE_SEARCH_TYPE;

#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills the byte before Nanosecond, which needs offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(OFFSET_OF(EFI_TIME, Minute) == 5 && OFFSET_OF(EFI_TIME, Nanosecond) == 8);

// Gathers the XOR of all 16 byte pairs, so one differing bit leaves Diff nonzero. Byte access
// needs no alignment, and EFI_GUID has no padding that could upset the result.
inline bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *a = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *b = reinterpret_cast<const UINT8 *>(&B);
  UINT8 Diff = 0;
  for (UINTN i = 0; i < sizeof(EFI_GUID); i++) Diff |= (UINT8)(a[i] ^ b[i]);
  return Diff == 0;
}
