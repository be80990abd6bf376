// Slots 1, 4 and 5: subsystem IDs written live and recorded; the indexed register bit of
// device 16, functions 0 and 1.
#include "PlatformFixture.h"
#include "S3EntryPoints/BootScript.h"
#include "S3EntryPoints/DeviceConfig.h"

namespace {

// The key that ends a subsystem ID list.
constexpr uint64_t kEnd = ~0ull;

// Live writes and recorded ones are turned into the same text, so one expected list serves for
// both. Width is the boot-script code: 0 for 8 bits, 2 for 32 bits.
std::string MemWrite(int Width, uint64_t Address, uint64_t Value) {
  return WriteEntryText("MEM_WRITE", uint32_t(Width), Address, Value);
}

}  // namespace

class DeviceConfigTest : public PlatformTest {
 protected:
  // Tests that loop over cases call this again after Board().Reset(), so what a fresh run needs
  // has to be set here and not in the test bodies.
  void SetUp() override {
    PlatformTest::SetUp();
    mEntryBootServices = Board().BootServices;
  }

  // Register 0 holds the vendor ID in its low half and the device ID in its high half, the same
  // layout as the subsystem IDs at 0x2C, so the driver can copy it in one 32-bit write.
  uint32_t OwnIds(uint8_t Device, uint8_t Function) { return vp::PciBus().Find(0, Device, Function)->Get32(0); }

  // Lays the list down in memory (entries as given, the terminator included) and points PCD 27 at it.
  void PlaceList(const std::vector<std::pair<uint64_t, uint32_t>> &Entries) {
    auto *List = static_cast<SUBSYSTEM_ID_ENTRY *>(Board().ArenaAllocate(16 * Entries.size() + 16));
    // The third field gets a conspicuous value, so a driver that took it for part of the ID would
    // fail the comparison.
    for (size_t i = 0; i < Entries.size(); i++) List[i] = {Entries[i].first, Entries[i].second, 0xDEADBEEF};
    Board().Pcds[PCD_SUBSYSTEM_ID_LIST] = reinterpret_cast<uint64_t>(List);
  }

  // The live ECAM writes outside device 16's index/data pair, as boot-script text.
  std::vector<std::string> LiveWrites() {
    // Slot 4 also sets the indexed bit of device 16, live but unrecorded. Leaving out registers
    // 0x48 and 0x4C keeps this list comparable with the script, while device 16's own write at
    // 0x2C stays in.
    std::vector<std::string> Out;
    for (const vp::EcamAccess &A : vp::PciBus().Accesses())
      if (A.Write && !(A.Device == 16 && (A.Register == 0x48 || A.Register == 0x4C)))
        Out.push_back(MemWrite(A.Width == 1 ? 0 : 2, A.Address, A.Value));
    return Out;
  }

  uint32_t Indexed(uint8_t Function) { return vp::PciBus().Find(0, 16, Function)->IndexedFile[4]; }
};

// No list is placed, so the driver falls back on its own six entries, in this order. An address is
// 0xE0000000 + device * 0x8000 + function * 0x1000 + register: 20.3 gives 0xA0000 + 0x3000 + 0x2C,
// thus 0xE00A302C. Device 17.0 gets its own IDs here and needs no write to register 0x40.
TEST_F(DeviceConfigTest, BuiltInListCopiesEachDevicesOwnIds) {
  vp::S3SaveState().Install();
  Call(ProgramSubsystemIdsEntry);
  const std::vector<std::string> Expected = {
      MemWrite(2, 0xE008802C, OwnIds(17, 0)), MemWrite(2, 0xE00A002C, OwnIds(20, 0)),
      MemWrite(2, 0xE009202C, OwnIds(18, 2)), MemWrite(2, 0xE00A302C, OwnIds(20, 3)),
      MemWrite(2, 0xE008002C, OwnIds(16, 0)), MemWrite(2, 0xE00A602C, OwnIds(20, 6)),
  };
  EXPECT_EQ(ScriptText(), Expected);
  EXPECT_EQ(LiveWrites(), Expected);
  EXPECT_EQ(vp::PciBus().Find(0, 20, 6)->Get32(0x2C), OwnIds(20, 6));
  ASSERT_EQ(Board().PcdLog.size(), 1u);
  EXPECT_EQ(Board().PcdLog[0].Op, "Get32");
  EXPECT_EQ(Board().PcdLog[0].Token, 27u);
}

