// The published record: its bytes with and without Setup, the data table, slot 7 and the
// failure paths of the entry.
#include <cstring>

#include "PlatformConfig/SetupConfig.h"
#include "PlatformFixture.h"
#include "S3EntryPoints/DeviceConfig.h"
#include "S3EntryPoints/SmiScript.h"
#include "VirtualPlatform/SetupMapping.h"

namespace {

// A second copy of the table, kept apart from the driver's template on purpose: comparing the
// published table with the template would pass even after an unintended edit of the template.
const uint8_t kDataTable[112] = {
    0x00, 0x00, 0xB0, 0xAC, 0x02, 0x78, 0x00, 0x19, 0x02, 0x79, 0x00, 0x19, 0x02, 0x58, 0x00, 0x18, 0x02, 0x59, 0x00,
    0x18, 0x02, 0x5A, 0x00, 0x18, 0x02, 0x5B, 0x00, 0x18, 0x02, 0x5C, 0x00, 0x0F, 0x02, 0x5D, 0x00, 0x10, 0x02, 0x5E,
    0x00, 0x11, 0x02, 0x5F, 0x00, 0x12, 0x02, 0x60, 0x00, 0x00, 0x02, 0x61, 0x00, 0x00, 0x02, 0x62, 0x00, 0x00, 0x02,
    0x63, 0x00, 0x00, 0x02, 0x65, 0x00, 0x1E, 0x02, 0x66, 0x00, 0x1F, 0x02, 0x68, 0x00, 0x0C, 0x02, 0x69, 0x00, 0x00,
    0x02, 0x6A, 0x00, 0x1C, 0x02, 0x6B, 0x00, 0x00, 0x02, 0x6C, 0x00, 0x0D, 0x02, 0x6D, 0x00, 0x00, 0x02, 0x6E, 0x00,
    0x00, 0x02, 0x6F, 0x00, 0x00, 0x02, 0x70, 0x00, 0x01, 0x02, 0x71, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The nine Setup bytes that reach the record all differ here, so a mixed-up offset shows: byte 228
// is 0x40 + 52 = 0x74, byte 259 is 0x93, and byte 260 is set to 0x5A. Being nonzero, they also
// stand out from the cleared record when a copy is left out.
std::vector<uint8_t> SetupPattern() {
  std::vector<uint8_t> S(681);
  for (size_t i = 0; i < S.size(); i++) S[i] = uint8_t(0x40 + i % 0xB0);  // never 0
  S[260] = 0x5A;
  return S;
}

// Copies with memcpy because the offsets in use, such as 5 and 137, are not aligned for a 64-bit
// store. Offset + 8 must not exceed the size of Bytes.
void Put64(std::vector<uint8_t> &Bytes, size_t Offset, uint64_t Value) { std::memcpy(&Bytes[Offset], &Value, 8); }

// The index is the slot number, so the order here is part of the interface. Slots 2 and 6 share
// one empty routine. The addresses are kept as integers to compare them with the bytes read from
// the record.
const uint64_t kRoutines[8] = {
    reinterpret_cast<uint64_t>(&RecordSmiScript),          reinterpret_cast<uint64_t>(&ClearIndexedBitEntry),
    reinterpret_cast<uint64_t>(&EmptyEntryPoint),          reinterpret_cast<uint64_t>(&RecordPciRegistersAndSmi),
    reinterpret_cast<uint64_t>(&ProgramSubsystemIdsEntry), reinterpret_cast<uint64_t>(&SetIndexedBitEntry),
    reinterpret_cast<uint64_t>(&EmptyEntryPoint),          reinterpret_cast<uint64_t>(&GetPlatformConfig),
};

}  // namespace

class PlatformRecordTest : public PlatformTest {
 protected:
  static std::vector<uint8_t> Bytes(const void *Address, size_t Size) {
    const uint8_t *P = static_cast<const uint8_t *>(Address);
    return std::vector<uint8_t>(P, P + Size);
  }
  // What the record must hold: entry points, table address, the Setup bytes (if any), the flag.
  static std::vector<uint8_t> ExpectedRecord(const PLATFORM_CONFIG_RECORD *Record, const std::vector<uint8_t> *Setup) {
    std::vector<uint8_t> E(1511, 0);
    for (int Slot = 0; Slot < 8; Slot++) Put64(E, 5 + 8 * Slot, kRoutines[Slot]);
    uint64_t Table;
    std::memcpy(&Table, reinterpret_cast<const uint8_t *>(Record) + 137, 8);
    Put64(E, 137, Table);
    if (Setup)
      for (auto [RecordOffset, SetupOffset] : vp::RecordMappings()) E[RecordOffset] = (*Setup)[SetupOffset];
    E[1510] = Setup ? 0 : 1;
    return E;
  }
  void CallGetPlatformConfig(const PLATFORM_CONFIG_RECORD *Record, void *Destination) {
    auto Routine =
        reinterpret_cast<decltype(&GetPlatformConfig)>(SlotAddress(Record, PLATFORM_SLOT_GET_PLATFORM_CONFIG));
    RunToCompletion([&] { Routine(Record, static_cast<PLATFORM_CONFIG_DATA *>(Destination)); });
  }
};

TEST_F(PlatformRecordTest, RecordWithoutSetup) {
  PLATFORM_CONFIG_RECORD *Record = Publish();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Bytes(Record, 1511), ExpectedRecord(Record, nullptr));
}

