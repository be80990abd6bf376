// In-process runs of the release image on the end-to-end boards: the coverage they reach, and
// runs on one reused machine against fresh runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Coverage.h"
#include "Report.h"
#include "Simulation.h"

namespace {

using boardsim::BoardDescription;

// The default board and every board file, by name.
std::vector<BoardDescription> EndToEndBoards() {
  std::vector<BoardDescription> Boards = {boardsim::DefaultBoard()};
  std::vector<std::string> Files;
  for (const auto &E : std::filesystem::directory_iterator(BOARDSIM_BOARDS))
    if (E.path().extension() == ".json") Files.push_back(E.path().string());
  std::sort(Files.begin(), Files.end());
  for (const std::string &F : Files) Boards.push_back(boardsim::ReadBoardFile(F));
  return Boards;
}

std::shared_ptr<boardsim::LoadedImage> LoadReleaseImage() {
  return std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Read(BOARDSIM_IMAGE),
                                                 boardsim::LinkerMap::Read(BOARDSIM_MAP));
}

std::string ReportOf(boardsim::Simulation &Run) {
  return boardsim::BuildReport(Run).dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Routines of the release image that no board can enter, with the reason. None today: the
// channels' print routines, which only a printing build calls, and the compiler helpers, which no
// instruction calls, are left out of the release image.
const std::map<std::string, std::string> kNeverEntered = {};

TEST(BoardRunCoverage, EndToEndBoardsEnterEveryRoutineThatCanRun) {
  auto Loaded = LoadReleaseImage();
  boardsim::Coverage All(Loaded->Image.SizeOfImage);
  for (BoardDescription &B : EndToEndBoards()) {
    boardsim::Simulation Run(Loaded, B);
    Run.Emulator().SetCoverage(&All);
    Run.Run();
    Run.Emulator().SetCoverage(nullptr);
  }
  boardsim::CoverageSummary S = boardsim::SummariseCoverage(All, *Loaded->Map);
  ASSERT_FALSE(S.Routines.empty());
  std::vector<std::string> Missed, NoLongerMissed;
  for (const boardsim::RoutineCoverage &R : S.Routines) {
    // Folded routines carry every name: one listed name stands for all.
    bool Listed = false;
    for (const auto &[Name, Reason] : kNeverEntered)
      Listed |= R.Name == Name || R.Name.find(Name + " = ") == 0 || R.Name.find(" = " + Name) != std::string::npos;
    if (!R.Entered && !Listed) Missed.push_back(R.Name);
    if (R.Entered && Listed) NoLongerMissed.push_back(R.Name);
  }
  EXPECT_TRUE(Missed.empty()) << "never entered: " << testing::PrintToString(Missed);
  EXPECT_TRUE(NoLongerMissed.empty()) << "listed as never entered, but entered: "
                                      << testing::PrintToString(NoLongerMissed);
  // Every listed routine is still in the image (a stale entry hides nothing).
  for (const auto &[Name, Reason] : kNeverEntered) EXPECT_NE(Loaded->Map->Find(Name), ~0ull) << Name;
  RecordProperty("routines_entered", std::to_string(S.Entered) + " of " + std::to_string(S.Routines.size()));
  RecordProperty("code_bytes_covered", std::to_string(S.CoveredBytes) + " of " + std::to_string(S.CodeBytes));
}

TEST(BoardRunCoverage, BlocksAndRoutineSummaryAgree) {
  auto Loaded = LoadReleaseImage();
  boardsim::Coverage Blocks(Loaded->Image.SizeOfImage);
  boardsim::Simulation Run(Loaded, boardsim::DefaultBoard());
  Run.Emulator().SetCoverage(&Blocks);
  Run.Run();
  std::vector<boardsim::Coverage::BlockRun> Runs = Blocks.Blocks();
  ASSERT_FALSE(Runs.empty());
  uint64_t Entry = Loaded->Image.EntryRva;
  EXPECT_TRUE(std::any_of(Runs.begin(), Runs.end(), [&](auto &B) { return B.Rva == Entry && B.Hits == 1; }))
      << "the entry's block runs once";
  boardsim::CoverageSummary S = boardsim::SummariseCoverage(Blocks, *Loaded->Map);
  uint64_t Covered = 0;
  for (const auto &R : S.Routines) {
    EXPECT_LE(R.CoveredBytes, R.Size) << R.Name;
    Covered += R.CoveredBytes;
  }
  EXPECT_EQ(Covered, S.CoveredBytes);
  EXPECT_GT(S.CoveredBytes, 0u);
  EXPECT_LT(S.CoveredBytes, S.CodeBytes);
  std::string Text = Blocks.Render(&*Loaded->Map);
  EXPECT_NE(Text.find(" ImageEntry\n"), std::string::npos);
  EXPECT_NE(Text.find("never FatalStop"), std::string::npos) << "the default board stops nowhere";
}

// A run on a machine that ran other boards before gives the report of a fresh run.
TEST(BoardRunReuse, ReusedRunsReportAsFreshRuns) {
  std::vector<BoardDescription> Boards = EndToEndBoards();
  std::vector<std::string> Fresh;
  for (const BoardDescription &B : Boards) {
    boardsim::Simulation Run(boardsim::PeImage::Read(BOARDSIM_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_MAP), B);
    Run.Run();
    Fresh.push_back(ReportOf(Run));
  }
  auto Loaded = LoadReleaseImage();
  // Forward, then backward: every board follows a different one at least once.
  std::vector<size_t> Order;
  for (size_t i = 0; i < Boards.size(); i++) Order.push_back(i);
  for (size_t i = Boards.size(); i-- > 0;) Order.push_back(i);
  for (size_t i : Order) {
    boardsim::Simulation Run(Loaded, Boards[i]);
    Run.Run();
    EXPECT_EQ(ReportOf(Run), Fresh[i]) << Boards[i].Name;
  }
  // Then each board three times in a row: once its code has all been seen, a run that ends in
  // no stop runs with the code hook only where an instruction needs it, and counts, checks
  // and reports as before.
  for (size_t i = 0; i < Boards.size(); i++)
    for (int Repeat = 0; Repeat < 3; Repeat++) {
      boardsim::Simulation Run(Loaded, Boards[i]);
      Run.Run();
      EXPECT_EQ(ReportOf(Run), Fresh[i]) << Boards[i].Name << ", run " << Repeat;
      if (Repeat == 2 && !Run.Emulator().Stopped()) EXPECT_TRUE(Loaded->Cpu.SparseHooks()) << Boards[i].Name;
    }
}

// The release image with Code at its entry, as the loader would read it from the file.
std::shared_ptr<boardsim::LoadedImage> ImageWithEntry(const std::vector<uint8_t> &Code) {
  std::ifstream In(BOARDSIM_IMAGE, std::ios::binary);
  std::vector<uint8_t> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  boardsim::PeImage Image = boardsim::PeImage::Parse(File, BOARDSIM_IMAGE);
  auto U32 = [&](size_t At) {
    uint32_t V = 0;
    if (At + 4 <= File.size()) std::memcpy(&V, File.data() + At, 4);
    return V;
  };
  uint32_t Pe = U32(0x3C);
  size_t Sections = Pe + 24 + (U32(Pe + 20) & 0xFFFF), Count = U32(Pe + 6) & 0xFFFF;
  for (size_t i = 0; i < Count; i++) {
    uint32_t Rva = U32(Sections + 40 * i + 12), Raw = U32(Sections + 40 * i + 16), At = U32(Sections + 40 * i + 20);
    if (Image.EntryRva >= Rva && Image.EntryRva + Code.size() <= Rva + Raw)
      std::copy(Code.begin(), Code.end(), File.begin() + (ptrdiff_t)(At + Image.EntryRva - Rva));
  }
  return std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Parse(File, BOARDSIM_IMAGE),
                                                 boardsim::LinkerMap::Read(BOARDSIM_MAP));
}

