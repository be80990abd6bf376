/*
 * Puts a copy of the firmware's PCD protocol in place of the original, so that a fixed set of
 * tokens is served from an array in memory while other tokens still reach the firmware.
 * PcdStandInInstall saves the firmware's function table, then swaps in the accessors defined here.
 * Each accessor asks IsDriverToken which side a token belongs to. The value array is shared with
 * the caller, which can preset entries before installing, and a write observer is told of each
 * diverted write.
 */
#include "PcdStandIn.h"
#include "../../Firmware/Guids.h"
#include "DxeServices.h"

EXTERN_C_BEGIN

namespace {
// Both ends are inclusive: {715, 716} covers two tokens.
struct TOKEN_RANGE {
  UINTN First;
  UINTN Last;
};
// Every PCD token the driver reads or writes.
const TOKEN_RANGE kDriverTokens[] = {
    {27, 27},   {225, 225}, {227, 227}, {229, 229}, {715, 716}, {728, 728}, {741, 742}, {750, 750}, {752, 753},
    {755, 766}, {771, 778}, {781, 781}, {783, 793}, {797, 797}, {799, 800}, {802, 802}, {809, 809}, {811, 811},
};
}  // namespace

// Indexed directly by token number, so the limit must stay above the highest listed token, 811.
// Each token has one 64-bit cell whatever its width: after Set32 of 0x12345678, Get8 returns 0x78.
MODULE_GLOBAL UINT64 mPcdStandInValues[kPcdStandInTokenLimit];
MODULE_GLOBAL PCD_PROTOCOL mFirmwarePcd;
MODULE_GLOBAL PCD_PROTOCOL mStandInPcd;
MODULE_GLOBAL PCD_STAND_IN_WRITE_OBSERVER mStandInOnWrite;

BOOLEAN IsDriverToken(UINTN Token) {
  for (const TOKEN_RANGE &Range : kDriverTokens) {
    if (Token >= Range.First && Token <= Range.Last) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT8 EFIAPI StandInGet8(UINTN Token) {
  return IsDriverToken(Token) ? (UINT8)mPcdStandInValues[Token] : mFirmwarePcd.Get8(Token);
}
UINT16 EFIAPI StandInGet16(UINTN Token) {
  return IsDriverToken(Token) ? (UINT16)mPcdStandInValues[Token] : mFirmwarePcd.Get16(Token);
}
UINT32 EFIAPI StandInGet32(UINTN Token) {
  return IsDriverToken(Token) ? (UINT32)mPcdStandInValues[Token] : mFirmwarePcd.Get32(Token);
}
UINT64 EFIAPI StandInGet64(UINTN Token) {
  return IsDriverToken(Token) ? mPcdStandInValues[Token] : mFirmwarePcd.Get64(Token);
}
BOOLEAN EFIAPI StandInGetBool(UINTN Token) {
  return IsDriverToken(Token) ? (BOOLEAN)mPcdStandInValues[Token] : mFirmwarePcd.GetBool(Token);
}
// Does not check Token, so callers must have passed it through IsDriverToken. The value is stored
// first, so an observer that reads the array sees the new one.
EFI_STATUS StandInSet(UINTN Token, UINT64 Value, UINTN Width) {
  mPcdStandInValues[Token] = Value;
  if (mStandInOnWrite != NULL) {
    mStandInOnWrite(Width, Token, Value);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StandInSet8(UINTN Token, UINT8 Value) {
  return IsDriverToken(Token) ? StandInSet(Token, Value, 1) : mFirmwarePcd.Set8(Token, Value);
}
EFI_STATUS EFIAPI StandInSet16(UINTN Token, UINT16 Value) {
  return IsDriverToken(Token) ? StandInSet(Token, Value, 2) : mFirmwarePcd.Set16(Token, Value);
}
EFI_STATUS EFIAPI StandInSet32(UINTN Token, UINT32 Value) {
  return IsDriverToken(Token) ? StandInSet(Token, Value, 4) : mFirmwarePcd.Set32(Token, Value);
}
EFI_STATUS EFIAPI StandInSet64(UINTN Token, UINT64 Value) {
  return IsDriverToken(Token) ? StandInSet(Token, Value, 8) : mFirmwarePcd.Set64(Token, Value);
}
EFI_STATUS EFIAPI StandInSetBool(UINTN Token, BOOLEAN Value) {
  // Width 0 marks a boolean, which lets the observer tell it from a one-byte write.
  return IsDriverToken(Token) ? StandInSet(Token, Value, 0) : mFirmwarePcd.SetBool(Token, Value);
}

PCD_STAND_IN_RESULT PcdStandInInstall(EFI_BOOT_SERVICES *BootServices, PCD_STAND_IN_WRITE_OBSERVER OnWrite,
                                      EFI_STATUS *ReinstallStatus) {
  EFI_LOCATE_HANDLE LocateHandle = (EFI_LOCATE_HANDLE)BootServices->LocateHandle;
  EFI_REINSTALL_PROTOCOL_INTERFACE Reinstall =
      (EFI_REINSTALL_PROTOCOL_INTERFACE)BootServices->ReinstallProtocolInterface;
  EFI_HANDLE Handle = NULL;
  // Room for exactly one handle, so a second PCD protocol shows up as EFI_BUFFER_TOO_SMALL.
  UINTN Size = sizeof(Handle);
  EFI_STATUS Status = LocateHandle(ByProtocol, &gPcdProtocolGuid, NULL, &Size, &Handle);
  PCD_PROTOCOL *Pcd = NULL;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    return PcdStandInManyProtocols;
  }
  if (Status != EFI_SUCCESS) {
    return PcdStandInNoProtocol;
  }
  if (EFI_ERROR(BootServices->HandleProtocol(Handle, &gPcdProtocolGuid, (VOID **)&Pcd)) || Pcd == NULL) {
    return PcdStandInCannotOpen;
  }
  // All state is filled in before the reinstall, because that can notify consumers which use the
  // new interface at once.
  mStandInOnWrite = OnWrite;
  mFirmwarePcd = *Pcd;
  // Copying the whole table keeps the firmware's functions in members not overridden below.
  mStandInPcd = *Pcd;
  mStandInPcd.Get8 = StandInGet8;
  mStandInPcd.Get16 = StandInGet16;
  mStandInPcd.Get32 = StandInGet32;
  mStandInPcd.Get64 = StandInGet64;
  mStandInPcd.GetBool = StandInGetBool;
  mStandInPcd.Set8 = StandInSet8;
  mStandInPcd.Set16 = StandInSet16;
  mStandInPcd.Set32 = StandInSet32;
  mStandInPcd.Set64 = StandInSet64;
  mStandInPcd.SetBool = StandInSetBool;
  Status = Reinstall(Handle, &gPcdProtocolGuid, Pcd, &mStandInPcd);
  // Written only when the reinstall was attempted; the earlier returns leave the caller's variable
  // untouched.
  if (ReinstallStatus != NULL) {
    *ReinstallStatus = Status;
  }
  return EFI_ERROR(Status) ? PcdStandInReinstallFailed : PcdStandInInstalled;
}

EXTERN_C_END
