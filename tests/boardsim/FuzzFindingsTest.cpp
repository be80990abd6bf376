// Boards that the board-run fuzzer found faults with, minimised into board files: each runs to
// its end on the release image with the driver's sound answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardFile.h"
#include "Report.h"
#include "Simulation.h"

namespace {

nlohmann::ordered_json RunBoardFile(const std::string &Name) {
  boardsim::Simulation Run(boardsim::PeImage::Read(BOARDSIM_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_MAP),
                           boardsim::ReadBoardFile(std::string(BOARDSIM_BOARDS) + "/" + Name));
  Run.Run();
  EXPECT_FALSE(Run.Emulator().Stopped()) << Run.Emulator().LastStop().Reason;
  return boardsim::BuildReport(Run);
}

// Before: the header's Size was copied from the HOB, 1 MiB read past its 8 bytes.
TEST(BoardsimFuzzFindings, HeapBufferLargerThanItsHobIsPassedOver) {
  nlohmann::ordered_json R = RunBoardFile("heap-buffer-larger-than-hob.json");
  ASSERT_EQ(R["heap_buffer_lists"].size(), 1u);
  std::vector<uint64_t> Handles, Sizes;
  for (const auto &Node : R["heap_buffer_lists"][0]["nodes"]) {
    Handles.push_back(Node["handle"]);
    Sizes.push_back(Node["size"]);
  }
  EXPECT_EQ(Handles, std::vector<uint64_t>{2});
  EXPECT_EQ(Sizes, std::vector<uint64_t>{4});
}

// Before: the walk went on through zeroed memory to the end of the board's memory.
TEST(BoardsimFuzzFindings, SubsystemIdListWithoutTerminatorEnds) {
  nlohmann::ordered_json R = RunBoardFile("subsystem-ids-without-terminator.json");
  std::vector<uint64_t> Addresses;
  for (const auto &E : R["boot_script"]) Addresses.push_back(E["address"]);
  // 20/0 with its value, 20/6 with its own IDs; 0x90 and the zeroed entries are no allowed keys.
  EXPECT_EQ(Addresses, (std::vector<uint64_t>{0xE00A002C, 0xE00A602C}));
}

// Before: a memory finding at the last aligned 8 bytes of the HOB before the end-of-list HOB.
TEST(BoardsimFuzzFindings, HobHeaderReadAcrossAPageIsNoFinding) {
  boardsim::Simulation Run(boardsim::PeImage::Read(BOARDSIM_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_MAP),
                           boardsim::ReadBoardFile(std::string(BOARDSIM_BOARDS) + "/hob-header-across-a-page.json"));
  Run.Run();
  ASSERT_NE(Run.Checker(), nullptr);
  EXPECT_TRUE(Run.Checker()->Findings().empty()) << Run.Checker()->Findings().front().Region;
}

// Before: the node was sized by the claim, so the checker knew no node there, and every read of
// the debug buffer's header in it by the printing image's debug-port channel was a finding.
TEST(BoardsimFuzzFindings, AnotherDriversNodeHoldsWhatItsHeaderSays) {
  boardsim::Simulation Run(
      boardsim::PeImage::Read(BOARDSIM_DEBUG_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_DEBUG_MAP),
      boardsim::ReadBoardFile(std::string(BOARDSIM_BOARDS) + "/another-drivers-list-with-a-claiming-header.json"));
  Run.Run();
  ASSERT_NE(Run.Checker(), nullptr);
  EXPECT_TRUE(Run.Checker()->Findings().empty()) << Run.Checker()->Findings().front().Region;
  nlohmann::ordered_json R = boardsim::BuildReport(Run);
  ASSERT_EQ(R["heap_buffer_lists"].size(), 1u);
  EXPECT_EQ(R["heap_buffer_lists"][0]["nodes"][0]["size"], 545);
}

}  // namespace
