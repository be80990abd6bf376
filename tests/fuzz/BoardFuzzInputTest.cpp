// The fuzzer's input form of a board: the end-to-end boards written as fuzz inputs (the seed
// corpus) read back as boards that run alike, and any bytes read as a board the parser takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "BoardFuzzInput.h"
#include "Report.h"
#include "Simulation.h"

namespace {

std::string ReportWithoutNames(const boardsim::BoardDescription &Board, std::shared_ptr<boardsim::LoadedImage> L) {
  boardsim::Simulation Run(std::move(L), Board);
  Run.Run();
  auto Report = boardsim::BuildReport(Run);
  Report.erase("board");  // name and description
  return Report.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(BoardFuzzInput, SeedsReadBackAsTheBoardsTheyWereMadeFrom) {
  auto L = std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Read(BOARDSIM_IMAGE), std::nullopt);
  std::vector<boardsim::BoardDescription> Boards = {boardsim::DefaultBoard()};
  for (const auto &E : std::filesystem::directory_iterator(BOARDSIM_BOARDS))
    if (E.path().extension() == ".json") Boards.push_back(boardsim::ReadBoardFile(E.path().string()));
  for (boardsim::BoardDescription &B : Boards) {
    SCOPED_TRACE(B.Name);
    std::vector<uint8_t> Bytes = fuzzboard::BytesFromBoard(B);
    boardsim::BoardDescription Back = fuzzboard::BoardFromBytes(Bytes.data(), Bytes.size());
    B.InstructionBudget = Back.InstructionBudget;
    EXPECT_EQ(ReportWithoutNames(Back, L), ReportWithoutNames(B, L));
    EXPECT_EQ(fuzzboard::BytesFromBoard(Back), Bytes);
  }
}

TEST(BoardFuzzInput, AnyBytesGiveABoardThatTheParserTakes) {
  std::mt19937 Random(7);
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> Bytes(Random() % 600);
    for (uint8_t &B : Bytes) B = (uint8_t)Random();
    boardsim::BoardDescription Board = fuzzboard::BoardFromBytes(Bytes.data(), Bytes.size());
    EXPECT_NO_THROW(boardsim::ParseBoard(boardsim::BoardToText(Board), "(bytes)", ".")) << i;
  }
}

}  // namespace
