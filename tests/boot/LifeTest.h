// What the whole-life test's own firmware code shares: the log lines on the debug console
// (port 0x402, OVMF's debugcon, which this firmware leaves silent), the interface through which
// the test's two drivers talk to each other, and the firmware interfaces only the test uses.
#pragma once
#include "../../Entry/Processor.h"
#include "../../Firmware/Guids.h"
#include "../../Firmware/Protocols.h"
#include "../../Firmware/SystemTable.h"

EXTERN_C_BEGIN

// ---- Log lines: "LIFE <what> <values>\n", values in hexadecimal --------------------------------
constexpr UINT16 kLifeLogPort = 0x402;

inline VOID LifeText(const char *Text) {
  while (*Text != 0) {
    IoWrite8(kLifeLogPort, (UINT8)*Text++);
  }
}
inline VOID LifeHex(UINT64 Value) {
  char Digits[17];
  int At = 16;
  Digits[At] = 0;
  do {
    UINT64 Nibble = Value & 0xF;
    Digits[--At] = (char)(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10);
    Value >>= 4;
  } while (Value != 0);
  LifeText(&Digits[At]);
}
// "LIFE <What> <A> <B>\n" with as many values as given (0 to 3).
inline VOID LifeLine(const char *What, int Count = 0, UINT64 A = 0, UINT64 B = 0, UINT64 C = 0) {
  LifeText("LIFE ");
  LifeText(What);
  const UINT64 Values[3] = {A, B, C};
  for (int i = 0; i < Count; i++) {
    LifeText(" ");
    LifeHex(Values[i]);
  }
  LifeText("\n");
}
// "LIFE <What> <bytes as two hexadecimal digits each>\n"
inline VOID LifeBytes(const char *What, const VOID *Bytes, UINTN Length) {
  static const char kDigits[] = "0123456789abcdef";
  LifeText("LIFE ");
  LifeText(What);
  LifeText(" ");
  const UINT8 *At = (const UINT8 *)Bytes;
  for (UINTN i = 0; i < Length; i++) {
    IoWrite8(kLifeLogPort, (UINT8)kDigits[At[i] >> 4]);
    IoWrite8(kLifeLogPort, (UINT8)kDigits[At[i] & 0xF]);
  }
  LifeText("\n");
}

// ---- The test drivers' shared interface --------------------------------------------------------
// Installed by the driver dispatched before PlatformConfigDxe; the slot caller's dependency
// expression waits for it.
struct LIFE_TEST_SHARED {
  UINT64 DriverImageBase;  // where the firmware loaded PlatformConfigDxe
  UINT64 DriverImageSize;
  UINT64 SaveTable;        // the S3 save table the slot caller built (FreePool of it is logged)
  UINT64 MessageBuffer;    // PCD 716's 40-byte buffer
};
static_assert(sizeof(LIFE_TEST_SHARED) == 32);

// ---- Firmware interfaces only the test uses ---------------------------------------------------
typedef INTN EFI_EXCEPTION_TYPE;
struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  UINT8 FxSaveState[512];
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags, Ldtr, Tr;
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr7) == 560);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rdx) == 768);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rax) == 784);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);

typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT_X64 *Context);
struct EFI_CPU_ARCH_PROTOCOL {
  VOID *FlushDataCache;
  VOID *EnableInterrupt;
  VOID *DisableInterrupt;
  VOID *GetInterruptState;
  VOID *Init;
  EFI_STATUS(EFIAPI *RegisterInterruptHandler)(EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE Type,
                                               EFI_CPU_INTERRUPT_HANDLER Handler);
  VOID *GetTimerValue;
  VOID *SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 40);

struct EFI_LOADED_IMAGE_PROTOCOL_VIEW {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  UINT8 *FilePath;  // a device path: for a firmware file, a node of type 4, subtype 6 with the file GUID
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
};
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL_VIEW, FilePath) == 32);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL_VIEW, ImageBase) == 64);

typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_FN)(UINT32 SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                                 UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef enum : UINT32 { LifeAllocateAnyPages = 0, LifeAllocateMaxAddress = 1 } LIFE_ALLOCATE_TYPE;
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES_FN)(LIFE_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                  UINT64 *Memory);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);

extern const EFI_GUID gLifeTestSharedGuid;
extern const EFI_GUID gLifeCpuArchProtocolGuid;
extern const EFI_GUID gLifeLoadedImageProtocolGuid;
extern const EFI_GUID gLifeEndOfDxeEventGroupGuid;
extern const EFI_GUID gLifeAcpi20TableGuid;
extern const EFI_GUID gLifeDriverFileGuid;

EXTERN_C_END
