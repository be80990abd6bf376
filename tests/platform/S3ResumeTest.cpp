// The virtual board's S3 resume: devices back to their power-on values, the recorded boot
// script replayed into them, and what the comparison with the board before the suspend finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VirtualPlatform/ChipsetRegisters.h"
#include "VirtualPlatform/Devices.h"
#include "VirtualPlatform/PciBus.h"
#include "VirtualPlatform/Platform.h"
#include "VirtualPlatform/S3Resume.h"
#include "VirtualPlatform/S3SaveState.h"

namespace {

class S3ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vp::Board().Reset();
    vp::Board().Attach(vp::Device::PciBus);
    vp::PciFunctionModel &F = vp::PciBus().AddFunction(0, 17, 0, 0x1E5A, 0x0188);
    F.Set32(0x2C, 0x11111111);
    vp::PciFunctionModel &G = vp::PciBus().AddFunction(0, 16, 0, 0x1E5A, 0x0180);
    G.HasIndexedRegisters = true;
    G.IndexedFile[4] = 0x300;
    vp::Board().Attach(vp::Device::ChipsetRegisters);
    vp::ChipsetRegisters().SetValue(0xFED80288, 0x00000001);
    S3 = vp::S3SaveState().Install();
    vp::S3Resume().CapturePowerOn();
  }

  void MemWrite(uint32_t Width, uint64_t Address, std::vector<uint8_t> Bytes, uint64_t Count) {
    S3->Write(S3, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, (UINTN)Count, Bytes.data());
  }
  void MemReadWrite(uint64_t Address, uint32_t Data, uint32_t Mask) {
    S3->Write(S3, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint32, Address, &Data, &Mask);
  }
  void PciWrite(uint64_t PciAddress, uint32_t Value) {
    S3->Write(S3, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, PciAddress, (UINTN)1, &Value);
  }
  void IoWrite(uint16_t Port, uint8_t Value) {
    S3->Write(S3, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, (uint64_t)Port, (UINTN)1, &Value);
  }
  // A live write as the driver makes it (through the processor model, so that it is logged).
  void LiveWrite32(uint64_t Address, uint32_t Value) { vp::Board().Cpu.MmioWrite(Address, 4, Value); }

  static std::vector<std::string> Names(const std::vector<vp::RegisterOutcome> &List) {
    std::vector<std::string> Out;
    for (const vp::RegisterOutcome &O : List) Out.push_back(O.Register.Name());
    return Out;
  }

  EFI_S3_SAVE_STATE_PROTOCOL *S3 = nullptr;
};

TEST_F(S3ResumeTest, ReadWriteEntriesKeepTheMaskedBitsOfThePowerOnValueAndOrInTheData) {
  struct Case {
    uint32_t PowerOn, Data, Mask, After;
  };
  const Case Cases[] = {
      {0x00000001, 0x00000800, 0xFFFFFFFF, 0x00000801},  // bit set, the rest kept
      {0x00C00001, 0x00400000, 0xFF3FFFFF, 0x00400001},  // a two-bit field replaced
      {0x80000001, 0x00000000, 0x7FFFFFFF, 0x00000001},  // a bit cleared
      {0xFFFFFFFF, 0x12345678, 0x00000000, 0x12345678},  // mask 0: the data alone
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.PowerOn);
    SetUp();
    vp::ChipsetRegisters().SetPowerOn(0xFED80288, C.PowerOn);
    MemReadWrite(0xFED80288, C.Data, C.Mask);
    const vp::ResumeRecord &R = vp::S3Resume().SuspendAndResume();
    EXPECT_EQ(vp::ChipsetRegisters().Find(0xFED80288)->Value, C.After);
    ASSERT_EQ(R.Script.size(), 1u);
    ASSERT_EQ(R.Script[0].Writes.size(), 1u);
    EXPECT_EQ(R.Script[0].Writes[0].Before, C.PowerOn);
    EXPECT_EQ(R.Script[0].Writes[0].Target, "chipset 0xFED80288");
  }
}

