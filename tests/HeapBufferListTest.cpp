// The heap buffer list: migration out of the HOBs, adoption of a published list, lookups and
// the failure paths.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Entry/Entry.h"
#include "Firmware/Guids.h"
#include "Fixture.h"
#include "HeapBufferList/HeapBufferList.h"
#include "VirtualPlatform/HeapBufferHobs.h"

namespace {

// Drives InitHeapBufferList, LocateHeapBuffer and FindHobList on a simulated board and checks the
// resulting list, pool blocks, service calls and port writes. A test adds HOBs to the board's
// builder, lets Start close and install them and run the start-up steps, then walks the list with
// Nodes or Handles and queries it with Lookup. Results are read from driver globals such as
// mHeapBufferListHead and mHobListCache. HOBs have to be added before Start, because it writes the
// end marker. Tests that call Start once per case reset the board first and add the hand-off HOB
// again.
std::vector<uint8_t> Bytes(const std::string &Text) { return std::vector<uint8_t>(Text.begin(), Text.end()); }

// Snapshot of a lookup's status and its two output fields, taken after the driver has returned.
struct Found {
  UINT32 Status;
  UINT32 Size;
  VOID *Data;
};

class HeapBufferListTest : public DriverTest {
 protected:
  // A HOB list that begins with the hand-off HOB; further HOBs go through Hobs().
  vp::HobListBuilder &Hobs() { return Board().Hobs; }
  void Add(const vp::HeapBuffer &Buffer) { vp::AddHeapBufferHob(Board().Hobs, Buffer); }
  // Runs once per test, not once per case: after Board().Reset() a loop has to call Handoff()
  // itself.
  void SetUp() override {
    DriverTest::SetUp();
    Hobs().Handoff();
  }

  // Start-up steps 1 to 3, as the image entry runs them.
  void Start(bool FindFirst = true) {
    // The end marker closes whatever was added so far; a HOB added later would lie behind it and
    // not be walked.
    Hobs().End();
    HobList = Hobs().Install();
    RunToCompletion([&] {
      // The tests call the start-up steps directly, so they fill in the two table pointers that
      // those steps work with.
      mSystemTable = Board().SystemTable;
      mBootServices = Board().BootServices;
      // Passing false leaves mHobListCache untouched, which lets a test prove that
      // InitHeapBufferList did not look for the HOB list itself.
      if (FindFirst) FindHobList();
      InitHeapBufferList();
    });
  }

  Found Lookup(UINT32 Handle) {
    // Size and Data start with junk, so a miss that reports 0 and NULL shows that the driver
    // cleared them.
    HEAP_BUFFER_LOOKUP Request = {Handle, 0xDEADBEEF, reinterpret_cast<VOID *>(0x1234)};
    UINT32 Status = 0xFF;
    RunToCompletion([&] { Status = LocateHeapBuffer(&Request); });
    // The handle is input only; the driver must leave it as the caller set it.
    EXPECT_EQ(Request.Handle, Handle);
    return {Status, Request.Size, Request.Data};
  }

  // Follows the forward links and checks at each node that BackLink names the node before it. The
  // final check closes the ring: Head->BackLink must be the last node, or Head itself when the
  // list is empty. The cast works because the link is the first member of the node.
  std::vector<HEAP_BUFFER_NODE *> Nodes() const {
    std::vector<HEAP_BUFFER_NODE *> Out;
    LIST_ENTRY *Head = mHeapBufferListHead;
    LIST_ENTRY *Previous = Head;
    for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      EXPECT_EQ(Link->BackLink, Previous);
      Previous = Link;
      Out.push_back(reinterpret_cast<HEAP_BUFFER_NODE *>(Link));
    }
    EXPECT_EQ(Head->BackLink, Previous);
    return Out;
  }

  std::vector<UINT32> Handles() const {
    std::vector<UINT32> Out;
    for (HEAP_BUFFER_NODE *Node : Nodes()) Out.push_back(Node->Header.Handle);
    return Out;
  }

