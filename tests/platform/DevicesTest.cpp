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

TEST(Devices, AResetMakesEveryDeviceAfresh) {
  vp::Platform &P = vp::Board();
  P.Reset();
  vp::DeviceSet &D = P.Devices();
  D.S3SaveState.Install();
  D.PciRootBridgeIo.Install();
  D.StatusCode.Install();
  vp::InstallSmmCommunication();
  D.SmmCommunication.Answer = EFI_DEVICE_ERROR;
  D.PciBus.PopulateDefault();
  D.PciBus.Window = {false, 0};
  D.ChipsetRegisters.SetValue(0xFED80288, 0x1234);
  D.S3SaveState.Record({});
  D.S3Resume.SuspendAndResume();
  D.Com1.Capture.Transmitted.push_back('x');
  D.Agent.MarkerWrites.push_back(1);

  P.Reset();
  EXPECT_EQ(&P.Devices(), &D);  // the same devices, each as made
  EXPECT_EQ(D.S3SaveState.Interface(), nullptr);
  EXPECT_TRUE(D.S3SaveState.Calls().empty());
  EXPECT_EQ(D.PciRootBridgeIo.Interface(), nullptr);
  EXPECT_EQ(D.StatusCode.Interface(), nullptr);
  EXPECT_EQ(D.SmmCommunication.Interface, nullptr);
  EXPECT_EQ(D.SmmCommunication.Answer, EFI_SUCCESS);
  EXPECT_TRUE(D.PciBus.Functions().empty());
  EXPECT_TRUE(D.PciBus.Window.Decodes);
  EXPECT_EQ(D.PciBus.Window.UnmappedReads, 0xFFFFFFFFu);
  EXPECT_EQ(D.ChipsetRegisters.Find(0xFED80288)->Value, 0u);
  EXPECT_TRUE(D.S3Resume.Resumes().empty());
  EXPECT_TRUE(D.Com1.Capture.Transmitted.empty());
  EXPECT_TRUE(D.Agent.MarkerWrites.empty());
}

// The window at 0xE0000000 as the board sets it: where no function answers a read gives what the
// board says, cut to the read's width; a window that does not decode reaches no function, while
// configuration accesses (the root bridge's) still do.
TEST(Devices, TheWindowReadsWhatTheBoardSaysWhereNoFunctionAnswers) {
  struct Case {
    bool Decodes;
    uint32_t UnmappedReads;
    uint8_t Device;  // 17 is present, 18.0 absent
    int Width;
    uint64_t Read;
    uint32_t AfterWrite;  // 17.0 register 0x2C after the window's write of 0x5A5A5A5A
  };
  const Case Cases[] = {
      {true, 0xFFFFFFFF, 18, 4, 0xFFFFFFFF, 0x5A5A5A5A}, {true, 0, 18, 4, 0, 0x5A5A5A5A},
      {true, 0, 17, 4, 0x12345678, 0x5A5A5A5A},          {false, 0, 17, 4, 0, 0x12345678},
      {false, 0x89ABCDEF, 17, 1, 0xEF, 0x12345678},      {false, 0x89ABCDEF, 18, 8, 0x89ABCDEF89ABCDEF, 0x12345678},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "decodes " << C.Decodes << ", unmapped reads " << C.UnmappedReads
                                    << ", device " << int(C.Device) << ", width " << C.Width);
    vp::Platform &P = vp::Board();
    P.Reset();
    P.Attach(vp::Device::PciBus);
    vp::PciBusModel &Bus = P.Devices().PciBus;
    Bus.AddFunction(0, 17, 0, 0x1E5A, 0x188).Set32(0x2C, 0x12345678);
    Bus.Window = {C.Decodes, C.UnmappedReads};
    const vp::MmioDevice *Window = P.Cpu.FindMmioDevice(vp::kEcamBase);
    ASSERT_NE(Window, nullptr);
    EXPECT_EQ(Window->Read(vp::EcamAddressOf(0, C.Device, 0, 0x2C), C.Width), C.Read);
    Window->Write(vp::EcamAddressOf(0, 17, 0, 0x2C), 4, 0x5A5A5A5A);
    EXPECT_EQ(Bus.ConfigRead(0, 17, 0, 0x2C, 4), C.AfterWrite);
    EXPECT_EQ(Bus.ConfigRead(0, 18, 0, 0x2C, 4), 0xFFFFFFFFu);
  }
}

}  // namespace