TEST_F(S3ResumeTest, WritesReachTheDeviceModelsWithTheirWidthsCountsAndAddresses) {
  // Two bytes from 17.0 register 0x40 on, through the ECAM window.
  MemWrite(EfiBootScriptWidthUint8, 0xE0088040, {0xAB, 0xCD}, 2);
  // 16-bit to the chipset register's upper half.
  MemWrite(EfiBootScriptWidthUint16, 0xFED8028A, {0x34, 0x12}, 1);
  // PCI address form: bus 0, device 17, function 0, register 0x2C; then register 0x100 given
  // in the extended-register bits.
  PciWrite(0x0011002C, 0x22221022);
  PciWrite(0x0000010000110000ull, 0x5A5A5A5A);
  // The indexed file behind 0x48/0x4C.
  PciWrite(0x00100048, 4);
  PciWrite(0x0010004C, 0x100);
  IoWrite(0xB2, 0xB3);
  const vp::ResumeRecord &R = vp::S3Resume().SuspendAndResume();
  const vp::PciFunctionModel *F = vp::PciBus().Find(0, 17, 0);
  EXPECT_EQ(F->Get8(0x40), 0xAB);
  EXPECT_EQ(F->Get8(0x41), 0xCD);
  EXPECT_EQ(F->Get32(0x2C), 0x22221022u);
  EXPECT_EQ(F->Get32(0x100), 0x5A5A5A5Au);
  EXPECT_EQ(vp::ChipsetRegisters().Find(0xFED80288)->Value, 0x12340001u);
  EXPECT_EQ(vp::PciBus().Find(0, 16, 0)->IndexedFile.at(4), 0x100u);
  EXPECT_EQ(R.Smis, std::vector<uint64_t>{0xB3});
  ASSERT_EQ(R.Script.size(), 7u);
  EXPECT_EQ(R.Script[0].Writes.size(), 2u);
  EXPECT_EQ(R.Script[0].Writes[1].Target, "0:17.0 reg 0x41 (0xE0088041)");
  EXPECT_EQ(R.Script[5].Writes[0].Register.Name(), "0:16.0 indexed reg 0x4");
  EXPECT_EQ(R.Script[6].Smi, 0xB3u);
}

TEST_F(S3ResumeTest, SuspendBringsBackPowerOnValuesAndTheComparisonSortsWhatItFinds) {
  // Written live and recorded: restored. Written live only: lost. Recorded only: set for
  // resume only. Recorded only, with the power-on value: no effect, so neither.
  LiveWrite32(0xE008802C, 0x33331022);
  MemWrite(EfiBootScriptWidthUint32, 0xE008802C, {0x22, 0x10, 0x33, 0x33}, 1);
  LiveWrite32(0xE0080048, 4);
  LiveWrite32(0xE008004C, 0x200);
  MemReadWrite(0xFED80288, 0x800, 0xFFFFFFFF);
  PciWrite(0x00110000, 0x01881E5A);
  const vp::ResumeRecord &R = vp::S3Resume().SuspendAndResume();
  EXPECT_EQ(Names(R.NotRestored), (std::vector<std::string>{"0:16.0 reg 0x48", "0:16.0 indexed reg 0x4"}));
  ASSERT_EQ(Names(R.ResumeOnly), std::vector<std::string>{"chipset 0xFED80288"});
  EXPECT_EQ(R.ResumeOnly[0].AfterResume, 0x801u);
  EXPECT_EQ(R.ResumeOnly[0].BeforeSuspend, 0x1u);
  EXPECT_EQ(R.NotRestored[1].BeforeSuspend, 0x200u);
  EXPECT_EQ(R.NotRestored[1].AfterResume, 0x300u);
  EXPECT_EQ(Names(R.Written), (std::vector<std::string>{"0:17.0 reg 0x0", "0:17.0 reg 0x2C", "chipset 0xFED80288"}));
  EXPECT_EQ(R.Written[1].AfterResume, 0x33331022u);
}

TEST_F(S3ResumeTest, EntriesThatReachNothingAreSkippedWithAReason) {
  MemWrite(EfiBootScriptWidthUint32, 0xFEE00000, {1, 2, 3, 4}, 1);
  PciWrite(0x001F0000, 0);  // device 31 is absent
  const vp::ResumeRecord &R = vp::S3Resume().SuspendAndResume();
  ASSERT_EQ(R.Script.size(), 2u);
  EXPECT_EQ(R.Script[0].Note, "nothing answers at 0xFEE00000: skipped");
  EXPECT_EQ(R.Script[1].Note, "no function 0:31.0 reg 0x0: skipped");
  EXPECT_TRUE(R.NotRestored.empty());
}

}  // namespace
