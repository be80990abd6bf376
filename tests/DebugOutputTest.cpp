// The debug output dispatcher and constructor as built (DebugPrintEnabled = 0), and the arming
// of the debug port at start-up.
#include <sys/mman.h>
#include <unistd.h>

#include "DebugOutput/DebugPortChannel.h"
#include "DebugOutputFixture.h"

namespace {

// The expected values in this file belong to one build configuration, so a changed constant stops
// the build here instead of showing up as a failed expectation further down.
static_assert(DebugPrintEnabled == 0 && DebugPortChannelEnabled == 1 && DebugPostCodePort == 0x80 &&
              DebugDefaultFilter == 0x100401008A300408ULL && DebugSerialBaseAddress == 0x3F8);

TEST_F(DebugOutputTest, PrintDoesNothingAtAllAsBuilt) {
  // The format lies on a page that cannot be read: any look at it would end the test.
  long Page = sysconf(_SC_PAGESIZE);
  void *Unreadable = mmap(nullptr, Page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Unreadable, MAP_FAILED);
  // DR2 makes the debug port look watched, so the silence checked below comes from the build
  // switch and not from a channel that reports no support.
  Board().Cpu.Dr2 = 0x99CC;
  RunToCompletion([&] {
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, static_cast<const CHAR8 *>(Unreadable), 1, 2, 3);
    fake::PrintTo(DEBUG_LEVEL_DRIVER, static_cast<const CHAR8 *>(Unreadable));
  });
  munmap(Unreadable, Page);
  EXPECT_TRUE(fake::Log().Calls.empty());
  EXPECT_TRUE(Board().Cpu.Ports.empty());
  EXPECT_TRUE(Board().Cpu.Mmio.empty());
}

// Two passes show in the log. The first asks all three channels although channel 0 has already
// said yes; the second asks each again and calls Init right after a yes, so channel 1 gets no
// Init.
TEST_F(DebugOutputTest, ConstructorAsksEveryChannelTwiceAndInitsTheSupportedOnes) {
  fake::Log().Supported[1] = false;
  RunToCompletion([] { InitDebugChannels(fake::kList); });
  EXPECT_EQ(fake::Log().Calls,
            (std::vector<std::string>{"0:IsSupported", "1:IsSupported", "2:IsSupported", "0:IsSupported", "0:Init",
                                      "1:IsSupported", "2:IsSupported", "2:Init"}));
}

// Three calls instead of six: when the first pass finds no support, the second one is skipped.
TEST_F(DebugOutputTest, ConstructorWithNoSupportedChannelInitsNothing) {
  fake::Log().Supported[0] = fake::Log().Supported[1] = fake::Log().Supported[2] = false;
  RunToCompletion([] { InitDebugChannels(fake::kList); });
  EXPECT_EQ(fake::Log().Calls, (std::vector<std::string>{"0:IsSupported", "1:IsSupported", "2:IsSupported"}));
  EXPECT_FALSE(AnyDebugChannelSupported(fake::kList));
}

TEST_F(DebugOutputTest, ChannelListAsBuilt) {
  EXPECT_EQ(mDebugChannelList[0], &mPostCodePortChannel);
  EXPECT_EQ(mDebugChannelList[1], &mDebugPortChannel);
  EXPECT_EQ(mDebugChannelList[2], &mSerialPortChannel);
  EXPECT_EQ(mDebugChannelList[3], &mLegacyUartChannel);
  EXPECT_EQ(mDebugChannelList[4], nullptr);
  // The operations that do nothing are one routine each.
  EXPECT_EQ(mPostCodePortChannel.Init, mSerialPortChannel.Init);
  EXPECT_EQ(mSerialPortChannel.Init, mLegacyUartChannel.Init);
  EXPECT_EQ(mPostCodePortChannel.GetFilter, mLegacyUartChannel.GetFilter);
  EXPECT_FALSE(mPostCodePortChannel.IsSupported());
  EXPECT_FALSE(mSerialPortChannel.IsSupported());
  EXPECT_TRUE(mLegacyUartChannel.IsSupported());
  UINT64 Filter = 0x1234;
  // A channel without a filter of its own answers FALSE and leaves the caller's value as it was,
  // so a default put there beforehand survives.
  EXPECT_FALSE(mSerialPortChannel.GetFilter(&Filter));
  EXPECT_EQ(Filter, 0x1234u);
}

