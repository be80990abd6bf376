// SMM as the driver meets it: the SMM Communication protocol, which keeps a copy of every
// message it is given, and the ready-to-lock point, which a test brings at a moment of its
// choice by installing the ready-to-lock protocol.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "Firmware/Protocols.h"

namespace vp {

// One call of Communicate, as plain data.
struct SmmMessage {
  uint64_t This = 0;
  uint64_t Buffer = 0;           // CommBuffer as passed
  uint64_t CommSizeAddress = 0;  // the CommSize pointer as passed
  uint64_t CommSize = 0;         // *CommSize on entry (0 when the pointer is NULL)
  std::vector<uint8_t> Bytes;    // the first CommSize bytes of the buffer, copied during the call
  EFI_STATUS Status = EFI_SUCCESS;
};

struct SmmCommunicationModel {
  EFI_SMM_COMMUNICATION_PROTOCOL *Interface = nullptr;  // set once installed
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Answer = EFI_SUCCESS;  // what Communicate returns (a fault rule overrides it)
  std::vector<SmmMessage> Messages;
  // Called during each Communicate, after the message is copied: what SMM would look at then.
  std::function<void(const SmmMessage &)> OnCommunicate;
};

// The board's model (Devices.h); absent (not installed) after every board reset.
SmmCommunicationModel &SmmCommunication();
// Installs the protocol as another component would (registrations are notified); returns the
// interface. A second call returns the installed interface.
EFI_SMM_COMMUNICATION_PROTOCOL *InstallSmmCommunication();

// Installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL (a NULL interface, as the firmware installs it);
// every registration for it is signalled. Returns the new handle.
EFI_HANDLE InstallSmmReadyToLock();
bool SmmReadyToLockInstalled();

// Communicate copies at most this many bytes of a message.
constexpr uint64_t kSmmMessageCopyLimit = 4096;

}  // namespace vp
