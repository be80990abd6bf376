// The board's devices share one life: attached from the one table by the names board files use,
// and made afresh, detached and emptied by every board reset.
#include <gtest/gtest.h>

#include <string>

#include "Firmware/Guids.h"
#include "VirtualPlatform/Devices.h"
#include "VirtualPlatform/Platform.h"

namespace {

// The count of protocol entries in the table must equal the number of cases here, so a protocol
// device added to the table fails this test until it has a case of its own.
TEST(Devices, EveryProtocolOfTheTableInstallsItsProtocol) {
  struct Case {
    const char *Name;
    const EFI_GUID &Guid;
    bool NullInterface;
  };
  const Case Cases[] = {
      {"s3_save_state", gEfiS3SaveStateProtocolGuid, false},
      {"pci_root_bridge_io", gEfiPciRootBridgeIoProtocolGuid, false},
      {"status_code", gEfiStatusCodeRuntimeProtocolGuid, false},
      {"smm_communication", gEfiSmmCommunicationProtocolGuid, false},
      {"ready_to_lock", gEfiDxeSmmReadyToLockProtocolGuid, true},
      {"status_code_with_null_interface", gEfiStatusCodeRuntimeProtocolGuid, true},
      {"heap_buffer_list_with_null_interface", gHeapBufferListProtocolGuid, true},
  };
  size_t Protocols = 0;
  for (const vp::DeviceEntry &E : vp::DeviceTable()) Protocols += E.Protocol;
  EXPECT_EQ(Protocols, std::size(Cases));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from a fresh board, so that the one record Attach adds is the last in
    // Protocols and can be read with back().
    vp::Board().Reset();
    const vp::DeviceEntry *E = vp::FindDevice(C.Name);
    ASSERT_NE(E, nullptr);
    EXPECT_TRUE(E->Protocol);
    size_t Before = vp::Board().Protocols.size();
    vp::Board().Attach(E->Id);
    ASSERT_EQ(vp::Board().Protocols.size(), Before + 1);
    EXPECT_TRUE(GuidEquals(vp::Board().Protocols.back().Guid, C.Guid));
    EXPECT_EQ(vp::Board().Protocols.back().Interface == nullptr, C.NullInterface);
  }
  // Names must match exactly: the same name written with hyphens finds no entry.
  EXPECT_EQ(vp::FindDevice("s3-save-state"), nullptr);
}

// Looks each device up by one port or address it answers at, before and after the reset. Port
// 0x3FD is the line status register of a UART at base 0x3F8.
TEST(Devices, HardwareIsAttachedByTheBoardAndGoneAfterAReset) {
  vp::Platform &P = vp::Board();
  P.Reset();
  for (const char *Name : {"debug_agent", "com1", "pci_bus", "chipset_registers"}) {
    const vp::DeviceEntry *E = vp::FindDevice(Name);
    ASSERT_NE(E, nullptr) << Name;
    EXPECT_FALSE(E->Protocol);
    P.Attach(E->Id);
  }
  EXPECT_NE(P.Cpu.FindIoDevice(0x99CC), nullptr);
  EXPECT_NE(P.Cpu.FindIoDevice(0x3FD), nullptr);
  EXPECT_NE(P.Cpu.FindMmioDevice(0xE0000000), nullptr);
  EXPECT_NE(P.Cpu.FindMmioDevice(0xFED80288), nullptr);
  P.Reset();
  EXPECT_EQ(P.Cpu.FindIoDevice(0x99CC), nullptr);
  EXPECT_EQ(P.Cpu.FindIoDevice(0x3FD), nullptr);
  EXPECT_EQ(P.Cpu.FindMmioDevice(0xE0000000), nullptr);
  EXPECT_EQ(P.Cpu.FindMmioDevice(0xFED80288), nullptr);
}

// Puts every device it touches into a state that differs from a new one, then checks that the
// reset undoes each change.
TEST(Devices, AResetMakesEveryDeviceAfresh) {
  vp::Platform &P = vp::Board();
  P.Reset();
  vp::DeviceSet &D = P.Devices();
  D.S3SaveState.Install();
  D.PciRootBridgeIo.Install();
  D.StatusCode.Install();
  vp::InstallSmmCommunication();
  // A value other than the EFI_SUCCESS expected after the reset, so that a forgotten field would
  // show.
  D.SmmCommunication.Answer = EFI_DEVICE_ERROR;
  D.PciBus.PopulateDefault();
  D.ChipsetRegisters.SetValue(0xFED80288, 0x1234);
  D.S3SaveState.Record({});
  D.S3Resume.SuspendAndResume();
  D.Com1.Capture.Transmitted.push_back('x');
  D.Agent.MarkerWrites.push_back(1);

  P.Reset();
  // The addresses must agree because D is used again below: a reset that built a new set would
  // leave this reference dangling.
  EXPECT_EQ(&P.Devices(), &D);  // the same devices, each as made
  EXPECT_EQ(D.S3SaveState.Interface(), nullptr);
  EXPECT_TRUE(D.S3SaveState.Calls().empty());
  EXPECT_EQ(D.PciRootBridgeIo.Interface(), nullptr);
  EXPECT_EQ(D.StatusCode.Interface(), nullptr);
  EXPECT_EQ(D.SmmCommunication.Interface, nullptr);
  EXPECT_EQ(D.SmmCommunication.Answer, EFI_SUCCESS);
  EXPECT_TRUE(D.PciBus.Functions().empty());
  // The register itself can still be found here, with value 0, although the hardware test above
  // shows that the address no longer answers on the bus after a reset.
  EXPECT_EQ(D.ChipsetRegisters.Find(0xFED80288)->Value, 0u);
  EXPECT_TRUE(D.S3Resume.Resumes().empty());
  EXPECT_TRUE(D.Com1.Capture.Transmitted.empty());
  EXPECT_TRUE(D.Agent.MarkerWrites.empty());
}

}  // namespace
