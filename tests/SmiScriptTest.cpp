// Slots 0 and 3: the chipset script with software SMIs 0xB3 and 0xB4, and the nine saved PCI
// registers.
#include "PlatformFixture.h"
#include "S3EntryPoints/BootScript.h"
#include "S3EntryPoints/SmiScript.h"

namespace {

// Compares the S3 boot script left by two recorders with its expected text. RecordSmiScript, slot
// 0, records the chipset entries below; RecordPciRegistersAndSmi, slot 3, reads nine PCI
// registers, records a write of each value, and ends with the 0xB4 write. The two share
// mSmiScriptRecorded: slot 3 puts the chipset entries before 0xB4 unless slot 0 has already
// recorded them. They also share the located S3 save state interface, so the order of calls
// matters.
const std::vector<std::string> kChipsetScript = {
    "MEM_READ_WRITE w2 0xFED80288 data 0x800 mask 0xFFFFFFFF",
    "MEM_READ_WRITE w2 0xFED802B0 data 0x400000 mask 0xFF3FFFFF",
    "MEM_READ_WRITE w2 0xFED80298 data 0x0 mask 0x7FFFFFFF",
    "MEM_READ_WRITE w2 0xFED80298 data 0x10000000 mask 0xFFFFFFFF",
    "IO_WRITE w0 0xB2 n1 0xB3",
};
const std::string kSmiB4 = "IO_WRITE w0 0xB2 n1 0xB4";

struct SavedRegister {
  uint8_t Device, Function, Register;
  uint64_t Address;
};
// The rows stand in the order slot 3 must record them. Address packs device, function and register
// into one byte each: 18, 2, 0x2C gives 0x0012022C, with bus 0 in the top byte.
const SavedRegister kSaved[] = {
    {17, 0, 0x2C, 0x0011002C}, {20, 0, 0x2C, 0x0014002C}, {18, 2, 0x10, 0x00120210},
    {18, 2, 0x2C, 0x0012022C}, {20, 3, 0x2C, 0x0014032C}, {20, 4, 0x2C, 0x0014042C},
    {16, 0, 0x10, 0x00100010}, {16, 0, 0x2C, 0x0010002C}, {20, 6, 0x2C, 0x0014062C},
};

// Puts the register's own location in its value, so no two are alike and a value recorded for the
// wrong register shows: 18, 2, 0x2C holds 0xA512022C.
uint32_t SavedValue(const SavedRegister &R) { return 0xA5000000u | (R.Device << 16) | (R.Function << 8) | R.Register; }

std::string PciEntry(const SavedRegister &R) {
  return WriteEntryText("PCI_CONFIG_WRITE", EfiBootScriptWidthUint32, R.Address, SavedValue(R));
}

// Skip is an index into kSaved; the default -1 matches none and keeps all nine.
std::vector<std::string> PciEntries(int Skip = -1) {
  std::vector<std::string> Out;
  for (int i = 0; i < 9; i++)
    if (i != Skip) Out.push_back(PciEntry(kSaved[i]));
  return Out;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> Parts) {
  std::vector<std::string> Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

}  // namespace

class SmiScriptTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    mEntryBootServices = Board().BootServices;
    // Has to follow the base SetUp and be repeated after each Reset, so that every case reads
    // known values.
    for (const SavedRegister &R : kSaved) vp::PciBus().Find(0, R.Device, R.Function)->Set32(R.Register, SavedValue(R));
  }
  // Kept out of SetUp so that tests can leave a protocol missing or install it late.
  void InstallAll() {
    vp::S3SaveState().Install();
    vp::PciRootBridgeIo().Install();
    vp::StatusCode().Install();
  }
};

