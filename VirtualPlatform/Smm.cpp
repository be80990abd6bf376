#include "Smm.h"

#include <algorithm>
#include <cstring>

#include "Arena.h"
#include "Firmware/Guids.h"
#include "Platform.h"

namespace vp {
namespace {

EFI_STATUS EFIAPI SmmCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  Platform &P = Board();
  SmmCommunicationModel &M = SmmCommunication();
  SmmMessage Message;
  Message.This = U(This);
  Message.Buffer = U(CommBuffer);
  Message.CommSizeAddress = U(CommSize);
  UINTN Size = 0;
  // A NULL CommSize counts as readable with size 0 and still gets the model's answer.
  bool Readable = CommSize == nullptr || P.LoadGuest(CommSize, Size);
  Message.CommSize = Size;
  // Only the copy is capped: a CommSize of 5000 keeps 4096 bytes, yet is stored and logged as
  // 5000.
  uint64_t Copy = std::min<uint64_t>(Message.CommSize, kSmmMessageCopyLimit);
  if (Readable && CommBuffer && Copy) {
    if (!P.Keep(0, Copy)) return EFI_OUT_OF_RESOURCES;  // the run ends: nothing more is kept
    Message.Bytes.resize(Copy);
    if (!P.ReadGuest(CommBuffer, Message.Bytes.data(), Copy)) {
      Message.Bytes.clear();
      Readable = false;
    }
  }
  EFI_STATUS Status = Readable ? M.Answer : EFI_INVALID_PARAMETER;
  const FaultRule *F = P.TakeFault(Service::SmmCommunicate, U(CommBuffer), Message.CommSize);
  // A fault without "perform": the message never reaches SMM.
  if (F && !F->Perform)
    return P.Log(Service::SmmCommunicate, {U(This), U(CommBuffer), U(CommSize), Message.CommSize}, F->Status);
  if (F) Status = F->Status;
  Message.Status = Status;
  M.Messages.push_back(std::move(Message));
  // Message was moved from above, so the hook and the log read the stored element.
  if (M.OnCommunicate) M.OnCommunicate(M.Messages.back());
  return P.Log(Service::SmmCommunicate, {U(This), U(CommBuffer), U(CommSize), M.Messages.back().CommSize},
               Status);
}

}  // namespace

EFI_SMM_COMMUNICATION_PROTOCOL *InstallSmmCommunication() {
  SmmCommunicationModel &M = SmmCommunication();
  if (M.Interface) return M.Interface;
  Platform &P = Board();
  M.Interface = P.ArenaNew<EFI_SMM_COMMUNICATION_PROTOCOL>();
  M.Interface->Communicate =
      reinterpret_cast<EFI_SMM_COMMUNICATE2>(P.Export(reinterpret_cast<void *>(SmmCommunicate), "SmmCommunicate", Service::SmmCommunicate));
  M.Handle = P.InstallProtocol(gEfiSmmCommunicationProtocolGuid, M.Interface);
  return M.Interface;
}

EFI_HANDLE InstallSmmReadyToLock() { return Board().InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr); }

bool SmmReadyToLockInstalled() {
  for (const InstalledProtocol &E : Board().Protocols)
    if (GuidEquals(E.Guid, gEfiDxeSmmReadyToLockProtocolGuid)) return true;
  return false;
}

}  // namespace vp
