// The protocol interfaces the driver calls, in their standard layouts.
#pragma once
#include "Uefi.h"

// ---- PCD protocol ---------------------------------------------------------------------------
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

// A table of 31 pointers of 8 bytes, 248 in all. Calls go through fixed offsets, so entries typed
// VOID * must keep their places even though they cannot be called without a cast.
struct PCD_PROTOCOL {
  VOID *SetSku;
  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;
  // The Ex forms take a token space GUID besides the token number, so the function types above do
  // not fit them.
  VOID *Get8Ex;
  VOID *Get16Ex;
  VOID *Get32Ex;
  VOID *Get64Ex;
  VOID *GetPtrEx;
  VOID *GetBoolEx;
  VOID *GetSizeEx;
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  VOID *SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;
  VOID *Set8Ex;
  VOID *Set16Ex;
  VOID *Set32Ex;
  VOID *Set64Ex;
  VOID *SetPtrEx;
  VOID *SetBoolEx;
  VOID *CallbackOnSet;
  VOID *CancelCallback;
  VOID *GetNextToken;
  VOID *GetNextTokenSpace;
};
static_assert(sizeof(PCD_PROTOCOL) == 248);
static_assert(OFFSET_OF(PCD_PROTOCOL, Get32) == 24);
static_assert(OFFSET_OF(PCD_PROTOCOL, Get64) == 32);
// Fifteen pointers come before Set8, hence 15 * 8 = 120.
static_assert(OFFSET_OF(PCD_PROTOCOL, Set8) == 120);
static_assert(OFFSET_OF(PCD_PROTOCOL, Set64) == 144);
static_assert(OFFSET_OF(PCD_PROTOCOL, SetBool) == 160);

// ---- S3 Save State protocol -----------------------------------------------------------------
typedef enum : UINT32 {
  // Each value is the base-2 logarithm of the access size: 2 stands for 1 << 2 = 4 bytes.
  // WIDTH_CODE values are one higher for the same size, so the two codings must not be mixed.
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16 = 1,
  EfiBootScriptWidthUint32 = 2,
  EfiBootScriptWidthUint64 = 3,
} EFI_BOOT_SCRIPT_WIDTH;

#define EFI_BOOT_SCRIPT_IO_WRITE_OPCODE 0x00
#define EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE 0x01
#define EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x02
#define EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE 0x03
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE 0x04
#define EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE 0x05

// Declared ahead because the type of Write takes a pointer to the very structure that holds it.
struct EFI_S3_SAVE_STATE_PROTOCOL;
// Write takes the opcode's operands as further arguments (I/O and memory writes: Width,
// Address, Count, Buffer; read-write: Width, Address, Data, DataMask).
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_WRITE)(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...);

struct EFI_S3_SAVE_STATE_PROTOCOL {
  // Variadic arguments are not converted to the expected type, so 64-bit operands such as the
  // address and the count need a 64-bit type or a cast at the call; a plain literal 1 is passed as
  // a 32-bit int.
  EFI_S3_SAVE_STATE_WRITE Write;
  VOID *Insert;
  VOID *Label;
  VOID *Compare;
};
static_assert(sizeof(EFI_S3_SAVE_STATE_PROTOCOL) == 32);
static_assert(OFFSET_OF(EFI_S3_SAVE_STATE_PROTOCOL, Write) == 0);

// ---- PCI Root Bridge I/O protocol ------------------------------------------------------------
typedef enum : UINT32 {
  // Coded like the boot script widths, but as a separate type: C++ needs a cast to go from one to
  // the other.
  EfiPciWidthUint8 = 0,
  EfiPciWidthUint16 = 1,
  EfiPciWidthUint32 = 2,
  EfiPciWidthUint64 = 3,
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;
// Count is in units of Width, not bytes: a Count of 2 with EfiPciWidthUint32 moves 8 bytes, and
// Buffer must have room for them.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                   EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                   UINT64 Address, UINTN Count, VOID *Buffer);

// Each pair takes 16 bytes, which puts Mem, Io and Pci at offsets 24, 40 and 56 in the protocol
// below.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  VOID *PollMem;
  VOID *PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetAttributes;
  VOID *SetAttributes;
  VOID *Configuration;
  // The nine pointers after Pci end at offset 144. This field takes 4 bytes and alignment adds 4
  // more, giving the size of 152.
  UINT32 SegmentNumber;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);
static_assert(OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56);

// A PCI address as its parts: register, function, device, bus, then the extended register.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS {
  // Read as one little-endian UINT64, the fields give the same number as EFI_PCI_ADDRESS: bus 0,
  // device 0x14, function 3, register 0x44 is 0x140344.
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  // A non-zero value replaces Register as the offset, which is how offsets above 0xFF are reached.
  // EFI_PCI_ADDRESS does not fill this field, and a register of 0x100 passed to it would spill
  // into the function bits.
  UINT32 ExtendedRegister;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS) == 8);
static_assert(OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS, Device) == 2);
static_assert(OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS, ExtendedRegister) == 4);

// PCI address in the Pci.Read form: register, function, device, bus, extended register.
#define EFI_PCI_ADDRESS(Bus, Device, Function, Register) \
  (((UINT64)(Bus) << 24) | ((UINT64)(Device) << 16) | ((UINT64)(Function) << 8) | (UINT64)(Register))

// ---- Status code protocol --------------------------------------------------------------------
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
struct EFI_STATUS_CODE_DATA {
  // HeaderSize covers this 20-byte structure; Size counts only the data that follows it.
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

#define EFI_PROGRESS_CODE 0x00000001u

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);

// ---- SMM Communication protocol --------------------------------------------------------------
struct EFI_SMM_COMMUNICATION_PROTOCOL;
// CommSize works both ways: the caller sets it to the size of the buffer, and on return it holds
// the size of the response.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);

struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // Marks where the message begins; its real length is in MessageLength. A buffer needs 24 +
  // MessageLength bytes, so measure from the offset of Data: sizeof is 32 because of padding.
  UINT8 Data[1];
};
static_assert(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
