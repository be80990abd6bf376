// The PCI Root Bridge I/O protocol of segment 0: Pci.Read served by the bus-0 device models
// of the PCI bus (PciBus.h), every call kept in order.
#pragma once
#include <cstdint>
#include <vector>

#include "Firmware/Protocols.h"

namespace vp {

struct PciReadCall {
  uint32_t Width = 0;    // EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH
  uint64_t Address = 0;  // Pci.Read address form
  uint64_t Count = 0;
  uint64_t Value = 0;  // the first unit returned (0 when the call failed)
  EFI_STATUS Status = EFI_SUCCESS;
};

class PciRootBridgeIoModel {
 public:
  static PciRootBridgeIoModel &Get();
  // Builds the interface in the arena and installs it as another component would. A test
  // makes a read fail with the fault "PciRootBridgeIo.Pci.Read" (Arg0: the address).
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Install();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Interface() const { return Interface_; }
  const std::vector<PciReadCall> &Reads() const { return Reads_; }

  void Record(PciReadCall Call) { Reads_.push_back(Call); }
  void Reset();

 private:
  PciRootBridgeIoModel();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Interface_ = nullptr;
  std::vector<PciReadCall> Reads_;
};

inline PciRootBridgeIoModel &PciRootBridgeIo() { return PciRootBridgeIoModel::Get(); }

}  // namespace vp
