// The pool, memory and PCD helpers.
#include <cstring>
#include <optional>
#include <vector>

#include "Entry/Entry.h"
#include "Entry/Helpers.h"
#include "Firmware/Guids.h"
#include "Fixture.h"

namespace {

// Calls the memory, pool and PCD helpers directly and compares their results with the C library or
// with what the simulated board recorded. SetUp fills in the system table and boot services
// pointers, so no test has to run the driver's entry first. The copy and clear tests compare whole
// buffers, which also catches writes outside the range. The allocation and PCD tests inject faults
// or remove the protocol, then look at the returned pointer and the recorded pool blocks or
// service calls.
class HelpersTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    mSystemTable = Board().SystemTable;
    mBootServices = Board().BootServices;
  }
};

// Every copy must leave the buffer as memmove would: the destination holds the source bytes as
// they were before the copy, and nothing outside the destination changes.
TEST_F(HelpersTest, CopyBytesCopiesOverlappingRangesInEitherDirection) {
  struct Case {
    const char *Name;
    size_t Destination, Source, Length;
  };
  // With the destination 3 above the source, a plain forward copy would overwrite byte 11 with
  // byte 8 before reading it; 3 below, a backward copy fails in the same way. Length 13 is one
  // 8-byte unit and 5 single bytes, so both step sizes and the change between them are covered.
  const Case Cases[] = {
      {"disjoint, destination above", 40, 0, 13},
      {"disjoint, destination below", 0, 40, 13},
      {"overlap, destination above by 3", 11, 8, 29},
      {"overlap, destination below by 3", 8, 11, 29},
      {"overlap, destination above by 1", 9, 8, 20},
      {"overlap, destination below by 1", 8, 9, 20},
      {"overlap, destination above by 8", 16, 8, 24},
      {"same place", 8, 8, 21},
      {"one unit and five bytes", 33, 3, 13},
      {"whole units only", 32, 0, 16},
      {"bytes only", 32, 1, 7},
      {"length 0", 9, 8, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Buffer(64), Expected(64);
    // Multiplying by 7 gives 64 different byte values even after the cut to 8 bits, so a byte
    // copied from the wrong place shows up.
    for (size_t i = 0; i < Buffer.size(); i++) Buffer[i] = (uint8_t)(i * 7 + 1);
    Expected = Buffer;
    std::memmove(&Expected[C.Destination], &Expected[C.Source], C.Length);
    VOID *Result = nullptr;
    RunToCompletion([&] { Result = CopyBytes(&Buffer[C.Destination], &Buffer[C.Source], C.Length); });
    EXPECT_EQ(Result, &Buffer[C.Destination]);
    EXPECT_EQ(Buffer, Expected);
  }
}

TEST_F(HelpersTest, ZeroBytesClearsExactlyTheLengthGiven) {
  for (size_t Length : {0, 1, 7, 8, 13, 16, 31}) {
    SCOPED_TRACE(Length);
    // Clearing starts at offset 3, leaving 3 guard bytes in front and, at the longest length of
    // 31, 14 behind. Both sides must keep 0xEE.
    std::vector<uint8_t> Buffer(48, 0xEE), Expected(48, 0xEE);
    std::memset(&Expected[3], 0, Length);
    VOID *Result = nullptr;
    RunToCompletion([&] { Result = ZeroBytes(&Buffer[3], Length); });
    EXPECT_EQ(Result, &Buffer[3]);
    EXPECT_EQ(Buffer, Expected);
  }
}

TEST_F(HelpersTest, AllocateBootPoolTakesBootServicesDataAndTurnsErrorsIntoNull) {
  VOID *Block = nullptr;
  RunToCompletion([&] { Block = AllocateBootPool(24); });
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Board().FindPoolBlock(Block)->Type, EfiBootServicesData);
  EXPECT_EQ(Board().FindPoolBlock(Block)->Size, 24u);

  Board().AddFault({.Service = vp::Service::AllocatePool, .Status = EFI_OUT_OF_RESOURCES});
  // Block still holds the address from the first call, so NULL here has to come from the failed
  // one.
  RunToCompletion([&] { Block = AllocateBootPool(24); });
  EXPECT_EQ(Block, nullptr);
}

