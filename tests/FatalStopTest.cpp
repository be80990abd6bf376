// The fatal stop: the escape probe, the scrolling display and the wait between its steps.
#include <vector>

#include "Entry/FatalStop.h"
#include "Fixture.h"

namespace {

constexpr uint32_t kPStateStatus = 0xC0010063;
constexpr uint32_t kPStateDefinition = 0xC0010064;

class FatalStopTest : public DriverTest {
 protected:
  // Runs FatalStop(Code) until the post-code port has received Writes values (or it returns).
  vp::RunResult Stop(UINT32 Code, size_t Writes, BOOLEAN *Result = nullptr) {
    Board().Cpu.StopWhen = [this, Writes] { return Board().Cpu.PortWrites(0x80).size() >= Writes; };
    return Run([&] {
      BOOLEAN R = FatalStop(Code);
      if (Result) *Result = R;
    });
  }
};

TEST_F(FatalStopTest, AnsweredProbeReturnsFalseAfterTheTwoFirstWrites) {
  for (uint32_t Upper : {0x0000u, 0xFFFFu, 0xBACCu}) {
    SCOPED_TRACE(Upper);
    Board().Reset();
    Board().Cpu.Probe = {.Answers = true, .UpperBits = Upper};
    BOOLEAN Result = 0xFF;
    vp::RunResult Run = Stop(0x90869, 100, &Result);
    ASSERT_TRUE(Run.Completed) << Run.AbortReason;
    EXPECT_EQ(Result, FALSE);
    const std::vector<vp::PortAccess> &Ports = Board().Cpu.Ports;
    ASSERT_EQ(Ports.size(), 2u);
    EXPECT_TRUE(Ports[0].Write && Ports[0].Port == 0xE0 && Ports[0].Width == 2 && Ports[0].Value == 0xDEAD);
    EXPECT_TRUE(Ports[1].Write && Ports[1].Port == 0x80 && Ports[1].Width == 4 && Ports[1].Value == 0x90869);
    ASSERT_EQ(Board().Cpu.CpuidCalls.size(), 1u);
    EXPECT_EQ(Board().Cpu.CpuidCalls[0].Eax, 0xBACCD00Bu);
    EXPECT_EQ(Board().Cpu.CpuidCalls[0].Ebx, 2u);
    EXPECT_EQ(Board().Cpu.CpuidCalls[0].Ecx, 0x90869u);
    EXPECT_EQ(Board().Cpu.PauseCount, 0u);
  }
}

TEST_F(FatalStopTest, SilentProbeScrollsTheSameSixValuesEveryCycle) {
  struct Case {
    UINT32 Code;
    std::vector<uint32_t> Cycle;
  };
  const Case Cases[] = {
      {0x00000, {0x000000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0000, 0xAD000000, 0x00000000}},
      {0x90869, {0x690000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000908, 0x00090869}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Code);
    Board().Reset();
    Board().Cpu.Probe = {.Answers = false, .UpperBits = 0xFFFF};  // upper bits alone skip nothing
    vp::RunResult Run = Stop(C.Code, 1 + 3 * 6);
    EXPECT_FALSE(Run.Completed);
    std::vector<uint32_t> Expected = {C.Code};
    for (int Cycle = 0; Cycle < 3; Cycle++) Expected.insert(Expected.end(), C.Cycle.begin(), C.Cycle.end());
    EXPECT_EQ(Board().Cpu.PortWrites(0x80), Expected);
    EXPECT_EQ(Board().Cpu.PortWrites(0xE0), std::vector<uint32_t>{0xDEAD});
    for (const vp::PortAccess &Access : Board().Cpu.Ports) EXPECT_EQ(Access.Width, Access.Port == 0x80 ? 4 : 2);
  }
}

TEST_F(FatalStopTest, WaitTicksFollowTheCurrentPerformanceState) {
  struct Case {
    const char *Name;
    uint64_t Status, Definition;
    UINT64 Ticks;
  };
  const Case Cases[] = {
      {"M 32, V 2: 3.2 GHz", 0, 0x0220, 8000000000ull},
      {"V 0 counts as 1", 0, 0x000A, 5000000000ull},
      {"M 0: no wait", 0, 0x0500, 0},
      {"divided before scaling", 0, 0x0364, 16666666665ull},
      {"largest fields", 0, 0x3FFF, 2023809522ull},
      {"state from bits 2:0, fields from bits 13:0", 0xFFFFFFF8ull | 3, 0xFFFFC000ull | 0x0220, 8000000000ull},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board().Reset();
    Board().Cpu.Msrs[kPStateStatus] = C.Status;
    Board().Cpu.Msrs[kPStateDefinition + (uint32_t)(C.Status & 7)] = C.Definition;
    UINT64 Ticks = 1;
    RunToCompletion([&] { Ticks = FatalStopWaitTicks(); });
    EXPECT_EQ(Ticks, C.Ticks);
  }
}

// Each wait reads the performance state afresh, then pauses before every counter reading until
// a reading lies past the deadline.
TEST_F(FatalStopTest, EachWaitRunsUntilTheCounterPassesItsDeadline) {
  Board().Cpu.Msrs[kPStateDefinition] = 0x0220;  // 8,000,000,000 ticks
  Board().Cpu.TscStep = 1000000000;              // 1,000,000,000 per reading
  std::vector<uint64_t> PausesAtDisplay;
  size_t SeenPorts = 0;
  Board().Cpu.StopWhen = [&] {
    vp::ProcessorModel &Cpu = Board().Cpu;
    if (Cpu.Ports.size() != SeenPorts) {
      SeenPorts = Cpu.Ports.size();
      PausesAtDisplay.push_back(Cpu.PauseCount);
      if (PausesAtDisplay.size() == 4) Cpu.Msrs[kPStateDefinition] = 0x0100;  // M 0 from the second wait on
    }
    return PausesAtDisplay.size() >= 7;
  };
  vp::RunResult Result = Run([] { FatalStop(0x70268); });
  EXPECT_FALSE(Result.Completed);
  // Writes: 0xDEAD, the code, then display values 1 to 5 with a wait after each.
  ASSERT_EQ(PausesAtDisplay.size(), 7u);
  std::vector<uint64_t> PausesPerWait;
  for (size_t i = 3; i < PausesAtDisplay.size(); i++)
    PausesPerWait.push_back(PausesAtDisplay[i] - PausesAtDisplay[i - 1]);
  // 8 readings at or below the deadline and the one past it; with no ticks, the first reading.
  EXPECT_EQ(PausesPerWait, (std::vector<uint64_t>{9, 1, 1, 1}));
  EXPECT_EQ(PausesAtDisplay[2], 0u);  // no wait before the first display value
}

}  // namespace
