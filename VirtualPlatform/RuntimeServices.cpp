// The runtime services the driver calls: the variable store.
#include <cstring>

#include "Services.h"

namespace vp {
namespace services {
namespace {

constexpr size_t kVariableNameLimit = 1024;  // characters

// Exits go through P.Log, so the arguments are gathered before the first check. Size is logged as
// 0 when DataSize is null.
EFI_STATUS EFIAPI SvcGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data) {
  Platform &P = Board();
  UINTN Size = 0;
  bool SizeRead = DataSize != nullptr && P.LoadGuest(DataSize, Size);
  std::vector<uint64_t> Args{U(VariableName), GuidArg(VendorGuid), U(Attributes), U(DataSize), Size, U(Data)};
  if (DataSize != nullptr && !SizeRead) return P.Log(Service::GetVariable, Args, EFI_INVALID_PARAMETER);
  // A rule that does not perform answers at once with its own status. One that performs lets the
  // lookup run and replaces just the success status, so a failed lookup keeps its own error.
  const FaultRule *F = P.TakeFault(Service::GetVariable);
  if (F && !F->Perform) return P.Log(Service::GetVariable, Args, F->Status);
  EFI_GUID Guid{};
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr || !P.LoadGuest(VendorGuid, Guid))
    return P.Log(Service::GetVariable, Args, EFI_INVALID_PARAMETER);
  // The name up to its terminator, read a character at a time; no variable has a longer one.
  std::u16string Name;
  if (!P.LoadGuestName(VariableName, Name, kVariableNameLimit)) return P.Log(Service::GetVariable, Args, EFI_INVALID_PARAMETER);
  if (Name.size() > kVariableNameLimit) return P.Log(Service::GetVariable, Args, EFI_NOT_FOUND);
  for (const Variable &V : P.Variables) {
    if (V.Name != Name || !GuidEquals(V.Guid, Guid)) continue;
    // For a 16-byte variable and a Size of 8, 16 goes back through DataSize, while Data and
    // Attributes stay unwritten. This test precedes the null check on Data, so a caller may pass
    // null with size 0 to learn the size.
    if (Size < V.Data.size()) {
      P.StoreGuest(DataSize, (UINTN)V.Data.size());
      return P.Log(Service::GetVariable, Args, EFI_BUFFER_TOO_SMALL);
    }
    if (Data == nullptr && !V.Data.empty()) return P.Log(Service::GetVariable, Args, EFI_INVALID_PARAMETER);
    // The data goes out first: if that write fails, the caller's size and attributes are still as
    // they were.
    if (!P.WriteGuest(Data, V.Data.data(), V.Data.size())) return P.Log(Service::GetVariable, Args, EFI_INVALID_PARAMETER);
    P.StoreGuest(DataSize, (UINTN)V.Data.size());
    if (Attributes) P.StoreGuest(Attributes, V.Attributes);
    return P.Log(Service::GetVariable, Args, F ? F->Status : EFI_SUCCESS);
  }
  return P.Log(Service::GetVariable, Args, EFI_NOT_FOUND);
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table) {
  // This fills the pointer slots after the header, GetVariable's among them, so it has to run
  // before the export below.
  FillUnused(reinterpret_cast<void **>(&Table.GetTime),
             (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *));
  Table.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  VP_EXPORT(Table.GetVariable, SvcGetVariable, GetVariable);
}

}  // namespace services

// Erasing the old entry first keeps one variable per name and GUID, which lets SvcGetVariable stop
// at its first match. Empty Data stores an empty variable and does not delete it.
void Platform::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                           uint32_t Attributes) {
  std::erase_if(Variables, [&](const Variable &V) { return V.Name == Name && GuidEquals(V.Guid, Guid); });
  Variables.push_back({Name, Guid, Attributes, std::move(Data)});
}

}  // namespace vp
