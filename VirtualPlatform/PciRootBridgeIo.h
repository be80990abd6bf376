// The PCI Root Bridge I/O protocol of segment 0: Pci.Read served by the bus-0 device models
// of the PCI bus (PciBus.h), every call kept in order.
#pragma once
#include <cstdint>
#include <vector>

#include "Firmware/Protocols.h"
#include "ProtocolModel.h"

namespace vp {

struct PciReadCall {
  uint32_t Width = 0;    // EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH
  uint64_t Address = 0;  // Pci.Read address form
  uint64_t Count = 0;
  uint64_t Value = 0;  // the first unit returned (0 when the call failed)
  EFI_STATUS Status = EFI_SUCCESS;
};

class PciRootBridgeIoModel : public ProtocolModel<PciRootBridgeIoModel, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, PciReadCall> {
 public:
  // Builds the interface in the arena and installs it as another component would. A test
  // makes a read fail with the fault "PciRootBridgeIo.Pci.Read" (Arg0: the address).
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Install();
  const std::vector<PciReadCall> &Reads() const { return Calls(); }
};

// The board's instance (Devices.h).
PciRootBridgeIoModel &PciRootBridgeIo();

}  // namespace vp