TEST_F(SmiScriptTest, SlotsRecordTheirScriptsInCallOrder) {
  struct Case {
    std::string Calls;
    std::vector<std::string> Script;
  };
  const std::vector<std::string> Slot3Alone = Concat({PciEntries(), kChipsetScript, {kSmiB4}});
  const std::vector<std::string> Slot3AfterSlot0 = Concat({PciEntries(), {kSmiB4}});
  // Only slot 0 sets the flag, so "33" records the chipset entries twice, while in "303" the last
  // call leaves them out. Slot 0 itself never checks it: "00" records them twice as well.
  const Case Cases[] = {
      {"0", kChipsetScript},
      {"3", Slot3Alone},
      {"03", Concat({kChipsetScript, Slot3AfterSlot0})},
      {"30", Concat({Slot3Alone, kChipsetScript})},
      {"33", Concat({Slot3Alone, Slot3Alone})},
      {"00", Concat({kChipsetScript, kChipsetScript})},
      {"303", Concat({Slot3Alone, kChipsetScript, Slot3AfterSlot0})},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE("slots " + C.Calls);
    Board().Reset();
    SetUp();
    InstallAll();
    for (char Slot : C.Calls) Call(Slot == '0' ? RecordSmiScript : RecordPciRegistersAndSmi);
    EXPECT_EQ(ScriptText(), C.Script);
    EXPECT_EQ(mSmiScriptRecorded, C.Calls.find('0') != std::string::npos);
    // Recording only: no register is touched now.
    EXPECT_TRUE(Board().Cpu.Mmio.empty());
    EXPECT_TRUE(Board().Cpu.Ports.empty());
  }
}

TEST_F(SmiScriptTest, Slot0BeforeItsProtocolRecordsNothing) {
  vp::PciRootBridgeIo().Install();
  Call(RecordSmiScript);
  EXPECT_TRUE(vp::S3SaveState().Calls().empty());
  EXPECT_FALSE(mSmiScriptRecorded);
  // The pointer stays null after a failed lookup, which lets a later call look again.
  EXPECT_EQ(mS3SaveState, nullptr);
  EXPECT_EQ(LocateCalls(), 1u);

  vp::S3SaveState().Install();
  Call(RecordPciRegistersAndSmi);
  // Slot 0 was called but recorded nothing, so slot 3 still has to supply the chipset entries.
  EXPECT_EQ(ScriptText(), Concat({PciEntries(), kChipsetScript, {kSmiB4}}));
}

// An early call without the protocol does not use up slot 0's chance to record.
TEST_F(SmiScriptTest, Slot0AfterSlot0FoundNothingRecordsOnceTheProtocolExists) {
  Call(RecordSmiScript);
  vp::S3SaveState().Install();
  Call(RecordSmiScript);
  EXPECT_EQ(ScriptText(), kChipsetScript);
  EXPECT_TRUE(mSmiScriptRecorded);
}

TEST_F(SmiScriptTest, EachSavedRegisterCarriesTheValueJustRead) {
  InstallAll();
  Call(RecordPciRegistersAndSmi);
  // Read, then record, register by register.
  std::vector<std::string> Order;
  for (const vp::ServiceCall &C : Board().Calls)
    if (C.Id == vp::Service::PciRead || C.Id == vp::Service::S3SaveStateWrite) Order.push_back(C.Name);
  // Nine registers give 18 alternating calls; the chipset and 0xB4 writes come after them, so the
  // total may be larger.
  ASSERT_GE(Order.size(), 18u);
  for (size_t i = 0; i < 18; i++) EXPECT_EQ(Order[i], i % 2 ? "S3SaveState.Write" : "PciRootBridgeIo.Pci.Read") << i;
  const std::vector<vp::PciReadCall> &Reads = vp::PciRootBridgeIo().Reads();
  std::vector<vp::BootScriptEntry> Script = vp::S3SaveState().Script();
  ASSERT_EQ(Reads.size(), 9u);
  // The PCI writes open the script, so entry i belongs to read i.
  for (size_t i = 0; i < 9; i++) {
    EXPECT_EQ(Reads[i].Address, kSaved[i].Address);
    EXPECT_EQ(Reads[i].Width, uint32_t(EfiPciWidthUint32));
    EXPECT_EQ(Reads[i].Count, 1u);
    EXPECT_EQ(Script[i].Value, Reads[i].Value);
    EXPECT_EQ(Script[i].Buffer.size(), 4u);
  }
}

