// Every opcode the board's S3 Save State takes, recorded once and replayed by a resume: the
// report's boot-script section and its resume section both show the entry with the operands it
// was written with (data and mask, or count and value) and the replay's write.
#include <gtest/gtest.h>

#include "ChipsetRegisters.h"
#include "Devices.h"
#include "PciBus.h"
#include "Platform.h"
#include "ReportModel.h"
#include "ReportResume.h"
#include "S3Resume.h"
#include "S3SaveState.h"

namespace {

using boardsim::report::Json;

TEST(BootScriptReport, EachOpCodeShowsItsOperandsInTheBootScriptAndTheResume) {
  struct Case {
    uint64_t OpCode;
    uint64_t Address;
    uint32_t Value;  // the buffer's one unit, or the data
    uint32_t Mask;   // read-write only
    const char *Target;
    uint64_t Before;  // read-write only: the power-on value read first
    uint64_t Written;
  };
  const Case Cases[] = {
      {EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, 0x80, 0x12, 0, "port 0x80", 0, 0x12},
      // Nothing answers at port 0x80: the read gives all ones.
      {EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, 0x80, 0x05, 0xF0, "port 0x80", 0xFFFFFFFF, 0xF5},
      {EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, 0xFED80288, 0x800, 0, "chipset 0xFED80288", 0, 0x800},
      {EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, 0xFED80288, 0x800, 0xFFFFFFF0, "chipset 0xFED80288", 0x3, 0x800},
      {EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, 0x0011002C, 0x12341022, 0, "0:17.0 reg 0x2C", 0, 0x12341022},
      {EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, 0x0011002C, 0x00010000, 0x0000FFFF, "0:17.0 reg 0x2C",
       0x11111111, 0x00011111},
  };
  ASSERT_EQ(std::size(Cases), std::size(vp::kBootScriptOpCodes)) << "a case for every opcode the board takes";
  for (const Case &C : Cases) {
    const vp::BootScriptOpCode *Row = vp::FindBootScriptOpCode(C.OpCode);
    ASSERT_NE(Row, nullptr) << C.OpCode;
    SCOPED_TRACE(Row->Name);
    vp::Board().Reset();
    vp::Board().Attach(vp::Device::PciBus);
    vp::PciBus().AddFunction(0, 17, 0, 0x1E5A, 0x0188).Set32(0x2C, 0x11111111);
    vp::Board().Attach(vp::Device::ChipsetRegisters);
    vp::ChipsetRegisters().SetValue(0xFED80288, 0x3);
    EFI_S3_SAVE_STATE_PROTOCOL *S3 = vp::S3SaveState().Install();
    vp::S3Resume().CapturePowerOn();
    uint32_t Value = C.Value, Mask = C.Mask;
    EFI_STATUS Status = Row->ReadWrite
                            ? S3->Write(S3, C.OpCode, EfiBootScriptWidthUint32, C.Address, &Value, &Mask)
                            : S3->Write(S3, C.OpCode, EfiBootScriptWidthUint32, C.Address, (UINTN)1, &Value);
    ASSERT_EQ(Status, EFI_SUCCESS);
    vp::S3Resume().SuspendAndResume();

    Json Entries[] = {boardsim::report::BootScriptJson().at(0),
                      boardsim::report::S3ResumesJson().at(0).at("script").at(0)};
    for (const Json &E : Entries) {
      SCOPED_TRACE(E.dump());
      EXPECT_EQ(E["name"], Row->Name);
      EXPECT_EQ(E["width"], 32);
      EXPECT_EQ(E["address"], C.Address);
      EXPECT_EQ(E.contains("data"), Row->ReadWrite);
      EXPECT_EQ(E.contains("mask"), Row->ReadWrite);
      EXPECT_EQ(E.contains("count"), !Row->ReadWrite);
      if (Row->ReadWrite) {
        EXPECT_EQ(E["data"], C.Value);
        EXPECT_EQ(E["mask"], C.Mask);
      } else {
        EXPECT_EQ(E["count"], 1);
      }
    }
    EXPECT_EQ(Entries[0].contains("value"), !Row->ReadWrite);
    if (!Row->ReadWrite) EXPECT_EQ(Entries[0]["value"], C.Value);
    const Json &Writes = Entries[1]["writes"];
    ASSERT_EQ(Writes.size(), 1u);
    EXPECT_EQ(Writes[0]["target"], C.Target);
    EXPECT_EQ(Writes[0]["value"], C.Written);
    EXPECT_EQ(Writes[0].contains("before"), Row->ReadWrite);
    if (Row->ReadWrite) EXPECT_EQ(Writes[0]["before"], C.Before);
  }
}

}  // namespace