// A key is device * 8 + function, so 0x88 is 17.0 and 0xA3 is 20.3; the value 0xFFFFFFFF asks for
// the device's own IDs. An explicit value for 17.0 is wrapped in two writes to register 0x40: bit
// 0 is set (0x30 becomes 0x31), then the old byte is put back. If the bit was set already, both
// writes still happen, with 0x05 each time.
TEST_F(DeviceConfigTest, ListInMemory) {
  struct Case {
    const char *Name;
    std::vector<std::pair<uint64_t, uint32_t>> List;
    uint8_t Register40;
    std::vector<std::string> Script;
  };
  // The skipped keys show that the whole 64-bit key is compared: 0x188 and 0x1000000A0 would pass
  // for 17.0 and 20.0 if cut to 8 or 32 bits. Function matters too, as 0x90 (18.0) is skipped but
  // 0x92 (18.2) is taken.
  const Case Cases[] = {
      {"explicit value for 17.0",
       {{0x88, 0x12345678}, {kEnd, 0}},
       0x30,
       {MemWrite(0, 0xE0088040, 0x31), MemWrite(2, 0xE008802C, 0x12345678), MemWrite(0, 0xE0088040, 0x30)}},
      {"explicit value for 17.0, bit 0 already set",
       {{0x88, 0x00010002}, {kEnd, 0}},
       0x05,
       {MemWrite(0, 0xE0088040, 0x05), MemWrite(2, 0xE008802C, 0x00010002), MemWrite(0, 0xE0088040, 0x05)}},
      {"17.0 with its own IDs", {{0x88, 0xFFFFFFFF}, {kEnd, 0}}, 0x30, {MemWrite(2, 0xE008802C, 0x01881E5A)}},
      {"explicit value for 20.3", {{0xA3, 0xCAFEF00D}, {kEnd, 0}}, 0, {MemWrite(2, 0xE00A302C, 0xCAFEF00D)}},
      {"keys not allowed are skipped",
       {{0x90, 1}, {0x188, 2}, {0x100000000ull | 0xA0, 3}, {0x0, 4}, {0xA0, 5}, {kEnd, 0}},
       0,
       {MemWrite(2, 0xE00A002C, 5)}},
      {"duplicates are handled twice",
       {{0xA0, 1}, {0x92, 7}, {0xA0, 2}, {kEnd, 0}},
       0,
       {MemWrite(2, 0xE00A002C, 1), MemWrite(2, 0xE009202C, 7), MemWrite(2, 0xE00A002C, 2)}},
      {"empty list", {{kEnd, 0}, {0xA0, 1}}, 0, {}},
      {"the list ends at the first terminator",
       {{0x80, 9}, {kEnd, 0}, {0xA0, 1}, {kEnd, 0}},
       0,
       {MemWrite(2, 0xE008002C, 9)}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    SetUp();
    vp::S3SaveState().Install();
    // Sets the model's register directly, so this preparation does not turn up among the live
    // writes.
    vp::PciBus().Find(0, 17, 0)->Set8(0x40, C.Register40);
    PlaceList(C.List);
    Call(ProgramSubsystemIdsEntry);
    EXPECT_EQ(ScriptText(), C.Script);
    EXPECT_EQ(LiveWrites(), C.Script);                           // each write made live, then recorded
    EXPECT_EQ(Indexed(0) & INDEXED_BIT_MASK, INDEXED_BIT_MASK);  // slot 4 sets the indexed bit as well
  }
}

// There is no presence check: reading the IDs of a missing function gives all ones, and that value
// is written and recorded like any other.
TEST_F(DeviceConfigTest, AbsentDeviceCopiesAllOnes) {
  vp::S3SaveState().Install();
  vp::PciBus().RemoveFunction(0, 20, 6);
  PlaceList({{0xA6, 0xFFFFFFFF}, {kEnd, 0}});
  Call(ProgramSubsystemIdsEntry);
  EXPECT_EQ(ScriptText(), std::vector<std::string>{MemWrite(2, 0xE00A602C, 0xFFFFFFFF)});
}

// The recording is optional, but the order of the live writes is not: register 0x40 of 17.0 is
// still opened before the ID write and restored after it.
TEST_F(DeviceConfigTest, WithoutS3SaveStateTheWritesAreMadeButNotRecorded) {
  vp::PciBus().Find(0, 17, 0)->Set8(0x40, 0x30);
  PlaceList({{0x88, 0x12345678}, {0xA0, 0xFFFFFFFF}, {kEnd, 0}});
  Call(ProgramSubsystemIdsEntry);
  EXPECT_EQ(mS3SaveState, nullptr);
  EXPECT_TRUE(vp::S3SaveState().Calls().empty());
  EXPECT_EQ(LiveWrites(),
            (std::vector<std::string>{MemWrite(0, 0xE0088040, 0x31), MemWrite(2, 0xE008802C, 0x12345678),
                                      MemWrite(0, 0xE0088040, 0x30), MemWrite(2, 0xE00A002C, OwnIds(20, 0))}));
  EXPECT_EQ(vp::PciBus().Find(0, 17, 0)->Get32(0x2C), 0x12345678u);
}

// A failed recording stops neither the live writes nor the later attempts to record, so the six
// built-in entries give six of each.
TEST_F(DeviceConfigTest, FailedRecordingKeepsGoing) {
  vp::S3SaveState().Install();
  Board().AddFault({.Service = vp::Service::S3SaveStateWrite, .Status = EFI_OUT_OF_RESOURCES, .Times = -1});
  Call(ProgramSubsystemIdsEntry);
  EXPECT_EQ(vp::S3SaveState().Calls().size(), 6u);
  EXPECT_EQ(LiveWrites().size(), 6u);
}

// The bit is 0x100 of indexed register 4: clearing turns 0x300 into 0x200 and setting does the
// reverse, with the other bits kept. Function 0 is handled whether or not function 1 is there.
TEST_F(DeviceConfigTest, IndexedRegisterBit) {
  struct Case {
    const char *Name;
    VOID(EFIAPI *Slot)(VOID);
    bool Function1Present;
    uint32_t Before, After;
  };
  const Case Cases[] = {
      {"slot 1 clears", ClearIndexedBitEntry, true, 0x00000300, 0x00000200},
      {"slot 5 sets", SetIndexedBitEntry, true, 0x00000200, 0x00000300},
      {"slot 5 keeps a set bit", SetIndexedBitEntry, true, 0x00000300, 0x00000300},
      {"slot 1, function 1 absent", ClearIndexedBitEntry, false, 0x00000300, 0x00000200},
      {"slot 5, function 1 absent", SetIndexedBitEntry, false, 0xFFFFFEFF, 0xFFFFFFFF},
      {"slot 1 keeps the other bits", ClearIndexedBitEntry, true, 0xFFFFFFFF, 0xFFFFFEFF},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    SetUp();
    vp::S3SaveState().Install();
    vp::PciBus().Find(0, 16, 0)->IndexedFile[4] = C.Before;
    vp::PciBus().Find(0, 16, 1)->IndexedFile[4] = C.Before;
    if (!C.Function1Present) vp::PciBus().RemoveFunction(0, 16, 1);
    Call(C.Slot);
    EXPECT_EQ(Indexed(0), C.After);
    if (C.Function1Present) EXPECT_EQ(Indexed(1), C.After);

    // Exactly this sequence of 32-bit accesses per present function; an absent one is only probed.
    struct Step {
      uint8_t Function;
      uint16_t Register;
      bool Write;
      uint64_t Value;
    };
    std::vector<Step> Expected;
    for (uint8_t F = 0; F < 2; F++) {
      // A read of register 0 that returns all ones marks the function as absent, and nothing more
      // is done to it.
      if (F == 1 && !C.Function1Present) {
        Expected.push_back({1, 0x00, false, 0xFFFFFFFF});
        continue;
      }
      Expected.push_back({F, 0x00, false, vp::PciBus().Find(0, 16, F)->Get32(0)});
      // The index is selected anew before the data write as well as before the read. The write is
      // made even when the value does not change, as in "slot 5 keeps a set bit".
      Expected.push_back({F, 0x48, true, 4});
      Expected.push_back({F, 0x4C, false, C.Before});
      Expected.push_back({F, 0x48, true, 4});
      Expected.push_back({F, 0x4C, true, C.After});
    }
    std::vector<vp::EcamAccess> Accesses = vp::PciBus().Accesses();
    // Stops the test on a length mismatch, since the loop below indexes both lists.
    ASSERT_EQ(Accesses.size(), Expected.size());
    for (size_t i = 0; i < Expected.size(); i++) {
      EXPECT_EQ(Accesses[i].Device, 16) << i;
      EXPECT_EQ(Accesses[i].Function, Expected[i].Function) << i;
      EXPECT_EQ(Accesses[i].Register, Expected[i].Register) << i;
      EXPECT_EQ(Accesses[i].Write, Expected[i].Write) << i;
      EXPECT_EQ(Accesses[i].Width, 4) << i;
      EXPECT_EQ(Accesses[i].Value, Expected[i].Value) << i;
    }
    EXPECT_TRUE(vp::S3SaveState().Calls().empty());  // live only
  }
}

// The second call finds both interfaces already known, so the count stays at 2.
TEST_F(DeviceConfigTest, InterfacesAreLocatedOnce) {
  vp::S3SaveState().Install();
  Call(ProgramSubsystemIdsEntry);
  size_t AfterFirst = LocateCalls();
  EXPECT_EQ(AfterFirst, 2u);  // S3 Save State and PCD
  Call(ProgramSubsystemIdsEntry);
  EXPECT_EQ(LocateCalls(), AfterFirst);
}

// A list whose terminator is lost ends after the most entries the driver takes, instead of
// walking on through memory.
TEST_F(DeviceConfigTest, ListWithoutTerminatorEndsAfterItsLastEntryTaken) {
  vp::S3SaveState().Install();
  // Each entry has an allowed key and thus yields one write, so the number of writes equals the
  // number of entries taken. The terminator sits past the limit, which means that reaching it
  // would give a higher count instead of a walk through foreign memory.
  std::vector<std::pair<uint64_t, uint32_t>> Long(SUBSYSTEM_ID_LIST_MAX_ENTRIES + 44, {0xA0, 0x11112222});
  Long.back() = {kEnd, 0};
  PlaceList(Long);
  Call(ProgramSubsystemIdsEntry);
  EXPECT_EQ(ScriptText().size(), (size_t)SUBSYSTEM_ID_LIST_MAX_ENTRIES);
  EXPECT_EQ(LiveWrites().size(), (size_t)SUBSYSTEM_ID_LIST_MAX_ENTRIES);
}
