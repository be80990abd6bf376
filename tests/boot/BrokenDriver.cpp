// Drivers that end in every way but the driver's expected stop, for the boot test's check of
// itself. One image per ending, chosen by a define; without one the entry returns at once.
#include "../../Entry/Processor.h"
#include "../../Firmware/SystemTable.h"

EXTERN_C_BEGIN

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
#if defined(BROKEN_OTHER_STOP)
  // The stop sequence with another code.
  IoWrite16(0xE0, 0xDEAD);
  IoWrite32(0x80, 0x90870);
#elif defined(BROKEN_EXCEPTION)
  __builtin_trap();
#elif defined(BROKEN_HANG)
  // A hang that leaves the host idle: interrupts off and the processor halted, so the run
  // costs its time bound in waiting, not in emulated instructions.
  for (;;) __asm__ volatile("cli; hlt");
#endif
  return EFI_SUCCESS;
}

EXTERN_C_END
