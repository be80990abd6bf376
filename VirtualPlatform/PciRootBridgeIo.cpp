/*
 * Serves the root bridge protocol's Pci.Read from the PCI bus model. A call is checked, may be
 * replaced by a fault, and otherwise has its address decoded and its units copied one by one to
 * the caller's buffer. Refused and served calls alike end in the service log and in the model's
 * record.
 */
#include "PciRootBridgeIo.h"

#include <cstring>

#include "Firmware/Guids.h"
#include "PciBus.h"
#include "Platform.h"

namespace vp {
namespace {

// Zero stands for a width that is not supported, which PciRead refuses; width code 2 gives 4
// bytes.
unsigned WidthBytes(uint32_t Width) { return Width <= EfiPciWidthUint64 ? 1u << Width : 0; }

EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID *Buffer) {
  Platform &P = Board();
  PciReadCall Call{Width, Address, Count, 0, EFI_SUCCESS};
  unsigned Bytes = WidthBytes(Width);
  if (This != PciRootBridgeIo().Interface() || Bytes == 0 || Buffer == nullptr || Count == 0) {
    Call.Status = EFI_INVALID_PARAMETER;
  } else if (const FaultRule *F = P.TakeFault(Service::PciRead, Address, Width); F && !F->Perform) {
    Call.Status = F->Status;
  } else {
    PciConfigAddress At = DecodePciAddress(Address);
    // A function's registers: no read runs past its 4 KiB.
    if (Count > 0x1000 / Bytes || !P.CheckGuest(Buffer, Count * Bytes)) {
      // Dividing the limit by the unit size, before Count is multiplied, keeps the product from
      // overflowing. With 4-byte units at most 1024 pass.
      Call.Status = EFI_INVALID_PARAMETER;
    } else {
      for (UINTN i = 0; i < Count; i++) {
        uint64_t Value =
            PciBus().ConfigRead(At.Bus, At.Device, At.Function, uint16_t(At.Register + i * Bytes), int(Bytes));
        P.WriteGuest(static_cast<uint8_t *>(Buffer) + i * Bytes, &Value, Bytes);
        if (i == 0) Call.Value = Value;
      }
      // A fault with Perform reaches this point: the data has been delivered and the caller still
      // gets the fault's status.
      if (F) Call.Status = F->Status;
    }
  }
  P.Log(Service::PciRead, {Width, Address, Count, Call.Value}, Call.Status);
  PciRootBridgeIo().Record(Call);
  return Call.Status;
}

}  // namespace

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *PciRootBridgeIoModel::Install() {
  return InstallInterface(gEfiPciRootBridgeIoProtocolGuid, [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &I) {
    I.Pci.Read =
        Export<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM>(reinterpret_cast<void *>(PciRead), Service::PciRead);
    I.SegmentNumber = 0;
  });
}

}  // namespace vp
