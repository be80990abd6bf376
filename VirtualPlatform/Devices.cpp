/*
 * Connects the device names used in board files with the code that attaches each device. A caller
 * finds an entry through FindDevice or walks DeviceTable, then calls its Attach with the platform,
 * which installs a protocol or maps hardware into the processor model. The functions at the end
 * give access to the current board's models.
 */
#include "Devices.h"

#include "Firmware/Guids.h"

namespace vp {

const std::vector<DeviceEntry> &DeviceTable() {
  // Built on the first call and kept, so entries returned by FindDevice stay valid. The lambdas
  // capture nothing, as Attach is a plain function pointer; they reach their device through P.
  static const std::vector<DeviceEntry> Table = {
      {Device::S3SaveState, "s3_save_state", true, [](Platform &P) { P.Devices().S3SaveState.Install(); }},
      {Device::PciRootBridgeIo, "pci_root_bridge_io", true, [](Platform &P) { P.Devices().PciRootBridgeIo.Install(); }},
      {Device::StatusCode, "status_code", true, [](Platform &P) { P.Devices().StatusCode.Install(); }},
      {Device::SmmCommunication, "smm_communication", true, [](Platform &) { InstallSmmCommunication(); }},
      {Device::ReadyToLock, "ready_to_lock", true, [](Platform &) { InstallSmmReadyToLock(); }},
      {Device::StatusCodeWithNullInterface, "status_code_with_null_interface", true,
       [](Platform &P) { P.InstallProtocol(gEfiStatusCodeRuntimeProtocolGuid, nullptr); }},
      {Device::HeapBufferListWithNullInterface, "heap_buffer_list_with_null_interface", true,
       [](Platform &P) { P.InstallProtocol(gHeapBufferListProtocolGuid, nullptr); }},
      {Device::DebugAgent, "debug_agent", false, [](Platform &P) { P.Devices().Agent.AttachTo(P.Cpu); }},
      {Device::Com1, "com1", false, [](Platform &P) { P.Devices().Com1.AttachTo(P.Cpu); }},
      {Device::PciBus, "pci_bus", false, [](Platform &P) { P.Devices().PciBus.AttachTo(P.Cpu); }},
      {Device::ChipsetRegisters, "chipset_registers", false,
       [](Platform &P) { P.Devices().ChipsetRegisters.AttachTo(P.Cpu); }},
  };
  return Table;
}

// Compares the whole text, including case: "com1" is found, "COM1" gives null.
const DeviceEntry *FindDevice(std::string_view Name) {
  for (const DeviceEntry &E : DeviceTable())
    if (Name == E.Name) return &E;
  return nullptr;
}

// These accessors ask the board on each call. A reference kept across a board reset would not
// follow the newly made devices.
S3SaveStateModel &S3SaveState() { return Board().Devices().S3SaveState; }
PciRootBridgeIoModel &PciRootBridgeIo() { return Board().Devices().PciRootBridgeIo; }
StatusCodeModel &StatusCode() { return Board().Devices().StatusCode; }
SmmCommunicationModel &SmmCommunication() { return Board().Devices().SmmCommunication; }
PciBusModel &PciBus() { return Board().Devices().PciBus; }
ChipsetRegisterModel &ChipsetRegisters() { return Board().Devices().ChipsetRegisters; }
S3ResumeModel &S3Resume() { return Board().Devices().S3Resume; }

}  // namespace vp