TEST_F(PlatformRecordTest, RecordWithSetup) {
  std::vector<uint8_t> Setup = SetupPattern();
  SetSetup(Setup);
  PLATFORM_CONFIG_RECORD *Record = Publish();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Bytes(Record, 1511), ExpectedRecord(Record, &Setup));
  // Repeats one byte as a plain number, independent of kRecordBytes: Setup byte 260 lands at 136,
  // directly before the table pointer at 137.
  EXPECT_EQ(Bytes(Record, 1511)[136], 0x5A);
}

TEST_F(PlatformRecordTest, EntryPointsAtOddOffsets) {
  PLATFORM_CONFIG_RECORD *Record = Publish();
  for (int Slot = 0; Slot < 8; Slot++) EXPECT_EQ(SlotAddress(Record, Slot), kRoutines[Slot]) << "slot " << Slot;
  EXPECT_EQ(SlotAddress(Record, 2), SlotAddress(Record, 6));
}

TEST_F(PlatformRecordTest, PublishedInNvsMemoryOnANewHandle) {
  PLATFORM_CONFIG_RECORD *Record = Publish();
  const vp::PoolBlock *RecordBlock = Board().FindPoolBlock(Record);
  ASSERT_NE(RecordBlock, nullptr);
  // The operating system leaves ACPI NVS memory alone and preserves it across S3 sleep, so the
  // record and the addresses in it stay in place. Boot-services memory would be reused after boot.
  EXPECT_EQ(RecordBlock->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(RecordBlock->Size, 1511u);
  std::vector<vp::InstalledProtocol> Installed = Board().DriverProtocols();
  ASSERT_EQ(Installed.size(), 1u);
  EXPECT_TRUE(GuidEquals(Installed[0].Guid, gPlatformConfigProtocolGuid));
  EXPECT_EQ(Installed[0].Interface, Record);
  // The protocol sits on a handle created by the installation and not on the driver's image
  // handle.
  EXPECT_NE(Installed[0].Handle, Board().ImageHandle);
  EXPECT_EQ(mPlatformConfigRecord, Record);
}

TEST_F(PlatformRecordTest, DataTableIsASeparateCopy) {
  PLATFORM_CONFIG_RECORD *Record = Publish();
  uint64_t Table;
  std::memcpy(&Table, reinterpret_cast<const uint8_t *>(Record) + 137, 8);
  const void *TableAddress = reinterpret_cast<const void *>(Table);
  EXPECT_NE(TableAddress, static_cast<const void *>(mPlatformDataTableTemplate));
  const vp::PoolBlock *Block = Board().FindPoolBlock(TableAddress);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(Block->Size, 112u);
  // Checks against the literal bytes, while the address check above shows that the record does not
  // point at the template itself.
  EXPECT_EQ(Bytes(TableAddress, 112), Bytes(kDataTable, 112));
}

// Installation comes last, after the record is cleared, filled from Setup and given its table. A
// component that finds the protocol therefore never sees a half-filled record.
TEST_F(PlatformRecordTest, ServiceOrder) {
  SetSetup(SetupPattern());
  Publish();
  std::vector<std::string> Names;
  for (const vp::ServiceCall &C : Board().Calls)
    if (C.Name.rfind("Pcd.", 0) != 0 && C.Id != vp::Service::LocateProtocol) Names.push_back(C.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"AllocatePool", "SetMem", "GetVariable", "AllocatePool", "CopyMem",
                                             "InstallProtocolInterface"}));
  // Calls.front() is taken from the unfiltered log, so not even a PCD or LocateProtocol call may
  // come before the record's allocation.
  EXPECT_EQ(Board().Calls.front().Args[0], uint64_t(EfiACPIMemoryNVS));
  EXPECT_EQ(Board().Calls.front().Args[1], 1511u);
}