// ---- arming of the debug port by the constructor ---------------------------------------

constexpr uint32_t kArmingMsr = 0xC001100A;

// Register values before the constructor runs, and whether it should change them. Name becomes the
// suffix of the test name, so it must be unique and consist of letters, digits and underscores.
struct ArmingCase {
  const char *Name;
  uint64_t Dr2, Dr7, Cr4, Msr;
  bool ExpectArming;
};

void PrintTo(const ArmingCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DebugPortArmingTest : public DebugOutputTest, public ::testing::WithParamInterface<ArmingCase> {};

// Arming ORs bit 0 into the MSR and bit 3 into CR4, but replaces DR7 as a whole: in
// Dr7OtherBitsRewritten, 0x000F0421 becomes 0x02000420 while CR4 goes from 0x20 to 0x28. In the
// other cases nothing is written, not even the same values again.
TEST_P(DebugPortArmingTest, Constructor) {
  const ArmingCase &Case = GetParam();
  Board().Cpu.Dr2 = Case.Dr2;
  Board().Cpu.Dr7 = Case.Dr7;
  Board().Cpu.Cr4 = Case.Cr4;
  Board().Cpu.Msrs[kArmingMsr] = Case.Msr;
  EFI_STATUS Status = EFI_LOAD_ERROR;
  RunToCompletion([&] { Status = DebugOutputConstructor(); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  if (Case.ExpectArming) {
    ASSERT_EQ(Board().Cpu.MsrWrites.size(), 1u);
    EXPECT_EQ(Board().Cpu.MsrWrites[0].Index, kArmingMsr);
    EXPECT_EQ(Board().Cpu.MsrWrites[0].Value, Case.Msr | 1);
    EXPECT_EQ(Board().Cpu.Dr2, 0x99CCu);
    EXPECT_EQ(Board().Cpu.Dr7, 0x02000420u);
    EXPECT_EQ(Board().Cpu.Cr4, Case.Cr4 | 8);
  } else {
    EXPECT_TRUE(Board().Cpu.MsrWrites.empty());
    EXPECT_EQ(Board().Cpu.Dr2, Case.Dr2);
    EXPECT_EQ(Board().Cpu.Dr7, Case.Dr7);
    EXPECT_EQ(Board().Cpu.Cr4, Case.Cr4);
  }
  // No channel touches a port at start-up.
  EXPECT_TRUE(Board().Cpu.Ports.empty());
}

// DR2 must hold exactly 0x99CC; after that, one missing piece is enough to arm again. Dr7Partial
// lacks 0x02000000, MsrBitMissing lacks bit 0 (0xF0 becomes 0xF1) and Cr4DeMissing lacks 0x8.
// ArmedWithBreakpoint0 has an extra bit 0 in DR7 and still counts as armed, so the check is not a
// plain comparison with 0x02000420.
INSTANTIATE_TEST_SUITE_P(AsBuilt, DebugPortArmingTest,
                         ::testing::Values(ArmingCase{"NotWatched", 0, 0x400, 0, 0, false},
                                           ArmingCase{"WatchedByAnotherAddress", 0x80, 0x400, 0, 0, false},
                                           ArmingCase{"WatchedNotArmed", 0x99CC, 0x400, 0, 0, true},
                                           ArmingCase{"AlreadyArmed", 0x99CC, 0x02000420, 0x8, 0x1, false},
                                           ArmingCase{"ArmedWithBreakpoint0", 0x99CC, 0x02000421, 0x8, 0x1, false},
                                           ArmingCase{"MsrBitMissing", 0x99CC, 0x02000420, 0x8, 0xF0, true},
                                           ArmingCase{"Dr7Partial", 0x99CC, 0x00000420, 0x8, 0x1, true},
                                           ArmingCase{"Dr7OtherBitsRewritten", 0x99CC, 0x000F0421, 0x20, 0x1, true},
                                           ArmingCase{"Cr4DeMissing", 0x99CC, 0x02000420, 0x20, 0x1, true}),
                         [](const ::testing::TestParamInfo<ArmingCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
