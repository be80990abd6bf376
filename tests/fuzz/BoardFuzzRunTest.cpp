// The board-run fuzzer's runner: a host budget used up ends the run, not the process, and is an
// ordinary end; the machine kept across inputs runs on as before after it.
#include <gtest/gtest.h>

#include "BoardFuzzRun.h"
#include "ExitStatus.h"
#include "Simulation.h"

namespace {

struct BudgetCase {
  const char *Name;
  uint64_t KeptBytes, ResumeWork;
  int Resumes;           // S3 resume steps after the default board's sequence
  const char *Message;   // the start of the one line boardsim prints
  const char *What;      // the rest of what the budget counts
};

TEST(BoardFuzzRun, AHostBudgetUsedUpEndsTheRunNotTheProcessAndIsNoFinding) {
  const BudgetCase Cases[] = {
      // Used up by the records of the entry's services, inside a platform routine.
      {"kept bytes", 20 * 256, boardsim::kResumeWorkBudgetLimit, 0, "budget of 5120 bytes kept of the run",
       "(records of services, device accesses and the data they keep)"},
      // Used up by the board's own work between guest runs.
      {"S3 resume work", boardsim::kKeptBytesBudgetLimit, 100000, 10, "budget of 100000 units of S3 resume work",
       "(registers captured and compared, units replayed)"},
  };
  auto BoardOf = [](const BudgetCase &C) {
    boardsim::BoardDescription Board = boardsim::DefaultBoard();
    Board.KeptBytesBudget = C.KeptBytes;
    Board.ResumeWorkBudget = C.ResumeWork;
    boardsim::SequenceStep Resume;
    Resume.Action = boardsim::SequenceStep::S3Resume;
    Board.Sequence.insert(Board.Sequence.end(), C.Resumes, Resume);
    return Board;
  };
  {
    // The Simulation's outcome, twice on one machine: the budget, exit status 3, no later step run.
    auto Loaded = std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Read(BOARDSIM_IMAGE), std::nullopt);
    for (const BudgetCase &C : Cases)
      for (int Round = 0; Round < 2; Round++) {
        SCOPED_TRACE(std::string(C.Name) + ", round " + std::to_string(Round));
        boardsim::Simulation Run(Loaded, BoardOf(C));
        Run.Run();
        EXPECT_EQ(Run.BudgetEnd(), std::string(C.Message) + " " + C.What + " used up; the run cannot go on");
        EXPECT_EQ(boardsim::ExitStatusOf(Run), boardsim::kExitBudget);
        EXPECT_TRUE(Run.Runner().Stopped());
        ASSERT_FALSE(Run.Steps().empty());
        EXPECT_EQ(Run.Steps().back().Note, "not run: the board stopped earlier");
      }
  }
  // The fuzzer's runner, its machine kept across inputs: no finding, and the process goes on.
  fuzzboard::BoardRunner Runner(false);
  for (const BudgetCase &C : Cases)
    for (int Round = 0; Round < 2; Round++) {
      SCOPED_TRACE(std::string(C.Name) + ", round " + std::to_string(Round));
      fuzzboard::RunVerdict V = Runner.Run(BoardOf(C));
      EXPECT_FALSE(V.Finding) << V.What;
      EXPECT_EQ(V.What.rfind(C.Message, 0), 0u) << V.What;
    }
  // After the budgets' ends the reused machine runs a board within its budgets to the end.
  fuzzboard::RunVerdict V = Runner.Run(boardsim::DefaultBoard());
  EXPECT_FALSE(V.Finding) << V.What;
  EXPECT_EQ(V.What, "the run ended");
}

}  // namespace
