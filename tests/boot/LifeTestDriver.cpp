// The whole-life test's two drivers, put into OVMF's own DXE volume beside PlatformConfigDxe.
//
// LIFE_ROLE_BEFORE: dispatched just before PlatformConfigDxe (dependency expression BEFORE its
// file GUID). It stands in for the driver's PCD tokens (OVMF's PCD database has none of them),
// logging every write; it answers the driver's read of MSR 0xC0010058, which QEMU reads as 0, with
// 0xB0000021 (the PCI Express window at 0xB0000000, enabled, as q35's host bridge has it): when the
// firmware loads the driver, a hardware instruction breakpoint (DR0, DR7) goes on the RDMSR that
// follows "mov ecx, 0xC0010058" in its code, and a #DB handler registered with the CPU
// architectural protocol sets EDX:EAX and steps over it. The driver itself is not changed. It also
// logs EndOfDxe, the SMM ready-to-lock point and, as the last ready-to-boot observer (its event is
// older than the driver's, and ready-to-boot notifications run newest first), the S3 library's
// shared data and the SMM message after the driver's close; FreePool of the save table is logged
// with the table's bytes as they were then.
//
// LIFE_ROLE_SLOTS: dispatched once the record, S3 Save State and PCI Root Bridge I/O are there,
// before EndOfDxe, as platform code would. It logs the record and its data table, gives the S3
// library a save table and calls the record's slots 0, 3, 4, 1 and 7 (with a destination block).
// Just before slot 3 it writes distinct values into the writable registers that slot 3 reads on
// the devices the harness puts at those functions, and logs the nine registers as slot 3 finds
// them. With LIFE_SLOT3_AT_END_OF_DXE slot 3 is called at EndOfDxe instead, after the firmware
// has enumerated PCI, and nothing is preset.
// As the first ready-to-boot observer (past ready-to-lock) it calls slot 0 once more, and installs a stand-in SMM Communication protocol that logs
// the message when the firmware has none (OVMF without SMM). Record, slots, save table and
// message come from the header shipped to platform teams, as platform code would have them.
#include "LifeTest.h"
#include "PcdStandIn.h"
#include "../../Include/PlatformConfigDxe.h"

EXTERN_C_BEGIN

namespace {
[[maybe_unused]] constexpr UINT32 kS3Msr = 0xC0010058;
[[maybe_unused]] constexpr UINT64 kS3MsrAnswer = 0xB0000021;
// The save table given to the S3 library.
constexpr UINTN kSaveTableSize = 0x100;
[[maybe_unused]] constexpr UINT64 kSaveTableBoundaryOffset = 0x80;
[[maybe_unused]] constexpr UINT64 kSaveTableEndOffset = 0xF0;
}  // namespace

MODULE_GLOBAL EFI_BOOT_SERVICES *mLifeBs;
MODULE_GLOBAL EFI_SYSTEM_TABLE *mLifeSt;
MODULE_GLOBAL LIFE_TEST_SHARED *mShared;

