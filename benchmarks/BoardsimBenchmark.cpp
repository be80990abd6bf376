// A whole run of the release image on the default board: the image read and loaded, the entry,
// all eight slots, ready-to-lock and both ready-to-boot signals; optionally with the report.
// Beside it the same run on one machine kept across runs, as the fuzzer runs its inputs.
#include <benchmark/benchmark.h>

#include "BoardFile.h"
#include "Report.h"
#include "Simulation.h"

namespace {

void RunDefaultBoard(benchmark::State &State, bool WithReport) {
  for (auto _ : State) {
    boardsim::Simulation Run(boardsim::PeImage::Read(BOARDSIM_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_MAP),
                             boardsim::DefaultBoard());
    Run.Run();
    if (Run.Emulator().Stopped()) {
      State.SkipWithError("the default run did not complete");
      break;
    }
    if (WithReport) benchmark::DoNotOptimize(boardsim::RenderText(boardsim::BuildReport(Run)).size());
    State.counters["instructions"] = (double)Run.Emulator().Instructions();
  }
}

void BM_DefaultBoardRun(benchmark::State &State) { RunDefaultBoard(State, false); }

void ReusedBoardRun(benchmark::State &State, bool CheckMemory) {
  auto Loaded = std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Read(BOARDSIM_IMAGE),
                                                        boardsim::LinkerMap::Read(BOARDSIM_MAP));
  Loaded->CheckMemory = CheckMemory;
  boardsim::BoardDescription Board = boardsim::DefaultBoard();
  for (auto _ : State) {
    boardsim::Simulation Run(Loaded, Board);
    Run.Run();
    if (Run.Emulator().Stopped()) {
      State.SkipWithError("the default run did not complete");
      break;
    }
    State.counters["instructions"] = (double)Run.Emulator().Instructions();
  }
  State.counters["runs_per_second"] = benchmark::Counter((double)State.iterations(), benchmark::Counter::kIsRate);
}
void BM_ReusedBoardRun(benchmark::State &State) { ReusedBoardRun(State, true); }
// The memory checker's share of a reused run: the same without it.
void BM_ReusedBoardRunWithoutMemoryCheck(benchmark::State &State) { ReusedBoardRun(State, false); }
void BM_DefaultBoardRunWithReport(benchmark::State &State) { RunDefaultBoard(State, true); }

}  // namespace

BENCHMARK(BM_DefaultBoardRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultBoardRunWithReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReusedBoardRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReusedBoardRunWithoutMemoryCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