TEST_F(PlatformRecordTest, GetPlatformConfigCopiesTenFields) {
  SetSetup(SetupPattern());
  PLATFORM_CONFIG_RECORD *Record = Publish();
  // A consumer writes the 32-bit field after publication; it is copied as it stands.
  const uint32_t Field313 = 0x11223344;
  std::memcpy(reinterpret_cast<uint8_t *>(Record) + 313, &Field313, 4);
  // 0xCC occurs in none of the copied bytes, so a skipped field and a write outside the ten fields
  // both show.
  std::vector<uint8_t> Destination(1441, 0xCC);
  CallGetPlatformConfig(Record, Destination.data());

  std::vector<uint8_t> Expected(1441, 0xCC);
  const uint8_t *Source = reinterpret_cast<const uint8_t *>(Record) + 69;
  // These are the record offsets of kRecordBytes less 69: 136 gives 67 and 989 gives 920. The
  // 32-bit field at 313 becomes 244 in the same way.
  for (size_t Offset : {67, 241, 367, 454, 717, 721, 722, 723, 920}) Expected[Offset] = Source[Offset];
  std::memcpy(&Expected[244], &Field313, 4);
  EXPECT_EQ(Destination, Expected);  // the table address at 68 is not copied
  EXPECT_EQ(Destination[67], 0x5A);
}

// With SetupMissing set to 1 the routine returns without touching the destination, so a caller
// that needs defined values must put them there before the call.
TEST_F(PlatformRecordTest, GetPlatformConfigWithoutSetupWritesNothing) {
  PLATFORM_CONFIG_RECORD *Record = Publish();
  std::vector<uint8_t> Destination(1441, 0xCC);
  CallGetPlatformConfig(Record, Destination.data());
  EXPECT_EQ(Destination, std::vector<uint8_t>(1441, 0xCC));
}

TEST_F(PlatformRecordTest, EmptySlotsDoNothing) {
  PLATFORM_CONFIG_RECORD *Record = Publish();
  // The save state is present so that a boot-script call made by a slot would be logged. It is
  // installed before the call count is taken, which keeps the setup out of the comparison.
  vp::S3SaveState().Install();
  std::vector<uint8_t> Before = Bytes(Record, 1511);
  size_t Calls = Board().Calls.size();
  for (int Slot : {2, 6}) {
    auto Routine = reinterpret_cast<decltype(&EmptyEntryPoint)>(SlotAddress(Record, Slot));
    RunToCompletion([&] { Routine(NULL, NULL, NULL, 0); });
  }
  EXPECT_EQ(Board().Calls.size(), Calls);
  EXPECT_TRUE(Board().Cpu.Mmio.empty());
  EXPECT_TRUE(vp::S3SaveState().Calls().empty());
  EXPECT_EQ(Bytes(Record, 1511), Before);
}

