// The whole-life test's boot application (the removable-media boot file of its drive).
//
// First boot: the Setup variable does not yet hold the bytes of \SETUP.BIN on the drive, so the
// application writes them through the firmware's variable services (non-volatile, boot and run
// time) and ends the machine. Second boot (PlatformConfigDxe has read that Setup): it puts a few
// bytes of 16-bit code into a reserved page below 1 MiB, makes that page the FACS waking vector and
// suspends the machine to S3 (PM1a control at 0x604: sleep type 1, sleep enable). On resume the
// firmware replays the boot script and jumps there; the code says "LIFE woke" on the debug console
// and halts, so that the harness can read the devices back before it ends the machine.
#include "ApplicationProtocols.h"
#include "LifeTest.h"

EXTERN_C_BEGIN

namespace {
constexpr UINT16 kExitPort = 0xF4;
// Endings written to the exit device (QEMU's exit status is (code << 1) | 1).
constexpr UINT32 kEndSetupWritten = 0x31;
constexpr UINT32 kEndNoSetupFile = 0x32;
constexpr UINT32 kEndSetupNotWritten = 0x33;
constexpr UINT32 kEndNoFacs = 0x34;
constexpr UINT32 kEndNoLowPage = 0x35;
constexpr UINT32 kEndNoSuspend = 0x36;
constexpr UINT16 kPm1aControl = 0x604;
constexpr UINT16 kSuspendToS3 = 0x2401;  // SLP_EN, SLP_TYP 1 (the DSDT's \_S3), SCI_EN kept
constexpr UINTN kSetupLimit = 4096;
constexpr UINT32 kSetupAttributes = 7;   // non-volatile, boot service and run time access
}  // namespace

const EFI_GUID gLifeAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

MODULE_GLOBAL EFI_BOOT_SERVICES *mAppBs;
MODULE_GLOBAL UINT8 mSetupFile[kSetupLimit];
MODULE_GLOBAL UINT8 mSetupNow[kSetupLimit];

[[noreturn]] VOID End(UINT32 Code, const char *Why) {
  LifeLine(Why, 1, Code);
  IoWrite32(kExitPort, Code);
  HaltForever();
}

UINTN ReadSetupFile(EFI_HANDLE ImageHandle) {
  EFI_FILE_PROTOCOL *Root = NULL;
  EFI_FILE_PROTOCOL *File = OpenBootDriveFile(mAppBs, ImageHandle, u"\\SETUP.BIN", &Root);
  if (File == NULL) {
    return 0;
  }
  UINTN Done = 0;
  for (;;) {
    UINTN Chunk = kSetupLimit - Done;
    if (Chunk == 0 || EFI_ERROR(File->Read(File, &Chunk, mSetupFile + Done)) || Chunk == 0) {
      break;
    }
    Done += Chunk;
  }
  File->Close(File);
  return Done;
}

// The FACS, through the ACPI 2.0 RSDP, the XSDT and the FADT.
UINT8 *FindFacs(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; i++) {
    if (!GuidEquals(SystemTable->ConfigurationTable[i].VendorGuid, gLifeAcpi20TableGuid)) {
      continue;
    }
    const UINT8 *Rsdp = (const UINT8 *)SystemTable->ConfigurationTable[i].VendorTable;
    const UINT8 *Xsdt = (const UINT8 *)*(const UINT64 *)(Rsdp + 24);
    UINT32 Length = *(const UINT32 *)(Xsdt + 4);
    for (UINT32 At = 36; At + 8 <= Length; At += 8) {
      const UINT8 *Table = (const UINT8 *)*(const UINT64 *)(Xsdt + At);
      if (Table[0] == 'F' && Table[1] == 'A' && Table[2] == 'C' && Table[3] == 'P') {
        UINT32 FadtLength = *(const UINT32 *)(Table + 4);
        UINT64 Facs = FadtLength >= 140 ? *(const UINT64 *)(Table + 132) : 0;
        if (Facs == 0) {
          Facs = *(const UINT32 *)(Table + 36);
        }
        return (UINT8 *)Facs;
      }
    }
  }
  return NULL;
}

EFI_STATUS EFIAPI ApplicationEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mAppBs = SystemTable->BootServices;
  LifeLine("boot-application-started");
  UINTN Size = ReadSetupFile(ImageHandle);
  if (Size == 0) {
    End(kEndNoSetupFile, "boot-application-no-setup-file");
  }
  UINTN NowSize = kSetupLimit;
  EFI_STATUS Status = SystemTable->RuntimeServices->GetVariable(u"Setup", &gSetupVariableGuid, NULL, &NowSize, mSetupNow);
  BOOLEAN Same = Status == EFI_SUCCESS && NowSize == Size;
  for (UINTN i = 0; Same && i < Size; i++) {
    Same = mSetupNow[i] == mSetupFile[i];
  }
  if (!Same) {
    EFI_SET_VARIABLE SetVariable = (EFI_SET_VARIABLE)SystemTable->RuntimeServices->SetVariable;
    Status = SetVariable(u"Setup", &gSetupVariableGuid, kSetupAttributes, Size, mSetupFile);
    if (EFI_ERROR(Status)) {
      End(kEndSetupNotWritten, "boot-application-setup-not-written");
    }
    End(kEndSetupWritten, "boot-application-setup-written");
  }
  LifeLine("setup-present", 1, Size);

  UINT8 *Facs = FindFacs(SystemTable);
  if (Facs == NULL || Facs[0] != 'F' || Facs[1] != 'A' || Facs[2] != 'C' || Facs[3] != 'S') {
    End(kEndNoFacs, "boot-application-no-facs");
  }
  UINT64 Page = 0xFFFFF;
  EFI_ALLOCATE_PAGES_FN AllocatePages = (EFI_ALLOCATE_PAGES_FN)mAppBs->AllocatePages;
  if (EFI_ERROR(AllocatePages(LifeAllocateMaxAddress, EfiReservedMemoryType, 1, &Page))) {
    End(kEndNoLowPage, "boot-application-no-page-below-1-mib");
  }
  // Real mode at Page:0: mov dx, kLifeLogPort; then for each character mov al, c; out dx, al;
  // then hlt; jmp to the hlt.
  UINT8 *Code = (UINT8 *)Page;
  UINTN At = 0;
#if !defined(LIFE_SILENT_WAKE)  // the harness's check of itself: the waking vector halts without a word
  Code[At++] = 0xBA;
  Code[At++] = (UINT8)kLifeLogPort;
  Code[At++] = (UINT8)(kLifeLogPort >> 8);
  for (const char *Text = "LIFE woke\n"; *Text != 0; Text++) {
    Code[At++] = 0xB0;
    Code[At++] = (UINT8)*Text;
    Code[At++] = 0xEE;
  }
#endif
  Code[At++] = 0xF4;
  Code[At++] = 0xEB;
  Code[At++] = 0xFD;
  *(UINT32 *)(Facs + 12) = (UINT32)Page;  // FirmwareWakingVector
  *(UINT64 *)(Facs + 24) = 0;             // X_FirmwareWakingVector: none, so the real-mode vector counts
  LifeLine("suspending", 2, (UINT64)Facs, Page);
  IoWrite16(kPm1aControl, kSuspendToS3);
  for (UINTN Spin = 0; Spin < 100000000; Spin++) {
    SpinPause();
  }
  End(kEndNoSuspend, "boot-application-did-not-suspend");
}

EXTERN_C_END
