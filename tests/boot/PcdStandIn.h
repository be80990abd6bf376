// Stand-in for the driver's PCD tokens, used by the boot test's application and by the whole-life
// test's first driver. The driver's tokens belong to its platform's PCD database, which OVMF does
// not have (its PCD driver may assert or read out of its tables on an unknown token, or give the
// number a meaning of its own). PcdStandInInstall reinstalls the firmware's PCD protocol with a
// copy whose Get8/16/32/64, GetBool, Set8/16/32/64 and SetBool answer the driver's tokens from a
// table of their own, all 0 at first, and pass every other token on to the firmware. The
// dependency expressions still see the protocol installed, and the driver locates the stand-in.
#pragma once
#include "../../Firmware/Protocols.h"
#include "../../Firmware/SystemTable.h"

EXTERN_C_BEGIN

// Above every token the driver uses.
constexpr UINTN kPcdStandInTokenLimit = 1024;

// The stand-in's values of the driver's tokens, by token number: what the driver wrote, or what
// the test put there before the driver runs.
extern UINT64 mPcdStandInValues[kPcdStandInTokenLimit];

// Told of each write to one of the driver's tokens, after the value is kept. Width is the value's
// size in bytes, 0 for a BOOLEAN.
typedef VOID (*PCD_STAND_IN_WRITE_OBSERVER)(UINTN Width, UINTN Token, UINT64 Value);

enum PCD_STAND_IN_RESULT : UINT32 {
  PcdStandInInstalled = 0,
  PcdStandInNoProtocol,       // the firmware has no PCD protocol
  PcdStandInManyProtocols,    // the firmware has more than one PCD protocol
  PcdStandInCannotOpen,       // the firmware's PCD protocol cannot be opened
  PcdStandInReinstallFailed,  // ReinstallProtocolInterface failed (its status in *ReinstallStatus)
};

// Puts the stand-in in place of the firmware's PCD protocol. OnWrite may be NULL (writes are only
// kept). ReinstallStatus may be NULL.
PCD_STAND_IN_RESULT PcdStandInInstall(EFI_BOOT_SERVICES *BootServices, PCD_STAND_IN_WRITE_OBSERVER OnWrite,
                                      EFI_STATUS *ReinstallStatus);

EXTERN_C_END