// A block that ran to its end on earlier runs stops in its middle on this one (a load from the
// address an MSR gives faults): the instructions after the fault never ran and are not counted.
TEST(BoardRunReuse, ABlockThatStopsMidwayCountsWhatRan) {
  const std::vector<uint8_t> Code = {
      0xB9, 0x58, 0x00, 0x01, 0xC0,  // mov ecx, 0xC0010058
      0x0F, 0x32,                    // rdmsr
      0x48, 0xC1, 0xE2, 0x20,        // shl rdx, 32
      0x48, 0x09, 0xD0,              // or rax, rdx
      0x48, 0x8B, 0x18,              // mov rbx, [rax]
      0x90, 0x90,                    // nop; nop
      0x31, 0xC0, 0xC3};             // xor eax, eax; ret
  BoardDescription Loads = boardsim::DefaultBoard(), Faults = Loads;
  Loads.Sequence.clear();
  Loads.Msrs[0xC0010058] = 0x40000000;  // the arena's first byte
  Faults.Sequence.clear();
  Faults.Msrs[0xC0010058] = 0x10;  // unmapped
  auto Fresh = [&](const BoardDescription &B) {
    boardsim::Simulation Run(ImageWithEntry(Code), B);
    Run.Run();
    return ReportOf(Run);
  };
  std::string Faulted = Fresh(Faults);
  ASSERT_NE(Faulted.find("read of unmapped memory"), std::string::npos) << Faulted;
  auto Loaded = ImageWithEntry(Code);
  for (int i = 0; i < 3; i++) {
    boardsim::Simulation Run(Loaded, Loads);
    Run.Run();
  }
  ASSERT_TRUE(Loaded->Cpu.SparseHooks());
  boardsim::Simulation Run(Loaded, Faults);
  Run.Run();
  EXPECT_EQ(ReportOf(Run), Faulted);
}

// The driver's globals (the image's data, right after its code) are written by services on
// every run; a reused machine keeps the code it translated all the same.
TEST(BoardRunReuse, WritesOfTheDriversDataKeepTheTranslatedCode) {
  auto Loaded = LoadReleaseImage();
  for (int i = 0; i < 2; i++) {
    boardsim::Simulation Run(Loaded, boardsim::DefaultBoard());
    Run.Run();
    EXPECT_EQ(Run.Emulator().DroppedCodeBytes(), 0u) << "run " << i;
  }
}

// Code written into the image (as a platform routine writes it) runs as it now stands on a
// reused machine, never as an earlier run translated it.
TEST(BoardRunReuse, ARunRunsTheCodeTheImageHoldsNow) {
  auto Loaded = LoadReleaseImage();
  BoardDescription Board = boardsim::DefaultBoard();
  Board.Sequence.clear();
  for (uint8_t Status = 1; Status <= 3; Status++) {
    boardsim::Simulation Run(Loaded, Board);
    Run.SetUp();
    const uint8_t Code[] = {0xB8, Status, 0, 0, 0, 0xC3};  // mov eax, Status; ret
    uint64_t Entry = Loaded->Image.Entry();
    std::memcpy(reinterpret_cast<void *>(Entry), Code, sizeof Code);
    Loaded->Cpu.HostWrote(Entry, sizeof Code);
    Run.Run();
    EXPECT_EQ(Run.EntryStatus(), (uint64_t)Status);
  }
}

}  // namespace