const EFI_GUID gLifeTestSharedGuid = {0x3C6A9E51, 0x7D24, 0x4B8F, {0xA1, 0x5E, 0x62, 0xC9, 0x0B, 0x7D, 0x34, 0xE8}};
const EFI_GUID gLifeCpuArchProtocolGuid = {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
const EFI_GUID gLifeLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID gLifeEndOfDxeEventGroupGuid = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
const EFI_GUID gLifeDriverFileGuid = {0x87BB13BB, 0xB7E8, 0x4561, {0x9D, 0xD7, 0x3F, 0x65, 0x8C, 0xBD, 0xAD, 0xAF}};

VOID *AllocateZeroed(UINTN Size) {
  VOID *Block = NULL;
  if (EFI_ERROR(mLifeBs->AllocatePool(EfiBootServicesData, Size, &Block))) {
    return NULL;
  }
  mLifeBs->SetMem(Block, Size, 0);
  return Block;
}

#if defined(LIFE_ROLE_BEFORE)

MODULE_GLOBAL UINT64 mBreakAt;
MODULE_GLOBAL UINT64 mDr7WriteAt;
MODULE_GLOBAL VOID *mImageRegistration;
MODULE_GLOBAL VOID *mLockRegistration;
MODULE_GLOBAL EFI_FREE_POOL mFirmwareFreePool;
#if defined(LIFE_GDB_WAIT)
// Set by gdb ("set {unsigned char} ADDRESS = 1") to let the boot go on past the driver's load.
MODULE_GLOBAL volatile UINT8 mLifeGdbGo;
#endif

namespace {
// L0 and L1: execution breakpoints 0 and 1, one byte each; bit 10 reads as one.
constexpr UINT64 kOurDr7Bits = 0x1 | 0x4 | 0x400;
}  // namespace

// A write to one of the driver's tokens: "LIFE pcd-set <width in bytes> <token> <value>".
VOID LogPcdWrite(UINTN Width, UINTN Token, UINT64 Value) { LifeLine("pcd-set", 3, Width, Token, Value); }

VOID WriteDr0(UINT64 Value) { __asm__ volatile("mov %0, %%dr0" : : "r"(Value)); }
VOID WriteDr1(UINT64 Value) { __asm__ volatile("mov %0, %%dr1" : : "r"(Value)); }
VOID WriteDr7Raw(UINT64 Value) { __asm__ volatile("mov %0, %%dr7" : : "r"(Value)); }
UINT64 RawRdmsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}

UINT64 *GeneralRegister(EFI_SYSTEM_CONTEXT_X64 *Context, UINTN Number) {
  UINT64 *const Registers[16] = {&Context->Rax, &Context->Rcx, &Context->Rdx, &Context->Rbx,
                                 &Context->Rsp, &Context->Rbp, &Context->Rsi, &Context->Rdi,
                                 &Context->R8,  &Context->R9,  &Context->R10, &Context->R11,
                                 &Context->R12, &Context->R13, &Context->R14, &Context->R15};
  return Registers[Number & 15];
}

// #DB. Breakpoint 0, on the driver's RDMSR: the instruction is not run; EDX:EAX get the answer
// (another MSR, should the instruction be shared, is read for real) and RIP steps over its two
// bytes. Breakpoint 1, on the driver's write of DR7 (the printing image arms its debug port with
// the whole register): the write is made here with breakpoints 0 and 1 kept enabled, and RIP steps
// over it. Breakpoint 2 is the driver's own debug port (0x99CC), whose agent is absent here: the
// trap comes after the port access; the transfer is logged (QEMU's software emulation takes no I/O
// breakpoint, so under QEMU it does not come).
VOID EFIAPI DebugTrapHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT_X64 *Context) {
  UINT64 Dr6 = Context->Dr6;
  Context->Dr6 = 0;
  if ((Dr6 & 1) != 0 && Context->Rip == mBreakAt) {
    UINT32 Index = (UINT32)Context->Rcx;
    UINT64 Value = Index == kS3Msr ? kS3MsrAnswer : RawRdmsr(Index);
    Context->Rax = (UINT32)Value;
    Context->Rdx = Value >> 32;
    Context->Rip += 2;
    LifeLine("msr-answered", 3, Index, Value, Context->Rip - 2 - mShared->DriverImageBase);
    return;
  }
  if ((Dr6 & 2) != 0 && Context->Rip == mDr7WriteAt) {
    const UINT8 *Code = (const UINT8 *)Context->Rip;
    UINTN Extra = Code[0] == 0x41 ? 8 : 0;
    UINTN Length = Extra != 0 ? 4 : 3;
    UINT64 Value = *GeneralRegister(Context, Extra + (Code[Length - 1] & 7));
    Context->Dr7 = Value | kOurDr7Bits;
    Context->Rip += Length;
    LifeLine("dr7-write-kept-breakpoints", 2, Value, Context->Dr7);
    return;
  }
  if ((Dr6 & 4) != 0) {
    // The transfer: EDX the tag (the port in its low half), EAX the text's address, EBX its length.
    UINT32 Address = (UINT32)Context->Rax;
    UINT32 Length = (UINT32)Context->Rbx;
    LifeLine("debug-agent-transfer", 3, (UINT32)Context->Rdx, Address, Length);
    if (Length <= 4096) {
      LifeBytes("debug-agent-text", (const VOID *)(UINTN)Address, Length);
    }
    return;
  }
  LifeLine("unexpected-debug-trap", 2, Context->Rip, Dr6);
}