  // The driver's own list, published once with its own instance.
  void ExpectOwnListPublished() {
    // The head has to be the one inside the driver's own protocol structure; an adopted list would
    // have its head elsewhere.
    EXPECT_EQ(mHeapBufferListHead, &mHeapBufferListProtocol.BufferList);
    EXPECT_EQ(mHeapBufferListProtocol.Revision, 1u);
    std::vector<vp::InstalledProtocol> Installed = Board().DriverProtocols();
    // Guards Installed[0] below. An ASSERT in a helper leaves the helper only, so the calling test
    // still runs on.
    ASSERT_EQ(Installed.size(), 1u);
    EXPECT_TRUE(GuidEquals(Installed[0].Guid, gHeapBufferListProtocolGuid));
    EXPECT_EQ(Installed[0].Interface, &mHeapBufferListProtocol);
  }

  void *HobList = nullptr;
};

TEST_F(HeapBufferListTest, MovesMarkedBuffersInHobOrderIntoThePoolTheirSelectorNames) {
  struct Case {
    UINT32 Handle;
    UINT8 Selector;
    EFI_MEMORY_TYPE Pool;
    std::string Data;
  };
  // The handles are out of numeric order, so a list sorted by handle would fail. Selector 8 alone
  // leads to runtime pool; its neighbours 7 and 9 show that the driver compares for equality and
  // not for a range.
  const std::vector<Case> Cases = {
      {0x30, 8, EfiRuntimeServicesData, "runtime"},
      {0x10, 0, EfiBootServicesData, "boot, selector 0"},
      {0x20, 7, EfiBootServicesData, "seven"},
      {0x05, 9, EfiBootServicesData, "selector nine, thirteen+"},
  };
  for (const Case &C : Cases) {
    vp::HeapBuffer Buffer{C.Handle, Bytes(C.Data), C.Selector};
    // Distinct values in the reserved bytes make the comparison below notice a header that was
    // rebuilt field by field instead of copied whole.
    Buffer.Reserved[0] = 0x5A;
    Buffer.Reserved[1] = (UINT8)C.Handle;
    Add(Buffer);
    const UINT8 Padding[8] = {};
    Hobs().Raw(0x0003, 16, Padding, sizeof Padding);  // another HOB type between the buffers
  }
  Start();

  ExpectOwnListPublished();
  std::vector<HEAP_BUFFER_NODE *> List = Nodes();
  ASSERT_EQ(List.size(), Cases.size());
  for (size_t i = 0; i < Cases.size(); i++) {
    SCOPED_TRACE(Cases[i].Data);
    const Case &C = Cases[i];
    HEAP_BUFFER_NODE *Node = List[i];
    const vp::PoolBlock *Block = Board().FindPoolBlock(Node);
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(Block->Type, C.Pool);
    // A node is 16 bytes of links, a 16-byte header and then the data: "runtime" has 7 bytes, so
    // its block takes 39.
    EXPECT_EQ(Block->Size, C.Data.size() + 32);
    vp::HeapBuffer Expected{C.Handle, Bytes(C.Data), C.Selector};
    Expected.Reserved[0] = 0x5A;
    Expected.Reserved[1] = (UINT8)C.Handle;
    // Takes header and data straight from the node; they must equal the bytes the HOB carried
    // after its GUID.
    std::vector<uint8_t> Copy(reinterpret_cast<uint8_t *>(&Node->Header),
                              reinterpret_cast<uint8_t *>(&Node->Header) + 16 + C.Data.size());
    EXPECT_EQ(Copy, vp::HeapBufferHobData(Expected));

    Found F = Lookup(C.Handle);
    EXPECT_EQ(F.Status, HEAP_BUFFER_FOUND);
    EXPECT_EQ(F.Size, C.Data.size());
    // The lookup hands out a pointer into the node itself, not a second copy.
    EXPECT_EQ(F.Data, Node->Data);
  }
  // The protocol is installed after the last node was made.
  size_t LastAllocation = 0, Install = 0;
  // Later hits overwrite earlier ones, so both indexes end at the last call of their kind. Had
  // neither service been called, both would stay 0 and the strict comparison would fail.
  for (size_t i = 0; i < Board().Calls.size(); i++) {
    if (Board().Calls[i].Id == vp::Service::AllocatePool) LastAllocation = i;
    if (Board().Calls[i].Id == vp::Service::InstallProtocolInterface) Install = i;
  }
  EXPECT_LT(LastAllocation, Install);
}

