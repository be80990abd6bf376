// The PCD database: token to value, every Get and Set logged in order.
#include "Services.h"

namespace vp::services {
namespace {

uint64_t PcdGet(const char *Op, UINTN Token, uint64_t Mask) {
  Platform &P = Board();
  auto It = P.Pcds.find(Token);
  uint64_t Value = (It == P.Pcds.end() ? 0 : It->second) & Mask;
  P.PcdLog.push_back({Op, Token, Value});
  P.Log((std::string("Pcd.") + Op).c_str(), {Token, Value}, EFI_SUCCESS);
  return Value;
}

EFI_STATUS PcdSet(const char *Op, UINTN Token, uint64_t Value) {
  Platform &P = Board();
  std::string Name = std::string("Pcd.") + Op;
  P.PcdLog.push_back({Op, Token, Value});
  if (const FaultRule *F = P.TakeFault(Name, Token, Value)) {
    if (F->Perform) P.Pcds[Token] = Value;
    return P.Log(Name.c_str(), {Token, Value}, F->Status);
  }
  P.Pcds[Token] = Value;
  return P.Log(Name.c_str(), {Token, Value}, EFI_SUCCESS);
}

UINT8 EFIAPI PcdGet8(UINTN T) { return (UINT8)PcdGet("Get8", T, 0xFF); }
UINT16 EFIAPI PcdGet16(UINTN T) { return (UINT16)PcdGet("Get16", T, 0xFFFF); }
UINT32 EFIAPI PcdGet32(UINTN T) { return (UINT32)PcdGet("Get32", T, 0xFFFFFFFF); }
UINT64 EFIAPI PcdGet64(UINTN T) { return PcdGet("Get64", T, ~0ull); }
BOOLEAN EFIAPI PcdGetBool(UINTN T) { return (BOOLEAN)PcdGet("GetBool", T, 0xFF); }
UINTN EFIAPI PcdGetSize(UINTN T) { return Board().Pcds.count(T) ? 8 : 0; }
EFI_STATUS EFIAPI PcdSet8(UINTN T, UINT8 V) { return PcdSet("Set8", T, V); }
EFI_STATUS EFIAPI PcdSet16(UINTN T, UINT16 V) { return PcdSet("Set16", T, V); }
EFI_STATUS EFIAPI PcdSet32(UINTN T, UINT32 V) { return PcdSet("Set32", T, V); }
EFI_STATUS EFIAPI PcdSet64(UINTN T, UINT64 V) { return PcdSet("Set64", T, V); }
EFI_STATUS EFIAPI PcdSetBool(UINTN T, BOOLEAN V) { return PcdSet("SetBool", T, V); }

}  // namespace

void FillPcdProtocol(PCD_PROTOCOL &Protocol) {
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