BOOLEAN IsDriverFile(const UINT8 *Path) {
  // Walk the device path to its end node (type 0x7F), looking for the firmware-file node.
  for (int Nodes = 0; Path != NULL && Nodes < 16; Nodes++) {
    UINT16 Length = (UINT16)(Path[2] | (Path[3] << 8));
    if (Path[0] == 0x7F || Length < 4) {
      return FALSE;
    }
    if (Path[0] == 4 && Path[1] == 6 && Length >= 20 && GuidEquals(*(const EFI_GUID *)(Path + 4), gLifeDriverFileGuid)) {
      return TRUE;
    }
    Path += Length;
  }
  return FALSE;
}

// The offset of the first match of Pattern in the image's bytes, or Size.
UINT64 FindBytes(const UINT8 *Image, UINT64 Size, const UINT8 *Pattern, UINTN Length) {
  for (UINT64 At = 0; At + Length <= Size; At++) {
    UINTN i = 0;
    while (i < Length && Image[At + i] == Pattern[i]) {
      i++;
    }
    if (i == Length) {
      return At;
    }
  }
  return Size;
}

// The RDMSR that follows "mov ecx, 0xC0010058" in the image's bytes. In the unoptimised image
// (the debug preset) every MSR is read by the one routine that wraps RDMSR, whose index comes from
// its frame: "mov ecx, [rbp-4]; rdmsr", the handler answering only for the S3 library's MSR.
UINT64 FindS3MsrRead(const UINT8 *Image, UINT64 Size) {
  static const UINT8 kInline[] = {0xB9, 0x58, 0x00, 0x01, 0xC0, 0x0F, 0x32};
  static const UINT8 kUnoptimised[] = {0x8B, 0x4D, 0xFC, 0x0F, 0x32};
  UINT64 At = FindBytes(Image, Size, kInline, sizeof(kInline));
  if (At != Size) {
    return (UINT64)(Image + At + 5);
  }
  At = FindBytes(Image, Size, kUnoptimised, sizeof(kUnoptimised));
  return At != Size ? (UINT64)(Image + At + 3) : 0;
}

// A "mov dr7, reg" (0F 23 with ModRM F8 to FF, after an optional REX.B prefix) in the image's bytes.
UINT64 FindDr7Write(const UINT8 *Image, UINT64 Size) {
  for (UINT64 At = 1; At + 3 <= Size; At++) {
    if (Image[At] == 0x0F && Image[At + 1] == 0x23 && Image[At + 2] >= 0xF8) {
      return (UINT64)(Image + At - (Image[At - 1] == 0x41 ? 1 : 0));
    }
  }
  return 0;
}

