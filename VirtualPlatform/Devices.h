// The board's devices, all owned by the board (Platform::Devices()): made with it, made afresh
// by every board reset, and attached by it from one table. The table names each device as a
// board file does: the protocols that another component installs ("s3_save_state", ...; a
// board's "protocols" and its sequence's install_protocol) and the hardware that the board's
// processor reaches ("pci_bus", "com1", ...).
#pragma once
#include <string_view>

#include "ChipsetRegisters.h"
#include "DebugAgent.h"
#include "PciBus.h"
#include "PciRootBridgeIo.h"
#include "S3Resume.h"
#include "S3SaveState.h"
#include "Smm.h"
#include "StatusCode.h"
#include "Uart16550.h"

namespace vp {

struct DeviceSet {
  S3SaveStateModel S3SaveState;
  PciRootBridgeIoModel PciRootBridgeIo;
  StatusCodeModel StatusCode;
  SmmCommunicationModel SmmCommunication;
  PciBusModel PciBus;
  ChipsetRegisterModel ChipsetRegisters;
  S3ResumeModel S3Resume;
  Uart16550 Com1{0x3F8, false};
  DebugAgent Agent;
};

enum class Device {
  // Protocols, installed as another component would install them.
  S3SaveState,
  PciRootBridgeIo,
  StatusCode,
  SmmCommunication,
  ReadyToLock,
  StatusCodeWithNullInterface,  // a lookup succeeds and yields NULL
  HeapBufferListWithNullInterface,
  // Hardware, mapped into the board's processor model.
  DebugAgent,
  Com1,
  PciBus,
  ChipsetRegisters,
};

struct DeviceEntry {
  Device Id;
  const char *Name;  // as board files name it
  bool Protocol;     // a protocol (a board file's "protocols", install_protocol)
  void (*Attach)(Platform &P);
};

// Every device, in the order above.
const std::vector<DeviceEntry> &DeviceTable();
// The entry of a name, or null.
const DeviceEntry *FindDevice(std::string_view Name);

}  // namespace vp