TEST_F(SmiScriptTest, FailedPciReadRecordsNothingForThatRegister) {
  InstallAll();
  // This is the address of kSaved[3], hence the PciEntries(3) below. The eight other registers and
  // both SMI writes are still recorded.
  Board().AddFault({.Service = vp::Service::PciRead, .Status = EFI_DEVICE_ERROR, .Arg0 = 0x0012022C});
  Call(RecordPciRegistersAndSmi);
  EXPECT_EQ(ScriptText(), Concat({PciEntries(3), kChipsetScript, {kSmiB4}}));
}

TEST_F(SmiScriptTest, FailedWritesDoNotStopTheSequence) {
  InstallAll();
  // The fault hits the first write only: five are attempted and four reach the script.
  Board().AddFault({.Service = vp::Service::S3SaveStateWrite, .Status = EFI_OUT_OF_RESOURCES});
  Call(RecordSmiScript);
  EXPECT_EQ(vp::S3SaveState().Calls().size(), 5u);
  EXPECT_EQ(ScriptText(), std::vector<std::string>(kChipsetScript.begin() + 1, kChipsetScript.end()));
  // The flag tells that slot 0 ran its sequence, not that each write succeeded.
  EXPECT_TRUE(mSmiScriptRecorded);
}

TEST_F(SmiScriptTest, Slot3WithoutItsProtocolsReportsAndHalts) {
  struct Case {
    bool S3, Pci, StatusCode;
    bool NullStatusCode = false;  // installed with a NULL interface: found, nothing to report through
  };
  // Slot 3 needs both the S3 and the PCI protocol. The last three rows vary only how the halt can
  // be reported, and it halts either way.
  const Case Cases[] = {{false, true, true},
                        {true, false, true},
                        {false, false, true},
                        {false, true, false},
                        {false, true, false, true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "S3 " << C.S3 << " PCI " << C.Pci << " status code " << C.StatusCode
                                    << " NULL status code " << C.NullStatusCode);
    Board().Reset();
    SetUp();
    if (C.S3) vp::S3SaveState().Install();
    if (C.Pci) vp::PciRootBridgeIo().Install();
    if (C.StatusCode) vp::StatusCode().Install();
    if (C.NullStatusCode) Board().InstallProtocol(gEfiStatusCodeRuntimeProtocolGuid, nullptr);
    // TryCall hands back the outcome of a run that does not finish; here the processor halts.
    vp::RunResult Result = TryCall(RecordPciRegistersAndSmi);
    EXPECT_FALSE(Result.Completed);
    EXPECT_EQ(Result.AbortReason, "halted");
    EXPECT_TRUE(Board().Cpu.Halted);
    // Even with one of the two protocols present, nothing is read or recorded before the halt.
    EXPECT_TRUE(vp::S3SaveState().Calls().empty());
    EXPECT_TRUE(vp::PciRootBridgeIo().Reads().empty());
    ASSERT_EQ(vp::StatusCode().Reports().size(), C.StatusCode ? 1u : 0u);
    if (C.StatusCode) ExpectHaltProgressReport(vp::StatusCode().Reports()[0]);
  }
}

TEST_F(SmiScriptTest, InterfacesAreLocatedOnce) {
  InstallAll();
  Call(RecordPciRegistersAndSmi);
  // One lookup each for S3 save state and the PCI root bridge; the status code protocol, though
  // installed, is not looked up when nothing fails.
  EXPECT_EQ(LocateCalls(), 2u);
  Call(RecordPciRegistersAndSmi);
  Call(RecordSmiScript);
  // Slot 0 reuses the S3 interface that slot 3 located.
  EXPECT_EQ(LocateCalls(), 2u);
}