VOID EFIAPI OnImageLoaded(EFI_EVENT Event, VOID *Context) {
  EFI_LOCATE_HANDLE_FN LocateHandle = (EFI_LOCATE_HANDLE_FN)mLifeBs->LocateHandle;
  for (;;) {
    EFI_HANDLE Handle = NULL;
    UINTN Size = sizeof(Handle);
    if (LocateHandle(1 /* ByRegisterNotify */, NULL, mImageRegistration, &Size, &Handle) != EFI_SUCCESS) {
      return;
    }
    EFI_LOADED_IMAGE_PROTOCOL_VIEW *Loaded = NULL;
    if (EFI_ERROR(mLifeBs->HandleProtocol(Handle, &gLifeLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
        Loaded == NULL || !IsDriverFile(Loaded->FilePath)) {
      continue;
    }
    mShared->DriverImageBase = (UINT64)Loaded->ImageBase;
    mShared->DriverImageSize = Loaded->ImageSize;
    LifeLine("driver-loaded", 2, (UINT64)Loaded->ImageBase, Loaded->ImageSize);
    mBreakAt = FindS3MsrRead((const UINT8 *)Loaded->ImageBase, Loaded->ImageSize);
    if (mBreakAt == 0) {
      LifeLine("no-s3-msr-read-found");
      return;
    }
    mDr7WriteAt = FindDr7Write((const UINT8 *)Loaded->ImageBase, Loaded->ImageSize);
    WriteDr0(mBreakAt);
    WriteDr1(mDr7WriteAt);
    WriteDr7Raw(kOurDr7Bits);
    LifeLine("breakpoint", 2, mBreakAt - (UINT64)Loaded->ImageBase,
             mDr7WriteAt != 0 ? mDr7WriteAt - (UINT64)Loaded->ImageBase : 0);
    mLifeBs->CloseEvent(Event);
#if defined(LIFE_GDB_WAIT)
    // The driver is loaded and relocated, its entry not yet called: gdb can load its symbols now.
    LifeLine("gdb-wait", 3, (UINT64)Loaded->ImageBase, Loaded->ImageSize, (UINT64)&mLifeGdbGo);
    while (mLifeGdbGo == 0) {
      __asm__ volatile("pause");
    }
    LifeLine("gdb-go");
#endif
    return;
  }
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  mLifeBs->CloseEvent(Event);
  LifeLine("end-of-dxe");
}

VOID EFIAPI OnReadyToLock(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = NULL;
  if (EFI_ERROR(mLifeBs->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  mLifeBs->CloseEvent(Event);
  LifeLine("ready-to-lock");
}

EFI_STATUS EFIAPI LoggingFreePool(VOID *Buffer) {
  if (mShared->SaveTable != 0 && (UINT64)Buffer == mShared->SaveTable) {
    LifeBytes("table-at-free", Buffer, kSaveTableSize);
  }
  return mFirmwareFreePool(Buffer);
}

VOID EFIAPI OnReadyToBootLast(EFI_EVENT Event, VOID *Context) {
  mLifeBs->CloseEvent(Event);
  if (mPcdStandInValues[QEL_S3_PRIVATE_DATA_PCD_TOKEN] != 0) {
    LifeBytes("private-after-close", (const VOID *)mPcdStandInValues[QEL_S3_PRIVATE_DATA_PCD_TOKEN], sizeof(QEL_S3_LIB_PRIVATE_DATA));
  }
  LifeBytes("message-buffer", (const VOID *)mShared->MessageBuffer, sizeof(QEL_S3_CLOSE_TABLE_MESSAGE));
  LifeLine("ready-to-boot-last");
}

VOID CreateObservers(VOID) {
  EFI_EVENT Event = NULL;
  mLifeBs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &gLifeEndOfDxeEventGroupGuid, &Event);
  mLifeBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToLock, NULL, &Event);
  mLifeBs->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, Event, &mLockRegistration);
  mLifeBs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBootLast, NULL, &gEfiEventReadyToBootGuid, &Event);
}

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mLifeSt = SystemTable;
  mLifeBs = SystemTable->BootServices;
  LifeLine("before-driver-started");
  mShared = (LIFE_TEST_SHARED *)AllocateZeroed(sizeof(LIFE_TEST_SHARED));
  VOID *Message = AllocateZeroed(sizeof(QEL_S3_CLOSE_TABLE_MESSAGE));
  if (mShared == NULL || Message == NULL) {
    LifeLine("failed", 1, 1);
    return EFI_SUCCESS;
  }
  mShared->MessageBuffer = (UINT64)Message;
  mPcdStandInValues[QEL_S3_COMM_BUFFER_PCD_TOKEN] = (UINT64)Message;
  if (PcdStandInInstall(mLifeBs, LogPcdWrite, NULL) != PcdStandInInstalled) {
    LifeLine("failed", 1, 2);
    return EFI_SUCCESS;
  }
  EFI_CPU_ARCH_PROTOCOL *Cpu = NULL;
  if (EFI_ERROR(mLifeBs->LocateProtocol(&gLifeCpuArchProtocolGuid, NULL, (VOID **)&Cpu)) || Cpu == NULL ||
      EFI_ERROR(Cpu->RegisterInterruptHandler(Cpu, 1, DebugTrapHandler))) {
    LifeLine("failed", 1, 3);
    return EFI_SUCCESS;
  }
  EFI_EVENT ImageEvent = NULL;
  mLifeBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnImageLoaded, NULL, &ImageEvent);
  mLifeBs->RegisterProtocolNotify(&gLifeLoadedImageProtocolGuid, ImageEvent, &mImageRegistration);
  CreateObservers();

  // FreePool of the save table is logged: the table is gone after the driver's close.
  mFirmwareFreePool = mLifeBs->FreePool;
  mLifeBs->FreePool = LoggingFreePool;
  mLifeBs->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  ((EFI_CALCULATE_CRC32)mLifeBs->CalculateCrc32)(mLifeBs, mLifeBs->Hdr.HeaderSize, &Crc);
  mLifeBs->Hdr.CRC32 = Crc;

  EFI_HANDLE Handle = NULL;
  mLifeBs->InstallProtocolInterface(&Handle, &gLifeTestSharedGuid, EFI_NATIVE_INTERFACE, mShared);
  LifeLine("before-driver-ready", 1, (UINT64)Message);
  return EFI_SUCCESS;
}