TEST_F(HeapBufferListTest, PassesOverHobsThatAreNotMarkedHeapBuffers) {
  const EFI_GUID OtherGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  vp::HeapBuffer Marked{0x77, Bytes("kept")};
  // Valid heap buffer contents, so that in the last two cases the GUID or the HOB type is the one
  // thing wrong.
  std::vector<uint8_t> HeapData = vp::HeapBufferHobData({0x66, Bytes("not mine")});
  struct Case {
    const char *Name;
    std::function<void()> AddHob;
  };
  const std::vector<Case> Cases = {
      {"wrong signature",
       [&] {
         Add({0x66, Bytes("x"), 0, 1, 0x50414549});
       }},
      {"Migrate 0",
       [&] {
         Add({0x66, Bytes("x"), 0, 0});
       }},
      {"Migrate 2",
       [&] {
         // Shows that Migrate has to be exactly 1; a test for non-zero would move this buffer.
         Add({0x66, Bytes("x"), 8, 2});
       }},
      {"GUID HOB of another name", [&] { Hobs().Guid(OtherGuid, HeapData.data(), HeapData.size()); }},
      {"another HOB type with the heap-buffer name",
       [&] {
         std::vector<uint8_t> Payload(16 + HeapData.size());
         std::memcpy(Payload.data(), &gHeapBufferHobGuid, 16);
         std::memcpy(Payload.data() + 16, HeapData.data(), HeapData.size());
         Hobs().Raw(0x0003, (uint16_t)(8 + Payload.size()), Payload.data(), Payload.size());
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    Hobs().Handoff();
    C.AddHob();
    Add(Marked);
    Start();
    ExpectOwnListPublished();
    EXPECT_EQ(Handles(), std::vector<UINT32>{0x77});
    // One allocation, for the marked buffer: a HOB that is passed over must not cost a pool block
    // either.
    EXPECT_EQ(Board().CountCalls(vp::Service::AllocatePool), 1u);
    EXPECT_EQ(Lookup(0x66).Status, HEAP_BUFFER_NOT_FOUND);
  }
}

TEST_F(HeapBufferListTest, WithoutHeapBuffersTheEmptyListIsPublished) {
  Start();
  ExpectOwnListPublished();
  EXPECT_TRUE(Nodes().empty());
  // The list head is part of the protocol structure, so publishing an empty list needs no pool.
  EXPECT_EQ(Board().CountCalls(vp::Service::AllocatePool), 0u);
  Found F = Lookup(0xA014);
  EXPECT_EQ(F.Status, HEAP_BUFFER_NOT_FOUND);
  EXPECT_EQ(F.Size, 0u);
  EXPECT_EQ(F.Data, nullptr);
}

TEST_F(HeapBufferListTest, WithoutHobListNothingIsMovedAndTheListIsPublished) {
  // Install() is not called here, so the hand-off HOB from SetUp stays in the builder and the
  // configuration table has no HOB list to offer.
  RunToCompletion([&] {
    mSystemTable = Board().SystemTable;
    mBootServices = Board().BootServices;
    EXPECT_EQ(FindHobList(), nullptr);
    InitHeapBufferList();
  });
  ExpectOwnListPublished();
  EXPECT_TRUE(Nodes().empty());
}

TEST_F(HeapBufferListTest, SizeZeroBufferGetsAHeaderOnlyNode) {
  Add({0x42, {}});
  Start();
  std::vector<HEAP_BUFFER_NODE *> List = Nodes();
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(Board().FindPoolBlock(List[0])->Size, 32u);
  Found F = Lookup(0x42);
  EXPECT_EQ(F.Status, HEAP_BUFFER_FOUND);
  EXPECT_EQ(F.Size, 0u);
  // With no data, Data points just past the 32-byte block. It is valid as an address but must not
  // be read through.
  EXPECT_EQ(F.Data, reinterpret_cast<UINT8 *>(List[0]) + 32);
}

TEST_F(HeapBufferListTest, DuplicateHandlesAreBothMovedAndTheFirstIsFound) {
  Add({0x9, Bytes("first")});
  Add({0x9, Bytes("second one")});
  Start();
  std::vector<HEAP_BUFFER_NODE *> List = Nodes();
  ASSERT_EQ(List.size(), 2u);
  // Both nodes match; the lookup stops at the one nearer the head, which is the one whose HOB came
  // first. The sizes 5 and 10 tell them apart.
  Found F = Lookup(0x9);
  EXPECT_EQ(F.Status, HEAP_BUFFER_FOUND);
  EXPECT_EQ(F.Data, List[0]->Data);
  EXPECT_EQ(F.Size, 5u);
  EXPECT_EQ(std::memcmp(F.Data, "first", 5), 0);
}

TEST_F(HeapBufferListTest, LookupThatMissesClearsSizeAndData) {
  Add({0x1, Bytes("one")});
  Add({0x3, Bytes("three")});
  Start();
  // Covers a handle below those in the list, one between them, one above and the largest possible.
  for (UINT32 Handle : {0x0u, 0x2u, 0xA014u, 0xFFFFFFFFu}) {
    Found F = Lookup(Handle);
    EXPECT_EQ(F.Status, HEAP_BUFFER_NOT_FOUND) << Handle;
    EXPECT_EQ(F.Size, 0u);
    EXPECT_EQ(F.Data, nullptr);
  }
}

TEST_F(HeapBufferListTest, WalkEndsAtTheFirstEndOfListHob) {
  Add({0x1, Bytes("before")});
  // Start adds a second end marker after the later buffer, so a walk that ran past this one would
  // pick up handle 0x2.
  Hobs().End();
  Add({0x2, Bytes("after the end")});
  Start();
  EXPECT_EQ(Handles(), std::vector<UINT32>{0x1});
}

// A HOB whose length does not even cover its header cannot lead to the next HOB (a length of 0
// would hold the walk on the same HOB for ever): the walk ends there.
TEST_F(HeapBufferListTest, WalkEndsAtAHobShorterThanItsHeader) {
  // The HOB header is 8 bytes long, so 7 is the largest length that must still end the walk.
  for (uint16_t Length : {0, 4, 7}) {
    SCOPED_TRACE(Length);
    Board().Reset();
    Hobs().Handoff();
    Add({0x1, Bytes("before")});
    Hobs().Raw(0x0003, Length);
    Add({0x2, Bytes("after")});
    Start();
    EXPECT_EQ(Handles(), std::vector<UINT32>{0x1});
    ExpectOwnListPublished();
  }
}

// Nothing is read past a HOB: a heap-buffer HOB whose header claims more data than the HOB
// holds, or that is too short for its headers, is passed over; the walk goes on after it.
TEST_F(HeapBufferListTest, HobThatDoesNotHoldItsBufferIsPassedOver) {
  struct Case {
    const char *Name;
    std::optional<uint32_t> HeaderSize;  // the header's Size; the HOB holds 8 data bytes
    std::optional<uint16_t> HobLength;   // the HOB's length, when it is not the full one
    bool Moved;
  };
  // The full HOB is 8 bytes of header, 16 of GUID, 16 of heap buffer header and 8 of data: 48. Cut
  // to 44 it holds 4 of the 8 data bytes its header claims, cut to 32 half of the heap buffer
  // header, and cut to 16 half of the GUID. A Size of 5 is accepted because it lies within the 8
  // bytes present.
  const Case Cases[] = {
      {"Size as the HOB holds", std::nullopt, std::nullopt, true},
      {"Size below what the HOB holds", 5, std::nullopt, true},
      {"Size one byte beyond the HOB", 9, std::nullopt, false},
      {"Size far beyond the HOB", 0x00100000, std::nullopt, false},
      {"HOB cut inside the data", std::nullopt, 24 + 16 + 4, false},
      {"HOB cut inside the heap buffer header", std::nullopt, 24 + 8, false},
      {"HOB cut inside the GUID", std::nullopt, 16, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    Hobs().Handoff();
    vp::HeapBuffer Odd{0x1, Bytes("8 bytes!")};
    Odd.HeaderSize = C.HeaderSize;
    std::vector<uint8_t> Payload(16, 0);
    std::memcpy(Payload.data(), &gHeapBufferHobGuid, 16);
    std::vector<uint8_t> Data = vp::HeapBufferHobData(Odd);
    Payload.insert(Payload.end(), Data.begin(), Data.end());
    uint16_t Length = C.HobLength.value_or((uint16_t)(8 + Payload.size()));
    // The payload is cut along with the length, so the next HOB starts exactly where the length
    // says and the walk can reach it.
    Payload.resize(Length - 8);
    Hobs().Raw(0x0004, Length, Payload.data(), Payload.size());
    Add({0x2, Bytes("after")});
    Start();
    std::vector<UINT32> Expected = C.Moved ? std::vector<UINT32>{0x1, 0x2} : std::vector<UINT32>{0x2};
    EXPECT_EQ(Handles(), Expected);
    ExpectOwnListPublished();
  }
}

TEST_F(HeapBufferListTest, AdoptsAPublishedListWithoutReadingHobsOrInstalling) {
  struct Case {
    const char *Name;
    EFI_STATUS LocateStatus;
  };
  // A warning status is not an error, so a list located with one must be adopted just the same.
  for (const Case &C : {Case{"success", EFI_SUCCESS}, Case{"warning", EFI_WARN_STALE_DATA}}) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    Hobs().Handoff();
    Add({0x1, Bytes("in the HOB")});
    auto *Foreign = static_cast<HEAP_BUFFER_LIST_PROTOCOL *>(vp::PublishForeignHeapBufferList({
        {0x5, Bytes("bad"), 0, 1, 0x50414549},  // not a heap buffer: never matched
        {0x5, Bytes("theirs")},
    }));
    // Perform lets the lookup do its work and deliver the interface while still returning the
    // warning.
    if (C.LocateStatus != EFI_SUCCESS)
      Board().AddFault({.Service = vp::Service::LocateProtocol,
                        .Status = C.LocateStatus,
                        .Perform = true,
                        .Guid = gHeapBufferListProtocolGuid});
    Start(/*FindFirst=*/false);

    EXPECT_EQ(mHeapBufferListHead, &Foreign->BufferList);
    EXPECT_EQ(mHobListCache, nullptr);  // the HOB list was never looked up
    EXPECT_EQ(Board().CountCalls(vp::Service::AllocatePool), 0u);
    EXPECT_EQ(Board().CountCalls(vp::Service::InstallProtocolInterface), 0u);
    // This buffer exists in the HOB alone; finding it would mean that the driver had moved it into
    // the foreign list.
    EXPECT_EQ(Lookup(0x1).Status, HEAP_BUFFER_NOT_FOUND);
    Found F = Lookup(0x5);
    EXPECT_EQ(F.Status, HEAP_BUFFER_FOUND);
    ASSERT_EQ(F.Size, 6u);
    EXPECT_EQ(std::memcmp(F.Data, "theirs", 6), 0);
  }
}

// A lookup that fails, or that finds a list published with a NULL interface (no head to use),
// leaves the driver to build, fill and publish its own.
TEST_F(HeapBufferListTest, ListNotFoundOrPublishedAsNullBuildsTheDriversOwnList) {
  struct Case {
    const char *Name;
    std::function<void()> Arrange;
  } Cases[] = {
      {"lookup error",
       [this] {
         // A usable list is published, but the lookup reports an error, so the driver must not
         // touch the foreign list.
         vp::PublishForeignHeapBufferList({{0x5, Bytes("theirs")}});
         Board().AddFault(
             {.Service = vp::Service::LocateProtocol, .Status = EFI_NOT_FOUND, .Guid = gHeapBufferListProtocolGuid});
       }},
      {"NULL interface", [this] { Board().InstallProtocol(gHeapBufferListProtocolGuid, nullptr); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    Hobs().Handoff();
    C.Arrange();
    Add({0x1, Bytes("mine")});
    Start();
    ExpectOwnListPublished();
    EXPECT_EQ(Handles(), std::vector<UINT32>{0x1});
    Found F = Lookup(0x1);
    EXPECT_EQ(F.Status, HEAP_BUFFER_FOUND);
    EXPECT_EQ(F.Size, 4u);
  }
}

// Each failure stops with its code when the probe answers; the driver then carries on.
TEST_F(HeapBufferListTest, FailuresStopWithTheirCodeAndTheDriverCarriesOn) {
  struct Case {
    const char *Name;
    vp::FaultRule Fault;
    UINT32 Code;
    // Handles still expected in the list. A failed allocation loses that one buffer, and the walk
    // goes on with the next.
    std::vector<UINT32> Listed;
    bool Published;
  };
  // A fault strikes once: without runtime pool handle 0x1 is lost, yet 0x3, also for runtime pool,
  // is moved. An install warning stops with the same code as an error, unlike a warning from
  // LocateProtocol, but the protocol does get published.
  const std::vector<Case> Cases = {
      {"no runtime pool", {.Service = vp::Service::AllocatePool, .Arg0 = EfiRuntimeServicesData}, 0x70177, {0x2, 0x3}, true},
      {"no boot-services pool", {.Service = vp::Service::AllocatePool, .Arg0 = EfiBootServicesData}, 0x70180, {0x1, 0x3}, true},
      {"install error",
       {.Service = vp::Service::InstallProtocolInterface, .Status = EFI_OUT_OF_RESOURCES, .Guid = gHeapBufferListProtocolGuid},
       0x70268,
       {0x1, 0x2, 0x3},
       false},
      {"install warning",
       {.Service = vp::Service::InstallProtocolInterface,
        .Status = EFI_WARN_STALE_DATA,
        .Perform = true,
        .Guid = gHeapBufferListProtocolGuid},
       0x70268,
       {0x1, 0x2, 0x3},
       true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    Board().Cpu.Probe.Answers = true;
    Board().AddFault(C.Fault);
    Hobs().Handoff();
    Add({0x1, Bytes("runtime"), 8});
    Add({0x2, Bytes("boot"), 0});
    Add({0x3, Bytes("runtime again"), 8});
    Start();

    // Exactly two port accesses are expected: 0xDEAD in 2 bytes at port 0xE0, then the stop code
    // in 4 bytes at port 0x80.
    std::vector<vp::PortAccess> Expected = {{0xE0, 2, true, 0xDEAD}, {0x80, 4, true, C.Code}};
    ASSERT_EQ(Board().Cpu.Ports.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ(Board().Cpu.Ports[i].Port, Expected[i].Port);
      EXPECT_EQ(Board().Cpu.Ports[i].Width, Expected[i].Width);
      EXPECT_EQ(Board().Cpu.Ports[i].Value, Expected[i].Value);
    }
    // The head stays set even when the install failed, so the driver's own lookups work without a
    // published protocol.
    EXPECT_EQ(mHeapBufferListHead, &mHeapBufferListProtocol.BufferList);
    EXPECT_EQ(Handles(), C.Listed);
    EXPECT_EQ(Board().FindProtocol(gHeapBufferListProtocolGuid) != nullptr, C.Published);
    for (UINT32 Handle : C.Listed) EXPECT_EQ(Lookup(Handle).Status, HEAP_BUFFER_FOUND);
  }
}

// Without the probe's answer a failed allocation ends in the endless stop display.
TEST_F(HeapBufferListTest, FailedAllocationStopsForGood) {
  Board().AddFault({.Service = vp::Service::AllocatePool});
  // Ends the otherwise endless display after three writes to port 0x80, which also guarantees that
  // the two entries read below exist.
  Board().Cpu.StopWhen = [&] { return Board().Cpu.PortWrites(0x80).size() >= 3; };
  Add({0x1, Bytes("boot")});
  Hobs().End();
  Hobs().Install();
  // Run is used here because the driver does not return; Completed must come back false.
  vp::RunResult Result = Run([&] {
    mSystemTable = Board().SystemTable;
    mBootServices = Board().BootServices;
    InitHeapBufferList();
  });
  EXPECT_FALSE(Result.Completed);
  EXPECT_EQ(Board().Cpu.PortWrites(0x80)[0], 0x70180u);
  EXPECT_EQ(Board().Cpu.PortWrites(0x80)[1], 0x800000DEu);  // the first scrolled value
  EXPECT_EQ(Board().CountCalls(vp::Service::InstallProtocolInterface), 0u);
}

TEST_F(HeapBufferListTest, FindHobListSearchesTheConfigurationTableUntilFoundThenKeepsIt) {
  const EFI_GUID OtherGuid = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
  static UINT64 OtherTable;
  Board().AddConfigurationTable(OtherGuid, &OtherTable);
  // A non-null start value proves that the NULL checked below came from FindHobList.
  VOID *First = reinterpret_cast<VOID *>(1);
  RunToCompletion([&] {
    mSystemTable = Board().SystemTable;
    First = FindHobList();
  });
  EXPECT_EQ(First, nullptr);
  // A miss must not be remembered, or the search after Install() could not succeed.
  EXPECT_EQ(mHobListCache, nullptr);

  Hobs().End();
  void *List = Hobs().Install();
  VOID *Second = nullptr, *Third = nullptr;
  RunToCompletion([&] { Second = FindHobList(); });
  // With the table count at 0 a new search would find nothing, so the third answer can come from
  // the cache alone.
  Board().SystemTable->NumberOfTableEntries = 0;
  RunToCompletion([&] { Third = FindHobList(); });
  EXPECT_EQ(Second, List);
  EXPECT_EQ(Third, List);
  EXPECT_EQ(mHobListCache, List);
}

}  // namespace
