// The PCD database: token to value, every Get and Set logged in order.
#include "Services.h"

namespace vp::services {
namespace {

// The operation's name in the PCD log: the service's name without its "Pcd." prefix.
std::string Op(Service Id) { return std::string(ServiceName(Id).substr(4)); }

// A read does not fail: an unset token gives 0 and is logged as a success. The lookup uses find,
// so reading does not create the token and PcdGetSize keeps answering 0 for it.
uint64_t PcdGet(Service Id, UINTN Token, uint64_t Mask) {
  Platform &P = Board();
  auto It = P.Pcds.find(Token);
  // The mask cuts a wider stored value to the width asked for, and the logs hold the cut value:
  // 0x1234 read through PcdGet8 is returned and logged as 0x34.
  uint64_t Value = (It == P.Pcds.end() ? 0 : It->second) & Mask;
  P.PcdLog.push_back({Op(Id), Token, Value});
  P.Log(Id, {Token, Value}, EFI_SUCCESS);
  return Value;
}

EFI_STATUS PcdSet(Service Id, UINTN Token, uint64_t Value) {
  Platform &P = Board();
  // Logged before the fault is looked up, so PcdLog also holds the Sets that were refused.
  P.PcdLog.push_back({Op(Id), Token, Value});
  if (const FaultRule *F = P.TakeFault(Id, Token, Value)) {
    // A fault with Perform stores the value and still returns the fault's status; without it the
    // old value stays.
    if (F->Perform) P.Pcds[Token] = Value;
    return P.Log(Id, {Token, Value}, F->Status);
  }
  // Replaces the whole value whatever the width: after PcdSet32 with 0x11223344, PcdSet8 with 0x55
  // leaves 0x55, not 0x11223355.
  P.Pcds[Token] = Value;
  return P.Log(Id, {Token, Value}, EFI_SUCCESS);
}

UINT8 EFIAPI PcdGet8(UINTN T) { return (UINT8)PcdGet(Service::PcdGet8, T, 0xFF); }
UINT16 EFIAPI PcdGet16(UINTN T) { return (UINT16)PcdGet(Service::PcdGet16, T, 0xFFFF); }
UINT32 EFIAPI PcdGet32(UINTN T) { return (UINT32)PcdGet(Service::PcdGet32, T, 0xFFFFFFFF); }
UINT64 EFIAPI PcdGet64(UINTN T) { return PcdGet(Service::PcdGet64, T, ~0ull); }
// The stored low byte is returned as it is, not reduced to 0 or 1.
BOOLEAN EFIAPI PcdGetBool(UINTN T) { return (BOOLEAN)PcdGet(Service::PcdGetBool, T, 0xFF); }
// No width is kept per token, so a token that is present reports 8 bytes even if it was set
// through PcdSet8.
UINTN EFIAPI PcdGetSize(UINTN T) { return Board().Pcds.count(T) ? 8 : 0; }
EFI_STATUS EFIAPI PcdSet8(UINTN T, UINT8 V) { return PcdSet(Service::PcdSet8, T, V); }
EFI_STATUS EFIAPI PcdSet16(UINTN T, UINT16 V) { return PcdSet(Service::PcdSet16, T, V); }
EFI_STATUS EFIAPI PcdSet32(UINTN T, UINT32 V) { return PcdSet(Service::PcdSet32, T, V); }
EFI_STATUS EFIAPI PcdSet64(UINTN T, UINT64 V) { return PcdSet(Service::PcdSet64, T, V); }
EFI_STATUS EFIAPI PcdSetBool(UINTN T, BOOLEAN V) { return PcdSet(Service::PcdSetBool, T, V); }

}  // namespace

void FillPcdProtocol(PCD_PROTOCOL &Protocol) {
  // Treats the protocol as an array of pointers and must run first, since it would overwrite the
  // services exported below.
  FillUnused(reinterpret_cast<void **>(&Protocol), sizeof(PCD_PROTOCOL) / sizeof(void *));
  VP_EXPORT(Protocol.Get8, PcdGet8, PcdGet8);
  VP_EXPORT(Protocol.Get16, PcdGet16, PcdGet16);
  VP_EXPORT(Protocol.Get32, PcdGet32, PcdGet32);
  VP_EXPORT(Protocol.Get64, PcdGet64, PcdGet64);
  VP_EXPORT(Protocol.GetBool, PcdGetBool, PcdGetBool);
  VP_EXPORT(Protocol.GetSize, PcdGetSize, PcdGetSize);
  VP_EXPORT(Protocol.Set8, PcdSet8, PcdSet8);
  VP_EXPORT(Protocol.Set16, PcdSet16, PcdSet16);
  VP_EXPORT(Protocol.Set32, PcdSet32, PcdSet32);
  VP_EXPORT(Protocol.Set64, PcdSet64, PcdSet64);
  VP_EXPORT(Protocol.SetBool, PcdSetBool, PcdSetBool);
}

}  // namespace vp::services