#elif defined(LIFE_ROLE_SLOTS)

MODULE_GLOBAL EFI_SMM_COMMUNICATION_PROTOCOL mStandInCommunication;
MODULE_GLOBAL PLATFORM_CONFIG_RECORD *mRecord;

EFI_STATUS EFIAPI StandInCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *Buffer, UINTN *Size) {
  LifeLine("communicate", 2, (UINT64)Buffer, Size != NULL ? *Size : 0);
  if (Buffer != NULL && Size != NULL) {
    LifeBytes("communicate-message", Buffer, *Size);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI OnReadyToBootFirst(EFI_EVENT Event, VOID *Context) {
  mLifeBs->CloseEvent(Event);
  LifeLine("ready-to-boot-first");
#if !defined(LIFE_NO_SLOT_CALLS)
  // Past the SMM ready-to-lock point the firmware refuses boot-script writes: slot 0 again records
  // nothing, so its chipset script and SMI stand in the replay once.
  LifeLine("call-slot-after-ready-to-lock", 1, 0);
  PLATFORM_CONFIG_SLOT(mRecord, PLATFORM_SLOT_RECORD_SMI_SCRIPT, PLATFORM_RECORD_SMI_SCRIPT)();
#endif
  PCD_PROTOCOL *Pcd = NULL;
  mLifeBs->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **)&Pcd);
  UINT64 Private = Pcd != NULL ? Pcd->Get64(QEL_S3_PRIVATE_DATA_PCD_TOKEN) : 0;
  if (Private != 0) {
    LifeBytes("private-at-ready-to-boot", (const VOID *)Private, sizeof(QEL_S3_LIB_PRIVATE_DATA));
  }
  VOID *Firmware = NULL;
  if (!EFI_ERROR(mLifeBs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL, &Firmware)) && Firmware != NULL) {
    LifeLine("smm-communication", 1, 1);
    return;
  }
  mStandInCommunication.Communicate = StandInCommunicate;
  EFI_HANDLE Handle = NULL;
  mLifeBs->InstallProtocolInterface(&Handle, &gEfiSmmCommunicationProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &mStandInCommunication);
  LifeLine("smm-communication", 1, 0);
}