TEST_F(PlatformRecordTest, FailurePaths) {
  struct Case {
    const char *Name;
    vp::FaultRule Fault;
    EFI_STATUS Status;
    bool Published;
    size_t PcdCalls;
    // Counts the allocations that remain: 0 when the record failed, 1 when only the record exists,
    // 2 with the table as well.
    size_t NvsBlocks;
  };
  // The two allocations are told apart by size, 1511 or 112. The PCD calls come before the table's
  // allocation, hence 47 even when that fails; it is 47 and not 46 because the pattern's value at
  // 669 is large enough for token 781 to be written. A warning from the installation is passed on,
  // yet the record is published.
  const Case Cases[] = {
      {"record allocation", {.Service = vp::Service::AllocatePool, .Arg1 = 1511}, EFI_OUT_OF_RESOURCES, false, 0, 0},
      {"table allocation", {.Service = vp::Service::AllocatePool, .Arg1 = 112}, EFI_OUT_OF_RESOURCES, false, 47, 1},
      {"install",
       {.Service = vp::Service::InstallProtocolInterface, .Status = EFI_INVALID_PARAMETER},
       EFI_INVALID_PARAMETER,
       false,
       47,
       2},
      {"install warning",
       {.Service = vp::Service::InstallProtocolInterface, .Status = EFI_WARN_STALE_DATA, .Perform = true},
       EFI_WARN_STALE_DATA,
       true,
       47,
       2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // gtest runs SetUp once per test, so each row resets the board and repeats it by hand. The
    // fault is added afterwards, when Setup is already stored.
    Board().Reset();
    SetUp();
    SetSetup(SetupPattern());
    Board().AddFault(C.Fault);
    EXPECT_EQ(RunEntry(), C.Status);
    EXPECT_EQ(Board().FindProtocol(gPlatformConfigProtocolGuid) != nullptr, C.Published);
    EXPECT_EQ(Board().PcdLog.size(), C.PcdCalls);
    size_t Nvs = 0;
    for (const vp::PoolBlock &B : Board().Pool) Nvs += B.Type == EfiACPIMemoryNVS;
    EXPECT_EQ(Nvs, C.NvsBlocks);
    // A failed record allocation ends the entry at once: nothing is cleared and Setup is not read.
    if (C.NvsBlocks == 0) {
      EXPECT_EQ(Board().CountCalls(vp::Service::SetMem), 0u);
      EXPECT_EQ(Board().CountCalls(vp::Service::GetVariable), 0u);
    } else {
      // The record stays allocated and filled.
      EXPECT_EQ(SlotAddress(mPlatformConfigRecord, 0), kRoutines[0]);
      EXPECT_EQ(mPlatformConfigRecord->SetupMissing, 0);
    }
  }
}

TEST_F(PlatformRecordTest, EntryKeepsItsFirstServiceTables) {
  Publish();
  // The same contents at another address: the second entry can run normally, and the pointer
  // checks below can still tell the first table from the second.
  EFI_SYSTEM_TABLE *Other = Board().ArenaNew<EFI_SYSTEM_TABLE>();
  *Other = *Board().SystemTable;
  RunToCompletion([&] { PlatformConfigEntry(Board().NewHandle(), Other); });
  EXPECT_EQ(mEntrySystemTable, Board().SystemTable);
  EXPECT_EQ(mEntryBootServices, Board().BootServices);
  EXPECT_EQ(mEntryRuntimeServices, Board().RuntimeServices);
  EXPECT_EQ(mEntryImageHandle, Board().ImageHandle);
}

// The script grows across the calls, so the sizes are running totals: 5 entries from the SMI
// script, 10 more from the PCI registers and 6 more from the subsystem IDs. Changing what one slot
// records shifts the later numbers too.
TEST_F(PlatformRecordTest, SlotsWorkThroughThePublishedRecord) {
  vp::S3SaveState().Install();
  vp::PciRootBridgeIo().Install();
  PLATFORM_CONFIG_RECORD *Record = Publish();
  CallSlot(Record, PLATFORM_SLOT_RECORD_SMI_SCRIPT);
  EXPECT_EQ(vp::S3SaveState().Script().size(), 5u);
  CallSlot(Record, PLATFORM_SLOT_RECORD_PCI_REGISTERS);
  EXPECT_EQ(vp::S3SaveState().Script().size(), 15u);
  CallSlot(Record, PLATFORM_SLOT_PROGRAM_SUBSYSTEM_IDS);
  EXPECT_EQ(vp::S3SaveState().Script().size(), 21u);
  CallSlot(Record, PLATFORM_SLOT_CLEAR_INDEXED_BIT);
  // The cleared bit is read at (0, 16, 0) and the set bit at (0, 16, 1), each directly after its
  // own call.
  EXPECT_EQ(vp::PciBus().Find(0, 16, 0)->IndexedFile[4] & INDEXED_BIT_MASK, 0u);
  CallSlot(Record, PLATFORM_SLOT_SET_INDEXED_BIT);
  EXPECT_EQ(vp::PciBus().Find(0, 16, 1)->IndexedFile[4] & INDEXED_BIT_MASK, INDEXED_BIT_MASK);
}