TEST_F(HelpersTest, AllocateClearedPool) {
  struct Case {
    const char *Name;
    EFI_MEMORY_TYPE Type;
    size_t Size;
    std::optional<EFI_STATUS> Fault;  // performed when a warning
    bool Obtained;
  };
  const Case Cases[] = {
      {"runtime pool, cleared", EfiRuntimeServicesData, 16, {}, true},
      {"ACPI NVS, odd size", EfiACPIMemoryNVS, 13, {}, true},
      {"size 0: the firmware's buffer as given", EfiBootServicesData, 0, {}, true},
      {"error: NULL", EfiRuntimeServicesData, 16, EFI_OUT_OF_RESOURCES, false},
      {"warning: the buffer", EfiRuntimeServicesData, 16, EFI_WARN_STALE_DATA, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Only the faults are cleared, not the board, so pool blocks pile up from case to case and the
    // count is taken before each call.
    Board().Faults.clear();
    // An error suppresses the allocation, while a warning still performs it, so the warning case
    // must return a real, cleared buffer.
    if (C.Fault) Board().AddFault({.Service = vp::Service::AllocatePool, .Status = *C.Fault, .Perform = !EFI_ERROR(*C.Fault)});
    size_t Before = Board().Pool.size();
    VOID *Block = reinterpret_cast<VOID *>(1);
    RunToCompletion([&] { Block = AllocateClearedPool(C.Type, C.Size); });
    if (!C.Obtained) {
      EXPECT_EQ(Block, nullptr);
      continue;
    }
    ASSERT_EQ(Board().Pool.size(), Before + 1);
    const vp::PoolBlock &Given = Board().Pool.back();
    EXPECT_EQ(Block, reinterpret_cast<VOID *>(Given.Address));
    EXPECT_EQ(Given.Type, C.Type);
    EXPECT_EQ(Given.Size, C.Size);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(Block), static_cast<uint8_t *>(Block) + C.Size),
              std::vector<uint8_t>(C.Size, 0));
  }
}

TEST_F(HelpersTest, GetPcdProtocolLocatesOnceAndCaches) {
  PCD_PROTOCOL *First = nullptr, *Second = nullptr;
  RunToCompletion([&] {
    First = GetPcdProtocol();
    Second = GetPcdProtocol();
  });
  EXPECT_EQ(First, Board().PcdProtocol);
  EXPECT_EQ(Second, Board().PcdProtocol);
  EXPECT_EQ(Board().CountCalls(vp::Service::LocateProtocol), 1u);
  // The lookup is the first service call recorded, and its first argument is the address of the
  // GUID.
  EXPECT_TRUE(GuidEquals(*reinterpret_cast<const EFI_GUID *>(Board().Calls[0].Args[0]), gPcdProtocolGuid));
}

TEST_F(HelpersTest, GetPcdProtocolTriesAgainWhileAbsent) {
  ASSERT_TRUE(Board().UninstallProtocol(gPcdProtocolGuid));
  PCD_PROTOCOL *Found[4] = {};
  RunToCompletion([&] {
    Found[0] = GetPcdProtocol();
    Found[1] = GetPcdProtocol();
  });
  EXPECT_EQ(Found[0], nullptr);
  EXPECT_EQ(Found[1], nullptr);
  // Two calls, two lookups: a NULL result is not cached, so a protocol that appears later can
  // still be found.
  EXPECT_EQ(Board().CountCalls(vp::Service::LocateProtocol), 2u);

  Board().InstallProtocol(gPcdProtocolGuid, Board().PcdProtocol);
  RunToCompletion([&] {
    Found[2] = GetPcdProtocol();
    Found[3] = GetPcdProtocol();
  });
  EXPECT_EQ(Found[2], Board().PcdProtocol);
  EXPECT_EQ(Found[3], Board().PcdProtocol);
  // The third call locates the protocol and the fourth is answered from the cache, which makes
  // three lookups for four calls.
  EXPECT_EQ(Board().CountCalls(vp::Service::LocateProtocol), 3u);
}

}  // namespace