const EFI_GUID gLifePlatformConfigProtocolGuid = PLATFORM_CONFIG_PROTOCOL_GUID;

// q35's PCI Express window, where the test reaches the devices itself.
constexpr UINT64 kQ35Ecam = 0xB0000000;
constexpr UINT64 EcamAt(UINT32 Device, UINT32 Function, UINT32 Register) {
  return kQ35Ecam + (Device << 15) + (Function << 12) + Register;
}
struct SLOT3_REGISTER {
  UINT8 Device, Function, Register;
  UINT32 Preset;  // 0: not written (read-only there)
};
// The nine registers slot 3 records, in its order, and the values written into them before it
// runs (RunLifeTest.py's SLOT3_REGISTERS holds the same): register 0x2C of a root port (the upper
// half of its prefetchable limit) takes any value; BAR0 of pci-testdev (memory, 4 KiB) and of
// virtio-rng (I/O, 32 bytes) keep their type bits; register 0x2C of those two, their subsystem
// IDs, is read-only.
constexpr SLOT3_REGISTER kSlot3Registers[] = {
    {17, 0, 0x2C, 0x1100112C}, {20, 0, 0x2C, 0x1400142C}, {18, 2, 0x10, 0x0000D0C1},
    {18, 2, 0x2C, 0},          {20, 3, 0x2C, 0x1403142C}, {20, 4, 0x2C, 0x1404142C},
    {16, 0, 0x10, 0xC0DE0000}, {16, 0, 0x2C, 0},          {20, 6, 0x2C, 0x1406142C}};

// "LIFE slot3-register <device> <function> <register> <value>" for each, as slot 3 finds them.
VOID LogSlot3Registers(VOID) {
  for (const SLOT3_REGISTER &R : kSlot3Registers) {
    const UINT64 Values[] = {R.Device, R.Function, R.Register, MmioRead32(EcamAt(R.Device, R.Function, R.Register))};
    LifeText("LIFE slot3-register");
    for (UINT64 Value : Values) {
      LifeText(" ");
      LifeHex(Value);
    }
    LifeText("\n");
  }
}

VOID CallSlot3(VOID) {
  LogSlot3Registers();
  LifeLine("call-slot", 1, PLATFORM_SLOT_RECORD_PCI_REGISTERS);
  PLATFORM_CONFIG_SLOT(mRecord, PLATFORM_SLOT_RECORD_PCI_REGISTERS, PLATFORM_RECORD_PCI_REGISTERS_AND_SMI)();
}

#if defined(LIFE_SLOT3_AT_END_OF_DXE)
VOID EFIAPI OnEndOfDxeSlot3(EFI_EVENT Event, VOID *Context) {
  mLifeBs->CloseEvent(Event);
  CallSlot3();
  LifeLine("slot3-at-end-of-dxe");
}
#endif

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mLifeSt = SystemTable;
  mLifeBs = SystemTable->BootServices;
  LifeLine("slot-caller-started");
  PLATFORM_CONFIG_RECORD *Record = NULL;
  PCD_PROTOCOL *Pcd = NULL;
  if (EFI_ERROR(mLifeBs->LocateProtocol(&gLifeTestSharedGuid, NULL, (VOID **)&mShared)) ||
      EFI_ERROR(mLifeBs->LocateProtocol(&gLifePlatformConfigProtocolGuid, NULL, (VOID **)&Record)) ||
      EFI_ERROR(mLifeBs->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **)&Pcd))) {
    LifeLine("failed", 1, 4);
    return EFI_SUCCESS;
  }
  LifeLine("image", 2, mShared->DriverImageBase, mShared->DriverImageSize);
  LifeLine("record-at", 1, (UINT64)Record);
  mRecord = Record;
  LifeBytes("record", Record, sizeof(PLATFORM_CONFIG_RECORD));
  LifeBytes("data-table", (const VOID *)(UINTN)Record->ConfigData.PlatformDataTable, sizeof(PLATFORM_DATA_TABLE));

  QEL_S3_LIB_PRIVATE_DATA *Private = (QEL_S3_LIB_PRIVATE_DATA *)Pcd->Get64(QEL_S3_PRIVATE_DATA_PCD_TOKEN);
  QEL_S3_SAVE_TABLE *Table = (QEL_S3_SAVE_TABLE *)AllocateZeroed(kSaveTableSize);
  if (Private == NULL || Table == NULL) {
    LifeLine("failed", 1, 5);
    return EFI_SUCCESS;
  }
  LifeBytes("private-at-start", Private, sizeof(*Private));
  Table->Signature = QEL_S3_SAVE_TABLE_SIGNATURE;
  Table->BoundaryOffset = kSaveTableBoundaryOffset;
  Table->EndOffset = kSaveTableEndOffset;
  *(UINT32 *)((UINT8 *)Table + kSaveTableBoundaryOffset) = QEL_S3_SAVE_TABLE_BOUNDARY_MARKER;
  Private->Table = Table;
  mShared->SaveTable = (UINT64)Table;
  LifeLine("save-table", 1, (UINT64)Table);

  EFI_EVENT Event = NULL;
  mLifeBs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBootFirst, NULL, &gEfiEventReadyToBootGuid, &Event);

#if defined(LIFE_NO_SLOT_CALLS)
  // The harness's check of itself: no slot is called, so nothing of the driver's is replayed.
  LifeLine("slots-called");
  return EFI_SUCCESS;
#endif
#if defined(LIFE_SLOT3_AT_END_OF_DXE)
  mLifeBs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeSlot3, NULL, &gLifeEndOfDxeEventGroupGuid, &Event);
#endif
  LifeLine("call-slot", 1, PLATFORM_SLOT_RECORD_SMI_SCRIPT);
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_RECORD_SMI_SCRIPT, PLATFORM_RECORD_SMI_SCRIPT)();
#if !defined(LIFE_SLOT3_AT_END_OF_DXE)
  for (const SLOT3_REGISTER &R : kSlot3Registers) {
    if (R.Preset != 0) {
      MmioWrite32(EcamAt(R.Device, R.Function, R.Register), R.Preset);
    }
  }
  CallSlot3();
#endif
  LifeLine("call-slot", 1, PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS);
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS, PLATFORM_PROGRAM_SUBSYSTEM_IDS)();
  LifeLine("call-slot", 1, PLATFORM_SLOT_CLEAR_INDEXED_BIT);
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_CLEAR_INDEXED_BIT, PLATFORM_CLEAR_INDEXED_BIT)();
  PLATFORM_CONFIG_DATA *Destination = (PLATFORM_CONFIG_DATA *)AllocateZeroed(sizeof(PLATFORM_CONFIG_DATA));
  if (Destination == NULL) {
    LifeLine("failed", 1, 6);
    return EFI_SUCCESS;
  }
  LifeLine("call-slot", 1, PLATFORM_SLOT_GET_PLATFORM_CONFIG);
  PLATFORM_CONFIG_SLOT(Record, PLATFORM_SLOT_GET_PLATFORM_CONFIG, PLATFORM_GET_PLATFORM_CONFIG)(Record, Destination);
  LifeBytes("slot7-destination", Destination, sizeof(*Destination));
  LifeLine("slots-called");
  return EFI_SUCCESS;
}

#else
#error "LIFE_ROLE_BEFORE or LIFE_ROLE_SLOTS"
#endif

EXTERN_C_END
